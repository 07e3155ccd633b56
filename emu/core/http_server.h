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
// The network side is not trusted, and every listener has bounds (`HttpServerLimits`, set before
// Start): malformed heads get 400 (oversized ones 431), bodies beyond the body limit 413, and the
// connection is closed; a head must be complete within the head deadline and a kept-alive
// connection that stays idle beyond the idle timeout is closed; a read of the body or a write of
// the answer that makes no progress within the i/o timeout ends the connection; connections beyond
// the connection cap are closed as soon as they are accepted. Each of these is counted, and logged
// (at most once per kind every 10 s) when a logger is set. With a bearer token set, every request
// must carry "Authorization: Bearer <token>" or is answered 401 before any handler runs. A client
// that goes away mid-request only ends its own thread.
#pragma once

#include <sys/socket.h>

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

#include "emu/core/http_request.h"
#include "emu/util/error.h"

namespace emu {

class Logger;

// The head of an answer. With `content_length` absent the body is sent chunked (HTTP/1.1) or
// delimited by closing the connection (HTTP/1.0).
struct HttpResponseHead {
  int status = 200;
  std::vector<HttpHeader>
      headers;  // "Content-Length", "Transfer-Encoding" and "Connection" are the server's
  std::optional<uint64_t> content_length;
};

// How an answer's body goes once its head is written.
struct HttpAnswerFraming {
  bool chunked = false;       // pieces as chunks, ended by "0\r\n\r\n"
  bool length_known = false;  // exactly `remaining` body bytes are due
  uint64_t remaining = 0;
  bool close_after = false;  // the connection ends after this answer
};

// A bound, listening, non-blocking socket.
struct HttpListenSocket {
  int fd = -1;
  uint16_t port = 0;
  bool ipv6 = false;
  std::string addr;  // "host:port", IPv6 in brackets ("[::]:4510")
};
// Thread-safe. Binds `host`:`port` as HttpServer::Start does (empty host: every address, IPv6 and
// IPv4; port 0: a free one) and listens; the error reads "listen tcp host:port: bind: ...".
Result<HttpListenSocket> HttpListen(const std::string& host, uint16_t port);
// Thread-safe. The text of an accepted peer's address ("10.0.0.5", an IPv4 peer on a dual-stack
// socket without its ::ffff: prefix) and its port.
std::string HttpPeerText(const sockaddr_storage& ss, uint16_t* port);

// Thread-safe. True for statuses whose answers carry no body (1xx, 204, 304).
bool HttpBodylessStatus(int status);
// Thread-safe. The head text of `h` as the server writes it: the status line, the handler's
// headers (without the framing ones and any that would break the head), a Date unless `h` has
// one, the framing, and "Connection: close" when the connection ends after the answer (the client
// did not keep it alive, the body ends with the connection, or the server is `stopping`).
std::string FormatHttpAnswerHead(const HttpResponseHead& h, bool keep_alive, bool http10,
                                 bool stopping, HttpAnswerFraming* framing);
// Thread-safe. The whole text of one of the server's own answers to a refused request ("400 Bad
// Request" as its body); the connection ends after it.
std::string FormatHttpErrorAnswer(int status, std::string_view extra_headers = {});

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
  // The listener's bounds. Before Start.
  void SetLimits(const HttpServerLimits& limits) { limits_ = limits; }
  const HttpServerLimits& Limits() const { return limits_; }
  // Requires "Authorization: Bearer <token>" on every request (empty: no check). Before Start.
  void SetBearerToken(std::string token) { token_ = std::move(token); }
  // Where refusals past a bound are logged (none by default). Before Start.
  void SetLogger(Logger* logger) { logger_ = logger; }
  // Called on the connection's thread each time the server itself refuses a request for its
  // framing or size (400, 413, 431, 501), so that the listener's owner can count it too. Before
  // Start.
  void SetOnRefused(std::function<void(int status)> f) { on_refused_ = std::move(f); }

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
  // Connections closed at once because the connection cap was reached.
  uint64_t ConnectionsRejected() const { return rejected_.load(std::memory_order_relaxed); }
  // Connections waiting for their head closed to make room for a new one (evict_idle_at_cap).
  uint64_t ConnectionsEvicted() const { return evicted_.load(std::memory_order_relaxed); }
  // Connections closed because a head was not complete in time.
  uint64_t HeadTimeouts() const { return head_timeouts_.load(std::memory_order_relaxed); }
  // Kept-alive connections closed after waiting idle for the idle timeout.
  uint64_t IdleTimeouts() const { return idle_timeouts_.load(std::memory_order_relaxed); }
  // Requests refused with 413.
  uint64_t BodiesTooLarge() const { return too_large_.load(std::memory_order_relaxed); }
  // Requests refused with 401.
  uint64_t Unauthorized() const { return unauthorized_.load(std::memory_order_relaxed); }
  size_t OpenConnections() const;

  struct Conn;  // one accepted connection (http_server.cc)

 private:
  void AcceptLoop(std::stop_token st);
  void ServeConn(std::stop_token st, Conn* c);
  void ReapLocked();
  // Closes the oldest connection waiting for its request head, of `peer` when given, else of the
  // peer with the most such connections; false when there is none. Call with mu_ held.
  bool EvictOldestIdleLocked(const std::string* peer);
  // True when the peer of `fd` has closed or reset the connection.
  static bool PeerGone(int fd);
  const HttpHandlerFunc* Route(const std::string& path) const;
  bool Authorized(const HttpRequest& r) const;
  // Logs a refusal of `kind` unless one of that kind was logged in the last 10 s.
  void NoteRefusal(int kind, std::string_view msg, uint64_t total, const std::string& remote,
                   uint64_t value = 0);

  std::map<std::string, HttpHandlerFunc> routes_;
  HttpHandlerFunc default_;
  HttpServerLimits limits_;
  std::string token_;
  Logger* logger_ = nullptr;
  std::function<void(int)> on_refused_;
  std::atomic<int64_t> last_note_[6] = {};  // steady-clock seconds of the last line per kind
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
  std::atomic<uint64_t> evicted_{0};
  std::atomic<uint64_t> rejected_{0}, head_timeouts_{0}, idle_timeouts_{0}, too_large_{0},
      unauthorized_{0};
};

}  // namespace emu
