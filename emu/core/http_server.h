// The one HTTP/1.1 server of the service: the JSON-RPC listener, its extra paths (metrics, "/ping",
// "/helloworld") and the devices' reverse proxy all run on it.
//
// Model: synchronous, one std::jthread per connection, owned by the server. Paths are matched
// exactly; a request for any other path goes to the default handler (404 unless one is set).
// Connections are kept alive between requests. Handlers stream: a handler reads the request body
// piece by piece through `HttpRequest::ReadBody` and writes the answer head once, then any number
// of body pieces through `HttpResponseWriter`; nothing is buffered by the server beyond one read
// buffer. `ReadAll` is there for handlers that want the body whole.
//
// The network side is not trusted: malformed requests get 400 (oversized heads 431) and the
// connection is closed; a client that goes away mid-request only ends its own thread; bodies have
// no size limit of their own (handlers that buffer choose their limit).
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "emu/util/error.h"

namespace emu {

struct HttpHeader {
  std::string name;
  std::string value;
};

// Connection thread only. Where a request's body comes from; implemented by the connection.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Reads up to `n` bytes of the body into `buf`; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual bool Done() const = 0;
};

// Connection thread only (the handler runs there). One incoming request: its head, and its body
// to be read.
class HttpRequest {
 public:
  std::string method;                      // as sent, e.g. "POST"
  std::string target;                      // as sent, e.g. "/rpc?x=1"
  std::string path;                        // the target up to "?"
  std::string query;                       // after "?", without it
  int version = 11;                        // 10 or 11
  std::vector<HttpHeader> headers;         // in the order received
  std::optional<uint64_t> content_length;  // absent for chunked or bodiless requests
  bool chunked = false;
  bool keep_alive = true;
  std::string remote_ip;  // the peer's address text ("127.0.0.1", "::1")
  uint16_t remote_port = 0;
  // The connection's socket, for a handler that waits on something else (an upstream) to notice
  // the client hanging up: poll it, never read, write or close it. -1 when there is none.
  int peer_fd = -1;

  // Value of the first header of that name (case-insensitive), empty if none.
  std::string Header(std::string_view name) const;
  bool HasHeader(std::string_view name) const;

  // Reads up to `n` body bytes; 0 at the end of the body. An error means the client went away or
  // sent a malformed body; the connection is then closed after the handler returns.
  Result<size_t> ReadBody(char* buf, size_t n);
  // Appends the rest of the body to `out`. Fails with "http: request body too large" past
  // `limit` bytes (the rest of the body is then left unread).
  Error ReadAll(std::string* out, uint64_t limit = UINT64_MAX);
  bool BodyDone() const { return body_ == nullptr || body_->Done(); }

  // Set when the server is stopping; handlers that wait for something else should watch it.
  std::stop_token StopToken() const { return stop_; }
  // True once the client has closed its side of the connection (or the connection is gone), so
  // that an answer can no longer reach it. Looks at the socket without reading from it; meant for
  // handlers that hold their answer back, after the body was read.
  bool PeerClosed() const;

  // For the server and for tests of handlers.
  void SetBody(HttpBodySource* body) { body_ = body; }
  void SetStopToken(std::stop_token t) { stop_ = std::move(t); }
  void SetPeerFd(int fd) { peer_fd_ = fd; }

 private:
  HttpBodySource* body_ = nullptr;
  std::stop_token stop_;
  int peer_fd_ = -1;  // the connection's socket, -1 in tests of handlers
};

// The head of an answer. With `content_length` absent the body is sent chunked (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0).
struct HttpResponseHead {
  int status = 200;
  std::vector<HttpHeader>
      headers;  // "Content-Length", "Transfer-Encoding" and "Connection" are the server's
  std::optional<uint64_t> content_length;
};

// Connection thread only. Writes one answer.
class HttpResponseWriter {
 public:
  virtual ~HttpResponseWriter() = default;
  // Sends the head. At most once; a second call fails.
  virtual Error WriteHead(const HttpResponseHead& head) = 0;
  // Sends a piece of the body; before any head, sends a 200 head without length first.
  virtual Error Write(std::string_view data) = 0;
  // Ends the body (the last chunk of a chunked body). Called by the server after the handler
  // when the handler did not.
  virtual Error Finish() = 0;
  // Ends the answer as broken after its head was sent: no end of body is written and the
  // connection is closed, so that the client sees a cut answer, never a complete one.
  virtual void Abort() = 0;
  virtual bool HeadWritten() const = 0;

  // The whole answer in one go: head with the exact length, then the body.
  Error Respond(int status, std::string_view body, std::string_view content_type = {});
};

using HttpHandlerFunc = std::function<void(HttpRequest&, HttpResponseWriter&)>;

// Thread-safe: Handle/SetDefault before Start; Start, Stop, Port, ListenAddr from any thread.
class HttpServer {
 public:
  HttpServer();
  ~HttpServer();  // Stop(5 s) if still running.
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  // Routes an exact path (the target without its query). Fails on a path already routed or after
  // Start.
  Error Handle(const std::string& path, HttpHandlerFunc handler);
  // The handler of every path not routed (default: 404 "404 page not found").
  void SetDefault(HttpHandlerFunc handler);

  // Binds `host`:`port` and starts accepting on a thread of the server. An empty host (or "::")
  // is every local address, IPv6 and IPv4; port 0 picks a free port (see Port()).
  Error Start(const std::string& host, uint16_t port);
  // Blocks until Stop has finished (or returns at once when not started).
  void Wait();

  // Stops: closes the listener and the idle connections at once, lets requests in progress end
  // until `limit`, then shuts the remaining connections down and signals their stop tokens, and
  // joins every thread. Returns true when no connection had to be cut. Idempotent.
  bool Stop(std::chrono::milliseconds limit);

  uint16_t Port() const { return port_.load(std::memory_order_acquire); }
  // "host:port" of the bound socket, IPv6 in brackets ("[::]:4510").
  std::string ListenAddr() const;
  bool Running() const { return running_.load(std::memory_order_acquire); }

  // Statistics (relaxed counters).
  uint64_t ConnectionsAccepted() const { return accepted_.load(std::memory_order_relaxed); }
  uint64_t RequestsServed() const { return requests_.load(std::memory_order_relaxed); }
  uint64_t BadRequests() const { return bad_requests_.load(std::memory_order_relaxed); }
  size_t OpenConnections() const;

  struct Conn;  // one accepted connection (http_server.cc)

 private:
  void AcceptLoop(std::stop_token st);
  void ServeConn(std::stop_token st, Conn* c);
  void ReapLocked();
  const HttpHandlerFunc* Route(const std::string& path) const;

  std::map<std::string, HttpHandlerFunc> routes_;
  HttpHandlerFunc default_;
  int listen_fd_ = -1;
  int wake_fd_ = -1;  // eventfd that wakes the accept loop
  std::atomic<uint16_t> port_{0};
  std::string listen_addr_;
  std::atomic<bool> running_{false};
  std::atomic<bool> started_{false};
  std::atomic<bool> stopping_{false};

  mutable std::mutex mu_;  // conns_, stopped_ and the fds of the connections
  std::list<std::unique_ptr<Conn>> conns_;
  bool stopped_ = false;
  std::condition_variable conn_done_cv_;  // a connection thread ended
  std::condition_variable stopped_cv_;
  std::mutex stop_mu_;  // one Stop at a time
  std::jthread acceptor_;

  std::atomic<uint64_t> accepted_{0}, requests_{0}, bad_requests_{0};
};

}  // namespace emu
