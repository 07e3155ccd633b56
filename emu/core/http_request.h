// The request side of the HTTP server: the bounds of a listener, one incoming request, and the
// reader that frames requests off a byte stream — the head (request line and fields, checked
// strictly), then the body (Content-Length or chunked) piece by piece.
//
// The reader knows nothing of sockets: a connection of the server reads through it, and
// `FrameHttpRequests` drives the very same code over a buffer, which is how the fuzz target and
// the framing tests feed it bytes.
//
// What a head may not carry (answered 400 and the connection closed): a NUL or another control
// byte anywhere in it; a Content-Length that is not plain decimal digits (no sign, no list, no
// trailing bytes, no value beyond 2^64-1); Content-Length together with Transfer-Encoding; a
// Transfer-Encoding other than "chunked" (501 when chunked is the last of several codings); a
// version other than HTTP/1.0 and HTTP/1.1. Chunk sizes are hexadecimal digits only and may not
// overflow. A head larger than `max_head_bytes` is answered 431, a body announced or grown beyond
// `max_body_bytes` 413.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/ascii.h"
#include "emu/util/error.h"

namespace emu {

// Default bounds of a listener. A listener that buffers bodies (the JSON-RPC one) sets a much
// smaller body limit of its own; these are the bounds of listeners that stream.
inline constexpr size_t kHttpDefaultMaxHeadBytes = 64 * 1024;
inline constexpr uint64_t kHttpDefaultMaxBodyBytes = uint64_t{1} << 30;  // 1 GiB
inline constexpr size_t kHttpDefaultMaxConnections = 256;
inline constexpr std::chrono::milliseconds kHttpDefaultHeadTimeout{10'000};
inline constexpr std::chrono::milliseconds kHttpDefaultIdleTimeout{60'000};
inline constexpr std::chrono::milliseconds kHttpDefaultIoTimeout{60'000};

// The bounds of one listener.
struct HttpServerLimits {
  // The request line and fields together.
  size_t max_head_bytes = kHttpDefaultMaxHeadBytes;
  // One request's body, announced (Content-Length) or received (chunked).
  uint64_t max_body_bytes = kHttpDefaultMaxBodyBytes;
  // Connections served at once; one more is closed as soon as it is accepted.
  size_t max_connections = kHttpDefaultMaxConnections;
  // From the connection's start, or from the first byte of a later request, until its head is
  // complete.
  std::chrono::milliseconds head_timeout = kHttpDefaultHeadTimeout;
  // How long a kept-alive connection may wait for the first byte of its next request.
  std::chrono::milliseconds idle_timeout = kHttpDefaultIdleTimeout;
  // How long one read of the body or one write of the answer may make no progress.
  std::chrono::milliseconds io_timeout = kHttpDefaultIoTimeout;
  // Connections of one peer address at once; 0: no bound of its own.
  size_t max_connections_per_peer = 0;
  // At a cap (max_connections, or the peer's), the oldest connection that is waiting for (or
  // still reading) a request head is closed to make room, rather than the new one: of the same
  // peer at the peer's cap, of the peer holding the most such connections at the listener's.
  // Connections that never send a byte cannot then keep other clients out. Off: the new one is
  // closed.
  bool evict_idle_at_cap = false;
};

struct HttpHeader {
  std::string name;
  std::string value;
};

// Connection thread only. Where a request's body comes from; implemented by the reader.
class HttpBodySource {
 public:
  virtual ~HttpBodySource() = default;
  // Reads up to `n` bytes of the body into `buf`; 0 at the end of the body.
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
  virtual bool Done() const = 0;
  // The body went beyond the listener's body limit (reads then fail).
  virtual bool TooLarge() const { return false; }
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
  // sent a malformed or oversized body; the connection is then closed after the handler returns.
  Result<size_t> ReadBody(char* buf, size_t n);
  // Appends the rest of the body to `out`. Fails with "http: request body too large" past
  // `limit` bytes (the rest of the body is then left unread). Memory grows with what arrives,
  // never with what the client announced.
  Error ReadAll(std::string* out, uint64_t limit = UINT64_MAX);
  bool BodyDone() const { return body_ == nullptr || body_->Done(); }
  // The body went beyond the listener's body limit: the answer due is 413.
  bool BodyTooLarge() const { return body_ != nullptr && body_->TooLarge(); }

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

// Connection thread only. Where request bytes come from.
class HttpByteSource {
 public:
  virtual ~HttpByteSource() = default;
  // Reads between 1 and `n` bytes into `buf`; 0 when the peer has closed. An error ends the
  // connection without an answer (a timeout, a reset).
  virtual Result<size_t> Read(char* buf, size_t n) = 0;
};

// What reading a head gave.
struct HttpHeadResult {
  enum Kind {
    kRequest,  // a head was read and checked
    kEnd,      // the stream ended (or failed) before the first byte of a head
    kBad,      // an answer `status` is due, then the connection closes
    kBroken,   // the stream ended or failed inside the head: no answer
  };
  Kind kind = kEnd;
  int status = 0;     // kBad: 400, 413, 431 or 501
  std::string cause;  // kBad, kBroken: what was wrong, for logs and tests
};

// Connection thread only. Reads the requests of one connection in turn: `ReadHead`, then the body
// through `Read` (the request's `HttpBodySource`), then `ReadHead` again for the next one.
class HttpRequestReader : public HttpBodySource {
 public:
  HttpRequestReader(HttpByteSource& src, const HttpServerLimits& limits);
  ~HttpRequestReader() override;
  HttpRequestReader(const HttpRequestReader&) = delete;
  HttpRequestReader& operator=(const HttpRequestReader&) = delete;

  // Reads and checks the next head and fills the head members of `req` (method through
  // keep_alive). Any body of the previous request must have been read to its end.
  HttpHeadResult ReadHead(HttpRequest* req);

  // The body of the request whose head was read last.
  Result<size_t> Read(char* buf, size_t n) override;
  bool Done() const override;
  // The body broke off, was malformed or went beyond the limit.
  bool Failed() const { return failed_; }
  // The body went beyond `max_body_bytes`.
  bool TooLarge() const override { return too_large_; }
  // Bytes after the last head or body piece have already been read from the source.
  bool HasBuffered() const;
  // Called once before the first body byte is read (to send "100 Continue"); false fails the read.
  void BeforeFirstBodyRead(std::function<bool()> f) { before_read_ = std::move(f); }

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  std::function<bool()> before_read_;
  bool failed_ = false;
  bool too_large_ = false;
};

// One request framed by `FrameHttpRequests`.
struct HttpFramedRequest {
  HttpRequest head;  // the head members only
  std::string body;
};

// What `FrameHttpRequests` found.
struct HttpFraming {
  std::vector<HttpFramedRequest> requests;  // the complete requests, in order
  int status = 0;     // the error answer the server would send (400, 413, 431, 501), or 0
  std::string cause;  // what ended framing early ("" when the input ended between requests)
};

// Frames the requests in `bytes` one after another, exactly as a connection of the server reads
// them, each body read whole (within `limits.max_body_bytes`). Stops at the first request that
// is refused or incomplete. Thread-safe (no shared state).
HttpFraming FrameHttpRequests(std::string_view bytes, const HttpServerLimits& limits);

// The reason phrase of a status ("Not Found"); "" for an unknown one. Thread-safe.
std::string_view HttpReasonPhrase(int status);

// The checks of a parsed head beyond its syntax (control bytes, Content-Length, Transfer-Encoding;
// see the file comment): 0 when the head is acceptable, else the status of the answer due, with
// `cause` saying why. Thread-safe.
int CheckHttpRequestHead(const HttpRequest& req, std::string* cause);

// True when `value` is plain decimal digits whose number fits 64 bits. Thread-safe.
bool ParseHttpDecimal(std::string_view value, uint64_t* out);

}  // namespace emu
