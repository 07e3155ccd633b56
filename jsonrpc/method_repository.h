// The JSON-RPC method table of one server: serves one HTTP body (plain or compressed), dispatches
// each request to its Handler, enforces the API handle, and prints or records the traffic.
//
// API handle: until one is issued (SetAPI, done by api_sync_v2) it is empty, and ordinary methods
// accept parameters without "api_h" or with an empty one, but their parameters must still be a JSON
// object. Once issued, every ordinary method must carry "api_h" with that handle. Methods
// registered with noApi are exempt.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/mutex.h"
#include "jsonrpc/envelope.h"
#include "jsonrpc/error.h"
#include "jsonrpc/handler.h"

namespace emu {
class Logger;
}

namespace jsonrpc {

// One table entry.
struct Metadata {
  std::shared_ptr<jsonrpc::Handler> Handler;
  bool NoApi = false;
};

// One entry of the method listing: {"name", "handler", "params", "result"}; the schemas are never
// filled and are left out.
struct MethodReference {
  std::string Name;
  std::string Handler;  // the name of the handler's type
};

// The recording list of captured traffic: records {"rpc-req": <json>} and {"rpc-res": <json>}.
// Owned by the thread context.
using RpcRecorder = std::vector<nlohmann::json>;

// The result of TakeMethod.
struct TakenMethod {
  std::shared_ptr<Handler> handler;
  std::optional<Error> error;
  bool noApi = false;
};

// What ServeDebug answers; the caller writes it to its HTTP response.
struct DebugResponse {
  int status = 200;
  std::string contentType;  // "application/json" with a body, else empty
  std::string body;
};

// Main loop only, except SetAPI/GetAPI (thread-safe). Fill the table and set Verbose, Capture, the
// context and the recorder before serving starts.
class MethodRepository {
 public:
  MethodRepository();

  // The entry point for one HTTP body: a compressed envelope is unpacked, served and the answer
  // packed again; anything else is served as it is. A compressed body that inflates beyond the cap,
  // or whose zlib stream is truncated or fails its checksum, is answered, compressed, with a -32700
  // parse error, and nothing of it runs.
  std::string ServeBytesCompress(std::string_view body);
  // Parses one request or batch, invokes each request in order and encodes the answer.
  std::string ServeBytes(std::string_view body);
  // Runs one request (name and version checks, look-up, API handle, handler).
  Response InvokeMethod(const Request& r);
  // The look-up alone with the checks of InvokeMethod before the API handle.
  TakenMethod TakeMethod(const Request& r) const;

  // Adds an entry. An empty name or a null handler fails with
  // "jsonrpc: method name and function should not be empty". A name already present is replaced.
  emu::Error RegisterMethod(std::string name, std::shared_ptr<Handler> h, bool noApi);
  // A copy of the table.
  std::map<std::string, Metadata> Methods() const { return r_; }

  // Thread-safe. The API handle; "" until one is stored.
  void SetAPI(std::string api);
  std::string GetAPI() const;

  void SetCtx(void* ctx) { ctx_ = ctx; }
  void* Ctx() const { return ctx_; }
  // The recording list used by Capture; null disables recording.
  void SetRpcRecorder(RpcRecorder* rec) { rpcRec_ = rec; }
  // The logger of failures; by default the logger of the service "HttpJsonRpc2", looked up when
  // first needed.
  void SetLogger(emu::Logger* logger) { logger_ = logger; }

  // The method listing as a JSON array of MethodReference: 200 with "application/json", 404 with
  // no body when the table is empty, 500 when encoding fails.
  DebugResponse ServeDebug() const;

  // Print every request and response to standard output.
  bool Verbose = false;
  // Append every request and response to the recording list.
  bool Capture = false;
  // Calls one batch may hold (also inside a compressed envelope); a larger batch is answered with
  // one -32600 error and none of its calls runs.
  size_t MaxBatchCalls = kDefaultMaxBatchCalls;

 private:
  void PrintAndCapture(std::string_view bytes, bool request);
  emu::Logger& Log();

  std::map<std::string, Metadata> r_;
  RpcRecorder* rpcRec_ = nullptr;
  mutable emu::Mutex apiMu_;
  std::string api_ VEXA_GUARDED_BY(apiMu_);
  void* ctx_ = nullptr;
  emu::Logger* logger_ = nullptr;
};

}  // namespace jsonrpc
