/*
 * Turns the bytes of one HTTP body into the bytes of its answer. The compressed entry point
 * unpacks, hands over to ServeBytes and packs the answer; ServeBytes parses, invokes the requests
 * one after another and encodes the responses together. Each invocation passes the look-up checks,
 * then the API handle check, then the handler, and the first failure becomes that request's error.
 * The method table, context and recorder carry no lock, so they must be set up before serving;
 * only the API handle is guarded by a mutex.
 */
#include "jsonrpc/method_repository.h"

#include <cxxabi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <typeinfo>

#include "emu/log/logger.h"
#include "emu/rpccompress/rpc_compress.h"
#include "emu/util/printable_text.h"
#include "jsonrpc/json_text.h"

namespace jsonrpc {
namespace {

// The handler's type name without namespaces (the referenced type for pointers).
std::string TypeName(const Handler& h) {
  // Applied to a reference to a polymorphic class, typeid yields the type of the actual object,
  // not Handler.
  const char* mangled = typeid(h).name();
  int status = 0;
  char* d = abi::__cxa_demangle(mangled, nullptr, nullptr, &status);
  std::string name = (status == 0 && d) ? d : mangled;
  // The demangled name is allocated with malloc and belongs to this function. Freeing is harmless
  // when demangling failed and d is null.
  std::free(d);
  // Strip the namespaces of the outermost name, leaving template arguments alone.
  size_t depth = 0, cut = 0;
  // Only a "::" outside angle brackets moves the cut, so a::B<c::D> becomes B<c::D> and not D>.
  for (size_t i = 0; i < name.size(); ++i) {
    char c = name[i];
    if (c == '<')
      ++depth;
    else if (c == '>' && depth)
      --depth;
    else if (depth == 0 && c == ':' && i + 1 < name.size() && name[i + 1] == ':')
      cut = i + 2;
  }
  return name.substr(cut);
}

// The "api_h" of an ordinary request's parameters, or no value when they cannot be decoded into an
// ApiSyncResult (absent, not an object, "api_h" not a text).
std::optional<std::string> ApiOf(const RawParams& params) {
  // No value and an empty text mean different things to InvokeMethod. Parameters of {} or a null
  // "api_h" give "", which matches as long as no handle is issued, while absent or non-object
  // parameters give no value and are refused even then. If the key is repeated, the last text
  // wins, but one wrong type spoils the result.
  if (!params) return std::nullopt;
  if (RawKind(*params) != "object") return std::nullopt;
  std::string api;
  bool ok = true;
  ForEachMember(*params, [&](const std::string& key, std::string_view v) {
    if (key != "api_h") return;
    std::string_view k = RawKind(v);
    if (k == "string")
      api = DecodeString(v);
    else if (k != "null")
      ok = false;
  });
  if (!ok) return std::nullopt;
  return api;
}

std::string EncodeFallback(const Error& e) {
  // Cannot fail: the envelope's own errors hold only texts and integers.
  return EncodeResponse(Response{"2.0", std::nullopt, e, std::nullopt}).value();
}

}  // namespace

MethodRepository::MethodRepository() = default;

emu::Logger& MethodRepository::Log() {
  if (!logger_) logger_ = &emu::GetLogger("HttpJsonRpc2");
  return *logger_;
}

std::string MethodRepository::ServeBytesCompress(std::string_view body) {
  if (!emu::rpccompress::IsCompressed(body)) return ServeBytes(body);
  std::string headerError;
  auto plain = emu::rpccompress::Uncompress(body, emu::rpccompress::kMaxInflatedSize, &headerError);
  // A header error is only logged; whether the request goes on depends on plain.ok() alone.
  if (!headerError.empty()) Log().Warn("compressed request", {{"err", headerError}});
  if (!plain.ok()) {
    Error e = ErrParse(plain.error().Message());
    Log().Error("failed parsing request bytes", {{"err", e.String()}});
    return emu::rpccompress::Compress(EncodeFallback(e));
  }
  return emu::rpccompress::Compress(ServeBytes(plain.value()));
}

std::string MethodRepository::ServeBytes(std::string_view body) {
  // Comes before parsing so that a malformed request is printed and recorded too.
  PrintAndCapture(body, true);
  ParsedRequests parsed = ParseRequestBytes(body, MaxBatchCalls);
  if (parsed.error) {
    Log().Error("failed parsing request bytes", {{"err", parsed.error->String()}});
    return EncodeFallback(*parsed.error);
  }
  std::vector<Response> responses;
  responses.reserve(parsed.requests.size());
  // Strictly in order, and the API handle is read anew for each request, so a handle issued by one
  // call of a batch already applies to the calls after it.
  for (const Request& r : parsed.requests) responses.push_back(InvokeMethod(r));
  auto bytes = GetResponseBytes(responses, parsed.batch);
  std::string out;
  // The responses are encoded as a whole. One result that cannot be written, such as a NaN,
  // replaces the entire answer, batch included, by a single internal error without an id, although
  // the handlers have already run.
  if (bytes.ok()) {
    out = std::move(bytes).value();
  } else {
    Log().Error("Could not marshal one of the responses:", {{"err", bytes.error().What()}});
    out = EncodeFallback(ErrInternal());
  }
  PrintAndCapture(out, false);
  return out;
}

TakenMethod MethodRepository::TakeMethod(const Request& r) const {
  TakenMethod t;
  if (r.Method.empty() || r.Version != "2.0") {
    t.error = ErrInvalidParams();
    return t;
  }
  auto it = r_.find(r.Method);
  if (it == r_.end()) {
    t.error = ErrMethodNotFound();
    return t;
  }
  // Copying the shared pointer keeps the handler alive for the caller even if the table entry is
  // replaced meanwhile.
  t.handler = it->second.Handler;
  t.noApi = it->second.NoApi;
  return t;
}

Response MethodRepository::InvokeMethod(const Request& r) {
  Response res;
  // The version is echoed as received, so a request with "1.0" gets its error in an envelope that
  // says "1.0".
  res.Version = r.Version;
  res.ID = r.ID;
  TakenMethod t = TakeMethod(r);
  if (t.error) {
    res.Error = std::move(t.error);
    return res;
  }
  if (!t.noApi) {
    std::optional<std::string> api = ApiOf(r.Params);
    if (!api || *api != GetAPI()) {
      res.Error = ErrInvalidApi();
      return res;
    }
  }
  Reply reply;
  try {
    reply = t.handler->ServeJSONRPC(ctx_, r.Params);
  } catch (const std::exception& e) {
    // A method that throws must not take the main loop down with it.
    Log().Error("method failed", {{"method", r.Method}, {"err", e.what()}});
    reply = Reply::Fail(ErrInternal());
  }
  if (reply.error) {
    res.Error = std::move(reply.error);
  } else {
    // A handler that succeeds without a result is answered with true, so the response still
    // carries a result.
    res.Result = reply.result ? std::move(*reply.result) : Json(true);
  }
  return res;
}

emu::Error MethodRepository::RegisterMethod(std::string name, std::shared_ptr<Handler> h,
                                            bool noApi) {
  if (name.empty() || !h) {
    return emu::Error("jsonrpc: method name and function should not be empty");
  }
  r_[std::move(name)] = Metadata{std::move(h), noApi};
  return {};
}

void MethodRepository::SetAPI(std::string api) {
  emu::MutexLock lk(apiMu_);
  api_ = std::move(api);
}

// Returns a copy made under the lock; a reference would be read after the lock is gone.
std::string MethodRepository::GetAPI() const {
  emu::MutexLock lk(apiMu_);
  return api_;
}

DebugResponse MethodRepository::ServeDebug() const {
  DebugResponse d;
  if (r_.empty()) {
    d.status = 404;
    return d;
  }
  Json list = Json::array();
  // The map is sorted by name, so the listing has a stable order whatever the order of
  // registration.
  for (const auto& [name, md] : r_) {
    list.push_back(Json{{"name", name}, {"handler", TypeName(*md.Handler)}});
  }
  std::string body;
  if (auto err = AppendJson(body, list); !err.ok()) {
    d.status = 500;
    return d;
  }
  d.contentType = "application/json";
  d.body = std::move(body);
  return d;
}

void MethodRepository::PrintAndCapture(std::string_view bytes, bool request) {
  // The text is assembled first and written with one call, then flushed, so the output shows up at
  // once even when it is redirected to a file.
  if (Verbose) {
    std::string text =
        request ? "[verbose] Got Request to Server:\n" : "[verbose] Sending Response to Client:\n";
    text += emu::PrintableText(bytes);  // a peer's bytes never steer the operator's terminal
    text += "\n\n";
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
  }
  if (Capture && rpcRec_) {
    // Bytes that are not JSON are recorded as the reader's message, a plain string in place of the
    // parsed value.
    auto j = ParseJson(bytes);
    nlohmann::json rec;
    rec[request ? "rpc-req" : "rpc-res"] =
        j.ok() ? std::move(j).value() : nlohmann::json(j.error().Message());
    rpcRec_->push_back(std::move(rec));
  }
}

}  // namespace jsonrpc
