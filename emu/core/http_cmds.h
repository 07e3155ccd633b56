// The small HTTP commands of the JSON-RPC listener: "/helloworld" and "/ping". Both accept every
// HTTP method and run on the HTTP server's threads.
//
// "/ping" decodes one JSON value {"ping": <integer>} from the body and answers
//   {"timestamp":"2026-12-15 12:56:49.123456789 +0000 UTC","pong":7,"ticks":1234}
// followed by a newline: the local wall-clock time, the value received and the thread context's
// tick count (one atomic load, safe from an HTTP thread). A body that is not such a value (also an
// empty body) gets 400 with the decoder's message.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

#include "emu/core/rpc_server.h"

namespace emu {

// Body of "/ping".
struct ApiHttpPingParams {
  int64_t Ping = 0;  // "ping"

  template <class V>
  void JsonFields(V& v) {
    v("ping", Ping);
  }
};

// Answer of "/ping", keys in this order.
struct ApiHttpPingResult {
  std::string Timestamp;  // "timestamp"
  int64_t Pong = 0;       // "pong"
  uint64_t Ticks = 0;     // "ticks"

  template <class V>
  void JsonFields(V& v) {
    v("timestamp", Timestamp);
    v("pong", Pong);
    v("ticks", Ticks);
  }
};

// Largest "/ping" body read (a larger one gets 400).
inline constexpr uint64_t kMaxPingBody = 1 << 20;

// Stateless. Answers 200 "Hello World!".
class ApiHelloWorldHandler : public HttpHandler {
 public:
  void ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) override;
};

// Stateless. `ctx` is the thread context (or null: ticks 0).
class ApiHttpPingHandler : public HttpHandler {
 public:
  void ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) override;
};

// Local time as "2006-01-02 15:04:05.999999999 -0700 MST" (fraction without trailing zeros, left
// out when zero). Thread-safe.
std::string PingTimeText(std::chrono::system_clock::time_point t);

// Start-up: registers "/helloworld" and "/ping" with RegisterHttpCB. Calls after the first do
// nothing.
void RegisterHttpCmds();

}  // namespace emu
