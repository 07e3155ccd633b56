// vexa-ctl: the operators' JSON-RPC client of vexa-proxy.
//
//   vexa-ctl [--host H] [--port P] [--token T] [--timeout S] [--json] <method> ['{json params}']
//   vexa-ctl [--host H] [--port P] [--token T] shutdown [seconds]
//   vexa-ctl [--host H] [--port P] [--token T] --list
//
// --list asks the running service which methods it registers (get_methods) and prints one name
// per line.
//
// The listener's bearer token (rpc_token) comes from --token or, without that flag, from the
// environment variable VEXA_RPC_TOKEN; it is sent as "Authorization: Bearer <token>" and never
// printed.
//
// It first synchronises the API handle (api_sync_v2 with {"name":"EMU","major":1,"minor":1}), then
// calls the method with the given parameters (an object; "{}" when none) plus "api_h". Counters
// answers (ctx_cnt, vexa_proxy_get_cntrs and other "*_cnt" / "*_cntrs" methods) are printed one
// group per header line and one counter per line; every other result as indented JSON (--json
// prints counters that way too). A JSON-RPC error is printed on standard error and ends with exit
// status 1; a usage error with 2; a transport failure (no connection, HTTP status other than 200,
// an answer that is not JSON) with 3.
#include <curl/curl.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/http_client.h"
#include "emu/util/json_text.h"

namespace {

using OJson = nlohmann::ordered_json;

constexpr int kExitRpcError = 1;
constexpr int kExitUsage = 2;
constexpr int kExitTransport = 3;

struct Options {
  std::string host = "127.0.0.1";
  long port = 4510;
  std::optional<std::string> token;
  long timeoutSec = 30;
  bool json = false;
  bool list = false;  // --list: the service's methods, one per line
  std::string method;
  std::optional<std::string> params;
};

void Usage(std::ostream& os) {
  os << "Usage: vexa-ctl [--host H] [--port P] [--token T] [--timeout S] [--json] <method> "
        "['{json params}']\n"
        "       vexa-ctl [--host H] [--port P] [--token T] shutdown [seconds]\n"
        "       vexa-ctl [--host H] [--port P] [--token T] --list\n"
        "  --host H     server address (default 127.0.0.1)\n"
        "  --port P     JSON-RPC port (default 4510)\n"
        "  --token T    the server's rpc_token (default: the environment variable "
        "VEXA_RPC_TOKEN)\n"
        "  --timeout S  time limit of each request in seconds (default 30)\n"
        "  --json       print counters as JSON too\n"
        "  --list       print the methods the service registers, one per line\n"
        "Examples:\n"
        "  vexa-ctl ping\n"
        "  vexa-ctl ctx_cnt '{\"zero\":true}'\n"
        "  vexa-ctl logger_set_level '{\"service\":\"Proxy\",\"level\":\"debug\"}'\n";
}

bool ParseLong(std::string_view s, long lo, long hi, long& out) {
  if (s.empty() || s.size() > 18) return false;
  long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    v = v * 10 + (c - '0');
  }
  if (v < lo || v > hi) return false;
  out = v;
  return true;
}

// Returns an error text, or nothing when the command line is good.
std::optional<std::string> ParseArgs(int argc, char** argv, Options& o) {
  std::vector<std::string> rest;
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    auto value = [&]() -> std::optional<std::string> {
      if (i + 1 >= argc) return std::nullopt;
      return std::string(argv[++i]);
    };
    if (a == "--host" || a == "-host") {
      auto v = value();
      if (!v || v->empty()) return "--host needs a value";
      o.host = *v;
    } else if (a == "--port" || a == "-port") {
      auto v = value();
      if (!v || !ParseLong(*v, 1, 65535, o.port)) return "--port needs a number 1-65535";
    } else if (a == "--token" || a == "-token") {
      auto v = value();
      if (!v || v->empty()) return "--token needs a value";
      o.token = *v;
    } else if (a == "--timeout" || a == "-timeout") {
      auto v = value();
      if (!v || !ParseLong(*v, 1, 86400, o.timeoutSec))
        return "--timeout needs a number of seconds";
    } else if (a == "--json" || a == "-json") {
      o.json = true;
    } else if (a == "--list" || a == "-list") {
      o.list = true;
    } else if (a == "-h" || a == "--help" || a == "-help") {
      return std::string();
    } else if (a.size() > 1 && a[0] == '-' && rest.empty()) {
      return "unknown option " + a;
    } else {
      rest.push_back(a);
    }
  }
  if (!o.token) {
    const char* env = std::getenv("VEXA_RPC_TOKEN");
    if (env != nullptr && *env != '\0') o.token = env;
  }
  if (o.token && o.token->find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
    return "the token may not hold line breaks";
  if (o.list) {
    if (!rest.empty()) return "--list takes no method";
    o.method = "get_methods";
    return std::nullopt;
  }
  if (rest.empty()) return "no method given";
  if (rest.size() > 2) return "too many arguments";
  o.method = rest[0];
  if (rest.size() == 2) o.params = rest[1];
  return std::nullopt;
}

// The parameters object of the call, or an error text.
std::optional<std::string> BuildParams(const Options& o, OJson& params) {
  params = OJson::object();
  if (!o.params) return std::nullopt;
  if (o.method == "shutdown") {
    long secs = 0;
    if (ParseLong(*o.params, 0, 4294967295L, secs)) {
      params["time"] = static_cast<uint32_t>(secs);
      return std::nullopt;
    }
  }
  try {
    params = OJson::parse(*o.params);
  } catch (const nlohmann::json::exception& e) {
    return "parameters are not valid JSON: " + std::string(e.what());
  }
  if (!params.is_object()) return "parameters must be a JSON object";
  return std::nullopt;
}

// Thread-compatible (one per call). Posts JSON-RPC bodies to one server.
class RpcClient {
 public:
  explicit RpcClient(const Options& o) : timeoutSec_(o.timeoutSec) {
    if (o.token) auth_ = "Authorization: Bearer " + *o.token;
    std::string host = o.host;
    if (host.find(':') != std::string::npos && host.front() != '[') host = "[" + host + "]";
    url_ = "http://" + host + ":" + std::to_string(o.port) + "/rpc";
  }

  // The decoded answer of one request, or an error text (transport).
  std::optional<std::string> Call(const std::string& method, const OJson& params, OJson& answer) {
    OJson req = OJson::object();
    req["jsonrpc"] = "2.0";
    req["method"] = method;
    req["params"] = params;
    req["id"] = ++id_;
    const std::string body = req.dump();
    std::vector<std::string> headers{"Content-Type: application/json"};
    if (!auth_.empty()) headers.push_back(auth_);
    // A local management port: always direct.
    emu::HttpReply reply = emu::HttpFetch(url_, &body, headers, std::chrono::seconds(timeoutSec_));
    if (!reply.ok()) return url_ + ": " + curl_easy_strerror(reply.Code);
    const long status = reply.Status;
    const std::string& resp = reply.Body;
    if (status == 401) {
      return url_ + ": HTTP status 401: the server wants its token (--token or VEXA_RPC_TOKEN)" +
             (auth_.empty() ? std::string() : std::string(", and the one given is not it"));
    }
    if (status != 200) return url_ + ": HTTP status " + std::to_string(status) + ": " + resp;
    try {
      answer = OJson::parse(resp);
    } catch (const nlohmann::json::exception&) {
      return url_ + ": the answer is not JSON: " + resp;
    }
    if (!answer.is_object()) return url_ + ": unexpected answer: " + resp;
    return std::nullopt;
  }

 private:
  std::string url_;
  std::string auth_;  // the Authorization header line, or empty
  long timeoutSec_;
  int id_ = 0;
};

// "error <code>: <message>" of a JSON-RPC error answer, or nothing.
std::optional<std::string> RpcError(const OJson& answer) {
  auto it = answer.find("error");
  if (it == answer.end() || it->is_null()) return std::nullopt;
  std::string code = it->contains("code") ? (*it)["code"].dump() : "?";
  std::string msg;
  if (it->contains("message") && (*it)["message"].is_string()) {
    msg = (*it)["message"].get<std::string>();
  } else {
    msg = it->dump();
  }
  // The error's data says why (the problems of a refused configuration, for one).
  if (it->contains("data") && !(*it)["data"].is_null())
    msg += " " + emu::JsonMarshal((*it)["data"]);
  return "error " + code + ": " + msg;
}

bool IsCountersMethod(const std::string& m) {
  auto ends = [&](std::string_view s) {
    return m.size() >= s.size() && std::string_view(m).substr(m.size() - s.size()) == s;
  };
  return ends("_cnt") || ends("_cntrs");
}

std::string ScalarText(const OJson& v) {
  if (v.is_string()) return v.get<std::string>();
  return emu::JsonMarshal(v);
}

// One header line per group (its path in the tree, joined by "/"), then one line per counter:
// its name padded to the group's longest name, and its value.
void PrintCounters(const OJson& node, const std::string& path, std::string& out) {
  size_t width = 0;
  bool scalars = false;
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (!it->is_object()) {
      scalars = true;
      width = std::max(width, it.key().size());
    }
  }
  if (scalars) {
    std::string indent;
    if (!path.empty()) {
      out += path + "\n";
      indent = "  ";
    }
    for (auto it = node.begin(); it != node.end(); ++it) {
      if (it->is_object()) continue;
      out += indent + it.key() + std::string(width - it.key().size() + 2, ' ') + ScalarText(*it) +
             "\n";
    }
  }
  for (auto it = node.begin(); it != node.end(); ++it) {
    if (it->is_object()) PrintCounters(*it, path.empty() ? it.key() : path + "/" + it.key(), out);
  }
}

std::string ResultText(const Options& o, const OJson& params, const OJson& result) {
  if (o.list && !o.json && result.is_array()) {
    std::string out;
    for (const auto& name : result)
      out += (name.is_string() ? name.get<std::string>() : name.dump()) + "\n";
    return out;
  }
  bool meta = params.contains("meta") && params["meta"] == true;
  if (!o.json && !meta && IsCountersMethod(o.method) && result.is_object()) {
    if (result.empty()) return "(no counters)\n";
    std::string out;
    PrintCounters(result, "", out);
    return out;
  }
  return emu::JsonMarshalIndent(result, "", "  ") + "\n";
}

int Run(int argc, char** argv) {
  Options o;
  if (auto err = ParseArgs(argc, argv, o)) {
    if (err->empty()) {
      Usage(std::cout);
      return 0;
    }
    std::cerr << "vexa-ctl: " << *err << "\n";
    Usage(std::cerr);
    return kExitUsage;
  }
  OJson params;
  if (auto err = BuildParams(o, params)) {
    std::cerr << "vexa-ctl: " << *err << "\n";
    return kExitUsage;
  }

  RpcClient client(o);
  OJson answer;
  if (o.method != "api_sync_v2") {
    OJson sync = {{"name", "EMU"}, {"major", 1}, {"minor", 1}};
    if (auto err = client.Call("api_sync_v2", sync, answer)) {
      std::cerr << "vexa-ctl: " << *err << "\n";
      return kExitTransport;
    }
    if (auto err = RpcError(answer)) {
      std::cerr << "vexa-ctl: api_sync_v2: " << *err << "\n";
      return kExitRpcError;
    }
    const OJson* res = answer.contains("result") ? &answer["result"] : nullptr;
    if (res == nullptr || !res->is_object() || !res->contains("api_h") ||
        !(*res)["api_h"].is_string()) {
      std::cerr << "vexa-ctl: api_sync_v2: no API handle in the answer: " << answer.dump() << "\n";
      return kExitTransport;
    }
    params["api_h"] = (*res)["api_h"];
  }

  if (auto err = client.Call(o.method, params, answer)) {
    std::cerr << "vexa-ctl: " << *err << "\n";
    return kExitTransport;
  }
  if (auto err = RpcError(answer)) {
    std::cerr << "vexa-ctl: " << o.method << ": " << *err << "\n";
    return kExitRpcError;
  }
  OJson result = answer.contains("result") ? answer["result"] : OJson(nullptr);
  std::string text = ResultText(o, params, result);
  std::fwrite(text.data(), 1, text.size(), stdout);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  return Run(argc, argv);
}
