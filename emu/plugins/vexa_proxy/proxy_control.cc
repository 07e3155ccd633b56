#include "emu/plugins/vexa_proxy/proxy_control.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fstream>
#include <mutex>
#include <type_traits>
#include <utility>

#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/url_template.h"
#include "emu/util/fatal.h"

namespace vexa {
namespace {

// A task result of another type than the one asked for is a programming error.
template <class T>
T TakeResult(std::any& a, const char* what) {
  T* v = std::any_cast<T>(&a);
  if (v == nullptr) emu::Fatal(fmt::format("unexpected result type of task {}", what));
  return std::move(*v);
}

std::string GetEnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  return v != nullptr ? v : "";
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

bool IsLoopbackHost(const std::string& host) {
  if (EqualFold(host, "localhost")) return true;
  in_addr a4{};
  if (inet_pton(AF_INET, host.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  in6_addr a6{};
  if (inet_pton(AF_INET6, host.c_str(), &a6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&a6)) return true;
    return IN6_IS_ADDR_V4MAPPED(&a6) && a6.s6_addr[12] == 127;
  }
  return false;
}

// Scheme and host (without brackets or port) of an absolute URL.
void SplitUrl(std::string_view url, std::string* scheme, std::string* host) {
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return;
  *scheme = std::string(url.substr(0, sep));
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    *host = std::string(auth.substr(1, close == std::string_view::npos ? auth.npos : close - 1));
  } else {
    *host = std::string(auth.substr(0, auth.rfind(':')));
  }
}

const char* ReasonText(long code) {
  switch (code) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

std::once_flag g_curlInit;

// What the curl callbacks of one request write to.
struct Exchange {
  std::string* body = nullptr;  // null: the body is read and dropped
  std::string statusText;
  std::stop_token stop;
  uint64_t received = 0;  // body bytes, kept or not
  uint64_t maxBytes = 0;
  bool tooLarge = false;
};

size_t OnBody(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  const size_t len = size * n;
  x->received += len;
  if (x->received > x->maxBytes) {
    x->tooLarge = true;
    return 0;  // ends the transfer
  }
  if (x->body != nullptr) x->body->append(p, len);
  return len;
}

size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* x = static_cast<Exchange*>(ud);
  std::string_view line(p, size * n);
  if (line.substr(0, 5) == "HTTP/") {  // a new answer head (after 100 Continue or a proxy's)
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
      rest.remove_suffix(1);
    x->statusText = std::string(rest);
  }
  return size * n;
}

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  return static_cast<Exchange*>(ud)->stop.stop_requested() ? 1 : 0;
}

// Builds the answer's JSON value from the parser's events. nlohmann's own builder inserts each
// member of an ordered object with a linear search for its key, which makes an object of n keys
// cost n^2/2 comparisons (a million tenants: hours). Here the members of an open object are
// gathered in a plain vector, duplicates are resolved once when the object closes, and the
// members then move into the object in one go.
class AnswerBuilder {
 public:
  AnswerBuilder(const ControlPlaneAnswerLimits& limits, std::stop_token stop)
      : limits_(limits), stop_(std::move(stop)) {}

  emu::OJson& Root() { return root_; }
  const std::string& Refusal() const { return refusal_; }

  bool null() { return Place(nullptr) != nullptr; }
  bool boolean(bool v) { return Place(v) != nullptr; }
  bool number_integer(emu::OJson::number_integer_t v) { return Place(v) != nullptr; }
  bool number_unsigned(emu::OJson::number_unsigned_t v) { return Place(v) != nullptr; }
  bool number_float(emu::OJson::number_float_t v, const std::string&) {
    return Place(v) != nullptr;
  }
  bool string(std::string& v) { return Place(std::move(v)) != nullptr; }
  bool binary(emu::OJson::binary_t&) { return Refuse("json: binary values are not JSON"); }

  bool start_object(std::size_t) {
    const bool isTenants = tenantsNext_;
    if (!Open(emu::OJson::value_t::object)) return false;
    stack_.back().tenants = isTenants;
    return true;
  }
  bool key(std::string& k) {
    if (!Tick()) return false;
    Container& obj = stack_.back();
    tenantsNext_ = stack_.size() == 1 && emu::json_detail::KeyEqualFold(k, "tenants");
    if (obj.tenants && ++tenantCount_ > limits_.MaxTenants) {
      return Refuse(fmt::format("json: more than {} tenants", limits_.MaxTenants));
    }
    obj.members.emplace_back(std::move(k), nullptr);
    return true;
  }
  bool end_object() {
    Container& obj = stack_.back();
    ResolveDuplicates(obj.members);
    auto& items =
        static_cast<emu::OJson::object_t::Container&>(obj.value->get_ref<emu::OJson::object_t&>());
    items.reserve(obj.members.size());
    for (auto& [k, v] : obj.members) items.emplace_back(std::move(k), std::move(v));
    stack_.pop_back();
    return true;
  }
  bool start_array(std::size_t) { return Open(emu::OJson::value_t::array); }
  bool end_array() {
    stack_.pop_back();
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) {
    if (refusal_.empty()) refusal_ = std::string("json: ") + e.what();
    return false;
  }

 private:
  using Members = std::vector<std::pair<std::string, emu::OJson>>;
  // An open array or object: its value, and for an object the members gathered so far.
  struct Container {
    emu::OJson* value = nullptr;
    Members members;
    bool tenants = false;  // the top-level "tenants"
  };

  // Puts a value where the parser is: the root, the next element of an array, or the member
  // whose key came last. Pointers to open values stay valid: nothing is added to a container
  // while one of its children is open, and moving a Container keeps its members' storage.
  template <class V>
  emu::OJson* Place(V&& v) {
    if (!Tick()) return nullptr;
    tenantsNext_ = tenantsNext_ && std::is_same_v<std::decay_t<V>, emu::OJson::value_t>;
    if (stack_.empty()) {
      root_ = emu::OJson(std::forward<V>(v));
      return &root_;
    }
    Container& top = stack_.back();
    if (top.value->is_array()) {
      auto& a = top.value->get_ref<emu::OJson::array_t&>();
      a.emplace_back(std::forward<V>(v));
      return &a.back();
    }
    emu::OJson* member = &top.members.back().second;
    *member = emu::OJson(std::forward<V>(v));
    return member;
  }
  bool Open(emu::OJson::value_t t) {
    if (stack_.size() >= limits_.MaxDepth) {
      return Refuse(fmt::format("json: nested deeper than {} levels", limits_.MaxDepth));
    }
    emu::OJson* c = Place(t);
    tenantsNext_ = false;
    if (c == nullptr) return false;
    stack_.push_back(Container{c, {}, false});
    return true;
  }
  // Every few thousand events: has the owner asked us to stop?
  bool Tick() {
    if ((++events_ & 0xFFF) == 0 && stop_.stop_requested()) return Refuse("json: decoding stopped");
    return true;
  }
  bool Refuse(std::string why) {
    if (refusal_.empty()) refusal_ = std::move(why);
    return false;
  }
  // A key given twice keeps its first place and its last value, as a map assigned in document
  // order would. Keys are compared in one sorted array of views (no allocation per key).
  static void ResolveDuplicates(Members& members) {
    const size_t n = members.size();
    if (n < 2) return;
    std::vector<std::pair<std::string_view, size_t>> keys;
    keys.reserve(n);
    for (size_t i = 0; i < n; i++) keys.emplace_back(members[i].first, i);
    std::sort(keys.begin(), keys.end());
    bool dup = false;
    for (size_t i = 1; i < n && !dup; i++) dup = keys[i].first == keys[i - 1].first;
    if (!dup) return;
    // source[i]: where the value of the member kept at i comes from; n: the member is dropped.
    std::vector<size_t> source(n, n);
    for (size_t g = 0; g < n;) {
      size_t e = g + 1;
      while (e < n && keys[e].first == keys[g].first) e++;
      source[keys[g].second] = keys[e - 1].second;  // first place, last value
      g = e;
    }
    Members out;
    for (size_t i = 0; i < n; i++) {
      if (source[i] != n)
        out.emplace_back(std::move(members[i].first), std::move(members[source[i]].second));
    }
    members.swap(out);
  }

  const ControlPlaneAnswerLimits& limits_;
  std::stop_token stop_;
  emu::OJson root_;
  std::vector<Container> stack_;  // the open containers, outermost first
  bool tenantsNext_ = false;      // the next value is that of the top-level "tenants"
  uint64_t tenantCount_ = 0;
  uint64_t events_ = 0;
  std::string refusal_;
};

emu::Result<std::string> RenderControlUrl(std::string_view name, const std::string& tmpl,
                                          const KivAgentProxyControlConfig& cp) {
  return RenderUrlTemplate(name, tmpl, [&cp](std::string_view path) -> std::optional<std::string> {
    if (path == "Method") return cp.Method;
    if (path == "Host") return cp.Host;
    if (path == "Port") return std::to_string(cp.Port);
    if (path == "Network") return cp.Network;
    if (path == "ConfigUrlFormat") return cp.ConfigUrlFormat;
    if (path == "StatsUrlFormat") return cp.StatsUrlFormat;
    return std::nullopt;
  });
}

}  // namespace

// ---- Formats ------------------------------------------------------------------------------------

emu::Result<ControlPlaneResponseJSON> DecodeControlPlaneResponse(
    std::string_view body, const ControlPlaneAnswerLimits& limits, std::stop_token stop) {
  ControlPlaneResponseJSON resp;
  size_t i = 0;
  while (i < body.size() && std::isspace(static_cast<unsigned char>(body[i])) != 0) i++;
  if (i == body.size()) return emu::Error("EOF");
  if (emu::Error e = emu::JsonCheckDocument(body, "control-plane answer", limits.MaxDepth))
    return e;
  AnswerBuilder b(limits, std::move(stop));
  // Not strict: the first JSON value is read, anything after it is not.
  if (!emu::OJson::sax_parse(body.begin(), body.end(), &b, nlohmann::json::input_format_t::json,
                             false)) {
    return emu::Error(b.Refusal().empty() ? std::string("json: invalid answer") : b.Refusal());
  }
  if (emu::Error e = emu::JsonDecodeOver(b.Root(), resp)) return e;
  return resp;
}

bool IsSafeHeaderValue(std::string_view v) {
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

std::vector<std::string> RefuseUnsafeTenantTokens(TenantsInfoMap& tenants,
                                                  const TenantsInfoMap* previous) {
  std::vector<std::string> refused;
  for (auto it = tenants.begin(); it != tenants.end();) {
    if (IsSafeHeaderValue(it->second.JwtToken)) {
      ++it;
      continue;
    }
    refused.push_back(it->first);
    const auto old =
        previous != nullptr ? previous->find(it->first) : TenantsInfoMap::const_iterator();
    if (previous != nullptr && old != previous->end()) {
      it->second = old->second;
      ++it;
    } else {
      it = tenants.erase(it);
    }
  }
  return refused;
}

emu::Error ReadAgentConfigFile(const std::string& name, KivAgentProxyConfig& cfg) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return emu::Error(fmt::format("open {}: {}", name, std::strerror(errno)));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  const bool failed = std::ferror(f) != 0;
  const int err = errno;
  std::fclose(f);
  if (failed) return emu::Error(fmt::format("read {}: {}", name, std::strerror(err)));
  return emu::JsonDecodeDocument(text, "agent configuration file", cfg);
}

emu::Result<std::string> GetConfigUrl(const KivAgentProxyControlConfig& cp) {
  return RenderControlUrl("controlConfigUrl", cp.ConfigUrlFormat, cp);
}

emu::Result<std::string> GetStatsUrl(const KivAgentProxyControlConfig& cp) {
  return RenderControlUrl("controlStatsUrl", cp.StatsUrlFormat, cp);
}

// ---- HTTP client
// ---------------------------------------------------------------------------------

ProxyEnv ProxyEnv::FromEnvironment() {
  return {GetEnvAny("HTTP_PROXY", "http_proxy"), GetEnvAny("HTTPS_PROXY", "https_proxy"),
          GetEnvAny("NO_PROXY", "no_proxy")};
}

std::string ProxyEnv::ProxyFor(const std::string& url) const {
  std::string scheme, host;
  SplitUrl(url, &scheme, &host);
  if (IsLoopbackHost(host)) return "";
  if (scheme == "https") return HttpsProxy;
  if (scheme == "http") return HttpProxy;
  return "";
}

HttpClient::HttpClient() = default;

HttpClient::~HttpClient() {
  if (curl_ != nullptr) curl_easy_cleanup(static_cast<CURL*>(curl_));
}

emu::Error HttpClient::Init(const KivAgentProxyControlConfig& cp, const ProxyEnv& env) {
  Network = cp.Network;
  if (Network != "tcp" && Network != "tcp4" && Network != "tcp6") {
    return emu::Error(
        fmt::format("invalid network {}. Network values must be tcp, tcp4 ot tcp6", Network));
  }
  env_ = env;
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  if (curl_ == nullptr) curl_ = curl_easy_init();
  if (curl_ == nullptr) return emu::Error("cannot create the HTTP client");
  CURL* c = static_cast<CURL*>(curl_);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_MAXCONNECTS, 100L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(c, CURLOPT_EXPECT_100_TIMEOUT_MS, 1000L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(c, CURLOPT_SSL_VERIFYHOST, 2L);
  const long ipr = Network == "tcp4"   ? CURL_IPRESOLVE_V4
                   : Network == "tcp6" ? CURL_IPRESOLVE_V6
                                       : CURL_IPRESOLVE_WHATEVER;
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, ipr);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);

  auto cfgUrl = GetConfigUrl(cp);
  if (!cfgUrl) return cfgUrl.error();
  auto statsUrl = GetStatsUrl(cp);
  if (!statsUrl) return statsUrl.error();
  GetConfigURL = std::move(*cfgUrl);
  PostStatsURL = std::move(*statsUrl);
  return {};
}

emu::Result<HttpAnswer> HttpClient::Do(const char* method, const std::string& url,
                                       const std::vector<std::string>& headers,
                                       const std::string* body, bool keepBody,
                                       std::stop_token stop) {
  const std::string label = std::strcmp(method, "GET") == 0 ? "Get" : "Post";
  if (curl_ == nullptr)
    return emu::Error(fmt::format("{} \"{}\": client not initialised", label, url));
  for (const std::string& h : headers) {
    if (!IsSafeHeaderValue(h)) {
      return emu::Error(fmt::format("{} \"{}\": invalid header field value for \"{}\"", label, url,
                                    h.substr(0, h.find_first_of(":;"))));
    }
  }
  CURL* c = static_cast<CURL*>(curl_);
  HttpAnswer ans;
  Exchange x;
  x.body = keepBody ? &ans.Body : nullptr;
  x.stop = std::move(stop);
  x.maxBytes = MaxAnswerBytes;
  char errbuf[CURL_ERROR_SIZE] = {};

  curl_slist* hl = nullptr;
  for (const std::string& h : headers) hl = curl_slist_append(hl, h.c_str());
  const std::string proxy = env_.ProxyFor(url);

  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  if (body != nullptr) {
    curl_easy_setopt(c, CURLOPT_POST, 1L);
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, body->data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body->size()));
  } else {
    curl_easy_setopt(c, CURLOPT_HTTPGET, 1L);
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" is a direct connection
  curl_easy_setopt(c, CURLOPT_NOPROXY, env_.NoProxy.c_str());
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(RequestTimeout.count()));
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(ConnectTimeout.count()));
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);
  // A declared length past the limit ends the request before its body is read.
  curl_easy_setopt(c, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(MaxAnswerBytes));

  const CURLcode rc = curl_easy_perform(c);
  long status = 0;
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &status);

  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, nullptr);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, nullptr);
  curl_slist_free_all(hl);

  if (x.tooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    return emu::Error(
        fmt::format("{} \"{}\": answer larger than {} bytes", label, url, MaxAnswerBytes));
  }
  if (rc != CURLE_OK) {
    const std::string why = errbuf[0] != '\0' ? errbuf : curl_easy_strerror(rc);
    return emu::Error(fmt::format("{} \"{}\": {}", label, url, why));
  }
  ans.Status = status;
  ans.StatusText = x.statusText;
  if (ans.StatusText.find(' ') == std::string::npos) {  // HTTP/2 heads carry no reason
    const char* r = ReasonText(status);
    ans.StatusText = *r != '\0' ? fmt::format("{} {}", status, r) : std::to_string(status);
  }
  return ans;
}

// ---- ProxyControl
// --------------------------------------------------------------------------------

ProxyControl::ProxyControl(emu::CThreadCtx* tctx, UdpProxyIF* udp, HttpProxyIF* http,
                           TrafficFilterManagerS* filterManager)
    : Tctx(tctx), UdpProxy(udp), HttpProxy(http), FilterManager(filterManager) {}

ProxyControl::~ProxyControl() {
  if (thread_.joinable()) {
    thread_.request_stop();
    thread_.join();
  }
}

emu::Error ProxyControl::Init(const ProxyControlConfig& cfg) {
  // With no poll schedule the control plane would be polled at every wake-up, or never.
  if (cfg.Enabled && cfg.PollPeriodSec == 0)
    return emu::Error("poll_period_sec must be at least 1 when the control plane is enabled");
  if (cfg.MaxAnswerBytes.value_or(1) == 0 || cfg.MaxTenants.value_or(1) == 0)
    return emu::Error("max_answer_bytes and max_tenants must be at least 1");
  Config = cfg;
  CurrentJwt.clear();
  ConfigValid = false;
  lastTenants_.reset();
  limits_.MaxTenants = cfg.MaxTenants.value_or(kControlPlaneMaxTenants);
  agentConfig = cfg.DefaultConfig;
  if (!cfg.AgentConfigFileName.empty()) {
    if (emu::Error e = ReadAgentConfigFile(cfg.AgentConfigFileName, agentConfig)) return e;
  }
  // Sent in every request: a line break would end the header and fail every poll.
  if (!IsSafeHeaderValue(agentConfig.AgentToken))
    return emu::Error("agent_token must not hold CR, LF or NUL");
  httpClient.MaxAnswerBytes = cfg.MaxAnswerBytes.value_or(kControlPlaneMaxAnswerBytes);
  return httpClient.Init(agentConfig.ControlPlane);
}

void ProxyControl::Start() {
  if (thread_.joinable()) return;
  currentUnixTime.store(static_cast<int64_t>(std::time(nullptr)));
  // Lives until the process ends (or this object is destroyed, which stops it).
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void ProxyControl::run(std::stop_token st) {
  // With the control plane disabled the thread only keeps the clock running (Init refuses a
  // period of 0 when it is enabled).
  const uint64_t period = Config.PollPeriodSec == 0 ? 1 : Config.PollPeriodSec;
  std::mutex mu;
  std::condition_variable_any cv;
  for (uint64_t k = 0;; k++) {
    {
      std::unique_lock<std::mutex> lk(mu);
      cv.wait_for(lk, st, wake_, [] { return false; });
    }
    if (st.stop_requested()) return;
    if (Config.Enabled && k % period == 0) poll(st);
    if (st.stop_requested()) return;
    currentUnixTime.store(static_cast<int64_t>(std::time(nullptr)));
  }
}

void ProxyControl::poll(std::stop_token st) {
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetExportersListHandler()); });
  if (!r) return;  // the main loop has ended
  const ExportersList exporters = TakeResult<ExportersList>(*r, "GetExportersListHandler");
  ConfigValid = getConfigFromControlPlaneService(st);
  sendStatsUpdate(exporters, st);
}

std::vector<std::string> ProxyControl::identityHeaders() const {
  std::vector<std::string> h;
  h.push_back(fmt::format("X_agent_id: {}", agentConfig.AgentID));
  // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
  h.push_back(agentConfig.AgentToken.empty() ? std::string("X_agent_token;")
                                             : "X_agent_token: " + agentConfig.AgentToken);
  if (!CurrentJwt.empty()) h.push_back("Authorization: Bearer " + CurrentJwt);
  return h;
}

bool ProxyControl::getConfigFromControlPlaneService(std::stop_token st) {
  emu::Logger& log = log_ != nullptr ? *log_ : emu::GetLogger("Proxy");
  const std::string& url = httpClient.GetConfigURL;
  if (emu::Error e = CheckUrl(url)) {
    log.Warn(fmt::format("Failed creating HTTP request: {}", e.What()));
    return false;
  }
  auto ans = httpClient.Do("GET", url, identityHeaders(), nullptr, true, st);
  if (!ans) {
    if (st.stop_requested()) return false;  // aborted by our own stop
    Counters.RequestFailed.fetch_add(1, std::memory_order_relaxed);
    log.Warn(fmt::format("Failed sending HTTP request: {}", ans.error().What()));
    return false;
  }
  if (ans->Status != 200) {
    Counters.RequestFailed.fetch_add(1, std::memory_order_relaxed);
    log.Warn(fmt::format("HTTP request invalid status {}", ans->StatusText));
    return false;
  }
  auto resp = DecodeControlPlaneResponse(ans->Body, limits_, st);
  ans->Body = std::string();  // the answer's memory goes before the tables are built
  if (!resp && st.stop_requested()) return false;
  if (resp && !IsSafeHeaderValue(resp->JwtToken)) {
    // Kept, it would break every later request, and with it the control plane's chance to send
    // a correction: the answer is refused and the token in use stays.
    resp = emu::Error("jwt holds CR, LF or NUL");
  }
  if (!resp) {
    Counters.ResponseParseFailed.fetch_add(1, std::memory_order_relaxed);
    log.Error(fmt::format("Error decoding JSON response: {}", resp.error().What()));
    return false;
  }
  const std::vector<std::string> refused =
      RefuseUnsafeTenantTokens(resp->TenantsInfo, lastTenants_.get());
  if (!refused.empty()) {
    Counters.ResponseParseFailed.fetch_add(1, std::memory_order_relaxed);
    for (const std::string& t : refused) {
      log.Warn("Tenant token refused: it holds CR, LF or NUL", {{"tenant", t}});
    }
  }
  const std::string jwt = resp->JwtToken;
  if (!HandleControlPlaneResponseJSON(*resp)) return false;
  CurrentJwt = jwt;
  return true;
}

bool ProxyControl::HandleControlPlaneResponseJSON(ControlPlaneResponseJSON& response) {
  auto data = std::make_shared<UpdateConfigFromControlPlaneTaskData>();
  data->UdpProxy = UdpProxy;
  data->HttpProxy = HttpProxy;
  data->FilterManager = FilterManager;
  data->Filter = ToTrafficFilter(response.IpFilterList, log_);
  data->UdpProxyCfg = response.UdpProxy;
  data->HttpProxyCfg = response.HttpProxy;
  data->TenantsInfo = std::make_shared<const TenantsInfoMap>(std::move(response.TenantsInfo));
  SharedTenantsInfo tenants = data->TenantsInfo;
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [](std::any a) {
        auto d = TakeResult<std::shared_ptr<UpdateConfigFromControlPlaneTaskData>>(
            a, "UpdateConfigFromControlPlane");
        UpdateConfigFromControlPlane(*d);
        return std::any();
      },
      std::any(data));
  if (!r.ok()) return false;
  lastTenants_ = std::move(tenants);
  return true;
}

void ProxyControl::UpdateConfigFromControlPlane(UpdateConfigFromControlPlaneTaskData& data) {
  if (data.FilterManager != nullptr && data.Filter)
    data.FilterManager->SetTrafficFilter(std::move(data.Filter));
  if (data.UdpProxy != nullptr)
    data.UdpProxy->UpdateControlPlaneConfig(data.TenantsInfo, data.UdpProxyCfg);
  if (data.HttpProxy != nullptr)
    data.HttpProxy->UpdateControlPlaneConfig(data.TenantsInfo, data.HttpProxyCfg);
}

ProxyStats ProxyControl::GetProxyStatsHandler() {
  ProxyStats s;
  if (UdpProxy != nullptr) {
    s.UdpProxy.Proxy = UdpProxy->GetNonAtomicCounters();
    s.UdpProxy.Interface = UdpProxy->GetIfStats();
    UdpProxy->GetTenantsStats(s.UdpProxy.Tenants);
    s.UdpProxy.TrafficMirroring = UdpProxy->GetTrafficMirroringStats();
  }
  if (HttpProxy != nullptr) s.HttpProxy = HttpProxy->GetStats();
  return s;
}

ExportersList ProxyControl::GetExportersListHandler() {
  ExportersList l;
  if (FilterManager != nullptr) FilterManager->GetExportersList(l, false);
  return l;
}

ProxyStats ProxyControl::GetProxyStats() {
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetProxyStatsHandler()); });
  ProxyStats s;
  if (r) s = TakeResult<ProxyStats>(*r, "GetProxyStatsHandler");
  s.Control = Counters.Load();
  return s;
}

ExportersList ProxyControl::GetExportersList() {
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetExportersListHandler()); });
  if (!r) return {};
  return TakeResult<ExportersList>(*r, "GetExportersListHandler");
}

void ProxyControl::sendStatsUpdate(const ExportersList& exporters, std::stop_token st) {
  if (!ConfigValid) return;
  emu::Logger& log = log_ != nullptr ? *log_ : emu::GetLogger("Proxy");
  Counters.StatsPosts.fetch_add(1, std::memory_order_relaxed);
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetProxyStatsHandler()); });
  if (!r) return;  // the main loop has ended
  ProxyStats snapshot = TakeResult<ProxyStats>(*r, "GetProxyStatsHandler");
  snapshot.Control = Counters.Load();

  ProxyStateInfo doc{snapshot.GetCopy(), exporters};
  doc.Stats.Sub(LastStatsSent);
  std::string body;
  try {
    body = MarshalProxyStateInfo(doc);
  } catch (const std::exception& e) {
    log.Error(fmt::format("Error decoding JSON response: {}", e.what()));
    return;
  }
  const std::string& url = httpClient.PostStatsURL;
  if (emu::Error e = CheckUrl(url)) {
    log.Error(fmt::format("Failed creating HTTP request: {}", e.What()));
    return;
  }
  std::vector<std::string> headers{"Content-Type: application/json"};
  for (std::string& h : identityHeaders()) headers.push_back(std::move(h));
  auto ans = httpClient.Do("POST", url, headers, &body, false, st);
  if (!ans) {
    if (st.stop_requested()) return;
    Counters.StatsPostFailed.fetch_add(1, std::memory_order_relaxed);
    log.Error(fmt::format("Failed sending HTTP request: {}", ans.error().What()));
    return;
  }
  if (ans->Status == 200) {
    LastStatsSent = std::move(snapshot);
    return;
  }
  Counters.StatsPostFailed.fetch_add(1, std::memory_order_relaxed);
  log.Warn(fmt::format("HTTP stats POST failed with status {}", ans->StatusText));
}

}  // namespace vexa
