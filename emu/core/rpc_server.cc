/*
 * Serves JSON-RPC over HTTP: connection threads carry the bytes, and the thread that calls
 * HandleReqToChan runs the methods. A "/rpc" body goes from ServeRpc over the request channel to
 * HandleReqToChan, and the answer returns over the reply channel; closing both channels ends the
 * waits with 503. Registration has to come first: the constructor copies the registered methods
 * into the method table and Start copies the registered paths into routes, so later entries do not
 * reach that server. The two NoApiValidate runners use the same table from inside the process,
 * with its API handle blanked meanwhile.
 */
#include "emu/core/rpc_server.h"

#include <fmt/format.h>

#include <cstdio>
#include <mutex>
#include <stop_token>
#include <utility>

#include "emu/log/logger.h"
#include "emu/util/fatal.h"

namespace emu {

namespace {

struct Registries {
  std::mutex mu;
  std::map<std::string, cRpcMethodRec> methods;
  std::map<std::string, std::shared_ptr<HttpHandler>> paths;
};

// The function-local static is created on first use, so registrations made during static
// initialisation work in whatever order the source files are initialised.
Registries& Reg() {
  static Registries* r = new Registries;  // lives until the process ends
  return *r;
}

// Restores the method table's API handle on every way out of a runner.
class ApiBlank {
 public:
  // saved_ is a string copy, so blanking the handle cannot change it. Nested blanks unwind
  // correctly: the inner one saves and restores "", the outer one then restores the real handle.
  explicit ApiBlank(jsonrpc::MethodRepository& mr) : mr_(mr), saved_(mr.GetAPI()) {
    mr_.SetAPI("");
  }
  ~ApiBlank() { mr_.SetAPI(saved_); }
  // A copy would restore the handle a second time, at a moment of its own.
  ApiBlank(const ApiBlank&) = delete;
  ApiBlank& operator=(const ApiBlank&) = delete;

 private:
  jsonrpc::MethodRepository& mr_;
  std::string saved_;
};

}  // namespace

void RegisterCB(const std::string& name, std::shared_ptr<jsonrpc::Handler> handler, bool noApi) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  // emplace alone would silently keep the first handler and drop the second, so the duplicate is
  // caught before it.
  if (r.methods.count(name)) Fatal(fmt::format("method {} already registered", name));
  r.methods.emplace(name, cRpcMethodRec{std::move(handler), noApi});
}

void RegisterHttpCB(const std::string& path, std::shared_ptr<HttpHandler> handler) {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  if (r.paths.count(path)) Fatal(fmt::format("http path {} already registered", path));
  r.paths.emplace(path, std::move(handler));
}

std::map<std::string, cRpcMethodRec> RegisteredRpcMethods() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  // The copy is made while the lock is still held. It shares the handlers through shared_ptr, so
  // callers can walk the map without the mutex.
  return r.methods;
}

std::map<std::string, std::shared_ptr<HttpHandler>> RegisteredHttpPaths() {
  auto& r = Reg();
  std::lock_guard lk(r.mu);
  return r.paths;
}

CHttpJsonRPC2::CHttpJsonRPC2(uint16_t port)
    : logger_(&GetLogger("HttpJsonRpc2")),
      mr_(std::make_unique<jsonrpc::MethodRepository>()),
      serverPort_(port) {
  mr_->SetLogger(logger_);
  server_.SetLimits(options_.limits);
  server_.SetLogger(logger_);
  for (auto& [name, rec] : RegisteredRpcMethods()) {
    if (name.empty() || !rec.h) {
      logger_->Log(
          Level::Fatal, "failed registering method",
          {{"method", name}, {"err", "jsonrpc: method name and function should not be empty"}});
    }
    if (auto e = mr_->RegisterMethod(name, rec.h, rec.noApi); !e.ok()) {
      logger_->Log(Level::Fatal, "failed registering method",
                   {{"method", name}, {"err", e.What()}});
    }
  }
}

CHttpJsonRPC2::~CHttpJsonRPC2() {
  // Connection threads use the channels, options_ and ctx_ through `this`, so they have to end
  // before the members are destroyed.
  Stop(std::chrono::seconds(5));
}

// A null table is ignored and the current one stays. Otherwise the old table is destroyed here, so
// references obtained from Mr() before this call dangle; the context and batch cap kept in this
// object are applied to the new table.
void CHttpJsonRPC2::SetMr(std::unique_ptr<jsonrpc::MethodRepository> mr) {
  if (!mr) return;
  mr_ = std::move(mr);
  mr_->SetCtx(ctx_);
  mr_->MaxBatchCalls = options_.max_batch_calls;
}

void CHttpJsonRPC2::SetOptions(const RpcListenOptions& o) {
  // The copy is needed later as well: Start() takes the address from it, and ServeRpc passes its
  // body limit to ReadAll.
  options_ = o;
  server_.SetLimits(o.limits);
  server_.SetBearerToken(o.token);
  mr_->MaxBatchCalls = o.max_batch_calls;
}

void CHttpJsonRPC2::SetCtx(void* ctx) {
  ctx_ = ctx;
  mr_->SetCtx(ctx);
}

uint16_t CHttpJsonRPC2::GetPort() const {
  uint16_t p = server_.Port();
  // The server reports 0 until it is bound. With configured port 0 the result is therefore 0
  // before Start and the port the system chose afterwards.
  return p != 0 ? p : serverPort_;
}

Error CHttpJsonRPC2::Start() {
  return Start(options_.address);
}

Error CHttpJsonRPC2::Start(const std::string& host) {
  if (auto e =
          server_.Handle("/rpc", [this](HttpRequest& r, HttpResponseWriter& w) { ServeRpc(r, w); });
      !e.ok())
    return e;
  for (auto& [path, h] : RegisteredHttpPaths()) {
    auto handler = h;
    // The handler is captured as a shared_ptr, so the route keeps it alive. ctx_ is read on each
    // request through `this`, not fixed when the route is made.
    auto e = server_.Handle(path, [this, handler](HttpRequest& r, HttpResponseWriter& w) {
      if (handler) handler->ServeHTTP(ctx_, w, r);
    });
    if (!e.ok()) return e;
  }
  return server_.Start(host, serverPort_);
}

void CHttpJsonRPC2::StartRxThread() {
  if (auto e = Start(); !e.ok()) {
    logger_->Log(Level::Fatal, "Could not listen to JSON-RPC", {{"err", e.What()}});
    return;
  }
  logger_->Info("JSON-RPC server listening", {{"addr", server_.ListenAddr()}});
  server_.Wait();
}

bool CHttpJsonRPC2::Stop(std::chrono::milliseconds limit) {
  bool clean = server_.Stop(limit);
  // Closing wakes threads blocked in Send or Recv. After a stop that cut nothing, both channels
  // stay open.
  if (!clean) CloseChans();
  return clean;
}

void CHttpJsonRPC2::CloseChans() {
  chRx2Main_.Close();
  chMain2Rx_.Close();
}

void CHttpJsonRPC2::ServeRpc(HttpRequest& r, HttpResponseWriter& w) {
  std::string body;
  if (auto e = r.ReadAll(&body, options_.limits.max_body_bytes); !e.ok()) {
    if (r.BodyTooLarge()) {
      // Counted and logged by the server with the limit.
      (void)w.Respond(
          413, fmt::format("request body larger than {} bytes\n", options_.limits.max_body_bytes));
      return;
    }
    logger_->Error("failed reading request", {{"err", e.What()}});
    (void)w.Respond(400, e.What());
    return;
  }
  // A stop that cannot wait any longer releases this thread from the hand-over.
  std::stop_callback release(r.StopToken(), [this] { CloseChans(); });
  if (!chRx2Main_.Send(std::move(body))) {
    (void)w.Respond(503, "JSON-RPC server is stopping\n");
    return;
  }
  std::optional<std::string> answer = chMain2Rx_.Recv();
  if (!answer) {
    (void)w.Respond(503, "JSON-RPC server is stopping\n");
    return;
  }
  (void)w.Respond(200, *answer);
}

void CHttpJsonRPC2::HandleReqToChan(std::string body) {
  std::string answer = mr_->ServeBytesCompress(body);
  // The Send below blocks until the connection thread takes the answer, so the request's memory,
  // which may be many megabytes, is released first.
  body.clear();
  body.shrink_to_fit();
  (void)chMain2Rx_.Send(std::move(answer));  // false only once the server was stopped
}

std::string CHttpJsonRPC2::HandleReq(std::string_view body) {
  return mr_->ServeBytesCompress(body);
}

Result<jsonrpc::Response> CHttpJsonRPC2::RunRpcChanNoApiValidate(std::string bytes) {
  // Declared first, so it is destroyed last: the handle comes back only after the answer was
  // received, and on both error returns too.
  ApiBlank blank(*mr_);
  if (!chRx2Main_.Send(std::move(bytes))) return Error("JSON-RPC server is stopped");
  std::optional<std::string> answer = chMain2Rx_.Recv();
  if (!answer) return Error("JSON-RPC server is stopped");
  return jsonrpc::DecodeResponse(*answer);
}

Result<std::vector<jsonrpc::Response>> CHttpJsonRPC2::RunRpcsNoApiValidate(std::string_view bytes) {
  ApiBlank blank(*mr_);
  jsonrpc::ParsedRequests parsed = jsonrpc::ParseRequestBytes(bytes);
  // A parse error returns before any request has run.
  if (parsed.error)
    return Error(fmt::format("error parsing JSON RPC '{}': {}", bytes, parsed.error->String()));
  std::vector<jsonrpc::Response> out;
  out.reserve(parsed.requests.size());
  for (auto& req : parsed.requests) {
    // Filled in before the call, which also makes the *req.Params in the error text below valid
    // for a request without parameters.
    if (!req.Params) req.Params = "{}";
    if (req.Version.empty()) req.Version = "2.0";
    if (mr_->Verbose)
      std::printf("[verbose] Request:\n%s, params: %s\n", req.Method.c_str(), req.Params->c_str());
    jsonrpc::Response resp = mr_->InvokeMethod(req);
    if (resp.Error) {
      // Requests before the failing one have already run and keep their effects; only their
      // collected responses are dropped.
      return Error(fmt::format("invoking RPC {} with params: {}, resulted in error: {}", req.Method,
                               *req.Params, resp.Error->String()));
    }
    if (mr_->Verbose) {
      std::string res = resp.Result ? resp.Result->dump() : "true";
      std::printf("[verbose] Response:\n%s\n\n", res.c_str());
    }
    out.push_back(std::move(resp));
  }
  return out;
}

}  // namespace emu
