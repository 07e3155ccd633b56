// The JSON-RPC server: the start-up registries of methods and HTTP paths, and the server object
// `CHttpJsonRPC2` that listens for HTTP, hands each "/rpc" body to the main loop and writes the
// answer back.
//
// The hand-over: an HTTP connection thread reads the whole body, puts it on the request channel
// (`GetC()`, capacity 0) and waits there until the main loop takes it; the main loop serves it
// (`HandleReqToChan`) and puts the answer on the reply channel (capacity 0), waiting until that
// same connection thread takes it. Since the main loop serves one body completely before it takes
// the next, every answer reaches the thread whose body was taken.
//
// Main loop, per request taken from `GetC()`:
//     if (auto body = rpc.GetC().TryRecv()) rpc.HandleReqToChan(std::move(*body));
#pragma once

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/http_server.h"
#include "emu/util/chan.h"
#include "emu/util/error.h"
#include "jsonrpc/envelope.h"
#include "jsonrpc/handler.h"
#include "jsonrpc/method_repository.h"

namespace emu {

class Logger;

// HTTP connection threads only. An extra path on the JSON-RPC listener; never runs on the main
// loop: whatever it reads of `ctx` (the thread context) must be safe to read from another thread.
// The request's body can be read piece by piece and the answer written piece by piece (see
// http_server.h).
class HttpHandler {
 public:
  virtual ~HttpHandler() = default;
  virtual void ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) = 0;
};

// Bounds and exposure of the JSON-RPC listener. The listener buffers each body whole before the
// main loop serves it, so its body limit is far below a streaming listener's.
inline constexpr const char* kRpcDefaultAddress = "127.0.0.1";
inline constexpr uint64_t kRpcDefaultMaxBodyBytes = uint64_t{16} << 20;  // 16 MiB
inline constexpr size_t kRpcDefaultMaxConnections = 32;
// Half the connections: one peer address alone cannot hold them all.
inline constexpr size_t kRpcDefaultMaxConnectionsPerPeer = 16;

struct RpcListenOptions {
  // The address listened on: loopback by default; "" is every local address.
  std::string address = kRpcDefaultAddress;
  // Bearer token every request must carry ("" for none), on "/rpc" and on every extra path.
  std::string token;
  HttpServerLimits limits = DefaultLimits();
  // Calls one batch may hold (see jsonrpc::MethodRepository::MaxBatchCalls).
  size_t max_batch_calls = jsonrpc::kDefaultMaxBatchCalls;

  static HttpServerLimits DefaultLimits() {
    HttpServerLimits l;
    l.max_body_bytes = kRpcDefaultMaxBodyBytes;
    l.max_connections = kRpcDefaultMaxConnections;
    l.max_connections_per_peer = kRpcDefaultMaxConnectionsPerPeer;
    // A scrape, a health check or vexa-ctl always gets in: connections that send nothing make
    // room for it, oldest first.
    l.evict_idle_at_cap = true;
    return l;
  }
};

// One entry of the method registry.
struct cRpcMethodRec {
  std::shared_ptr<jsonrpc::Handler> h;
  bool noApi = false;
};

// ---- Process-wide registries. Start-up only (before the thread context exists); the calls take
// a mutex, so packages may register from any thread. ----

// Adds a method. A name registered twice is fatal: "method %s already registered".
void RegisterCB(const std::string& name, std::shared_ptr<jsonrpc::Handler> handler, bool noApi);
// Adds an HTTP path served on the JSON-RPC listener. A path registered twice is fatal:
// "http path %s already registered".
void RegisterHttpCB(const std::string& path, std::shared_ptr<HttpHandler> handler);
// Copies of the registries.
std::map<std::string, cRpcMethodRec> RegisteredRpcMethods();
std::map<std::string, std::shared_ptr<HttpHandler>> RegisteredHttpPaths();

// Thread-safe in parts; the server object. Thread use per member:
// - main loop only: GetC (to wait on and receive from), HandleReqToChan, HandleReq,
//   RunRpcsNoApiValidate (or before the main loop starts), the setters (before the server starts);
// - any thread but the main loop: RunRpcChanNoApiValidate;
// - thread-safe: StartRxThread, Start, Stop, GetPort, GetListenAddr.
class CHttpJsonRPC2 {
 public:
  // Creates both channels (capacity 0), the logger "HttpJsonRpc2" and a method table holding every
  // registered method. An entry without name or handler is fatal ("failed registering method").
  explicit CHttpJsonRPC2(uint16_t port);
  ~CHttpJsonRPC2();  // Stop(5 s) if still listening.
  CHttpJsonRPC2(const CHttpJsonRPC2&) = delete;
  CHttpJsonRPC2& operator=(const CHttpJsonRPC2&) = delete;

  // The listener's address, token and bounds, and the batch cap. Before the server starts.
  void SetOptions(const RpcListenOptions& o);
  const RpcListenOptions& Options() const { return options_; }

  // Listens on the configured address and port and serves until Stop; never returns while the
  // server runs. Failing to listen is fatal ("Could not listen to JSON-RPC").
  void StartRxThread();
  // Listens on the configured address (or `host`; empty: every address) at the configured port
  // (0: any free port) and serves on the server's own threads; returns at once. The HTTP paths
  // registered so far are routed.
  Error Start();
  Error Start(const std::string& host);
  // Closes the listener and the connections (requests in progress get `limit` to finish). Requests
  // still waiting for the main loop when the time is up are released with 503, and both channels
  // are closed: the main loop must then stop waiting on GetC(). Returns true when nothing had to be
  // cut.
  bool Stop(std::chrono::milliseconds limit);

  // The request channel the main loop waits on.
  Chan<std::string>& GetC() { return chRx2Main_; }
  // Serves one body with the method table and hands the answer to the waiting HTTP thread.
  void HandleReqToChan(std::string body);
  // Serves one body and returns the answer, no channel involved.
  std::string HandleReq(std::string_view body);

  // Sends `bytes` through the main loop like an HTTP request, with the API handle blanked while it
  // runs, and decodes the one response. Never from the main loop itself (it would wait for ever).
  Result<jsonrpc::Response> RunRpcChanNoApiValidate(std::string bytes);
  // Runs each request of `bytes` on the calling thread with the API handle blanked; stops at the
  // first failing request.
  Result<std::vector<jsonrpc::Response>> RunRpcsNoApiValidate(std::string_view bytes);

  jsonrpc::MethodRepository& Mr() { return *mr_; }
  void SetMr(std::unique_ptr<jsonrpc::MethodRepository> mr);
  void SetCtx(void* ctx);
  void SetRpcRecorder(jsonrpc::RpcRecorder* rec) { mr_->SetRpcRecorder(rec); }
  void SetParams(bool verbose, bool capture) {
    mr_->Verbose = verbose;
    mr_->Capture = capture;
  }
  void Delete() {}

  uint16_t GetPort() const;  // the configured port until listening, then the bound one
  std::string GetListenAddr() const { return server_.ListenAddr(); }
  HttpServer& Server() { return server_; }

 private:
  void ServeRpc(HttpRequest& r, HttpResponseWriter& w);
  void CloseChans();

  Chan<std::string> chMain2Rx_{0};
  Chan<std::string> chRx2Main_{0};
  void* ctx_ = nullptr;
  Logger* logger_;
  std::unique_ptr<jsonrpc::MethodRepository> mr_;
  uint16_t serverPort_;
  RpcListenOptions options_;
  HttpServer server_;
};

}  // namespace emu
