// The HTTP server: accept loop and connections on raw non-blocking sockets, every wait bounded by
// poll; requests framed by HttpRequestReader (http_request.cc); answers written by hand (head text
// plus optional chunk framing).
#include "emu/core/http_server.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>
#include <map>

#include "emu/log/logger.h"
#include "emu/util/ip_address.h"

namespace emu {

namespace {

using Clock = std::chrono::steady_clock;

// A handler that leaves this much of a body unread or more costs the connection its keep-alive.
constexpr size_t kDrainLimit = 256 * 1024;
// After an error answer the connection stops sending, then reads and drops what the client still
// sends, up to these bounds, so that the client sees the answer rather than a reset.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{500};
// Refusals of one kind are logged at most this often.
constexpr int64_t kNoteEverySec = 10;
enum NoteKind {
  kNoteCap = 0,
  kNoteHeadTimeout,
  kNoteTooLarge,
  kNoteUnauthorized,
  kNoteBad,
  kNoteEvicted
};

// An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; its text is the plain IPv4 one.
std::string SockAddrText(const sockaddr_storage& ss, uint16_t* port) {
  *port = ss.ss_family == AF_INET6 ? ntohs(reinterpret_cast<const sockaddr_in6*>(&ss)->sin6_port)
                                   : ntohs(reinterpret_cast<const sockaddr_in*>(&ss)->sin_port);
  const auto ip = IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), sizeof ss);
  return ip ? ip->ToString(IpTextStyle::kCLibrary) : "";
}

std::string HttpDate() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

// Milliseconds left until `deadline` for poll, rounded up; 0 once it has passed.
int PollMs(Clock::time_point deadline) {
  auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (left <= 0) return 0;
  return static_cast<int>(std::min<int64_t>(left, std::numeric_limits<int>::max()));
}

// Connection thread only. The connection's socket (non-blocking): reads with a deadline or a
// per-read inactivity limit, writes with the inactivity limit.
class ConnIo : public HttpByteSource {
 public:
  ConnIo(int fd, std::chrono::milliseconds io_timeout) : fd_(fd), io_timeout_(io_timeout) {}

  // Reads give up at `deadline` (the head's) rather than after the inactivity limit.
  void SetDeadline(Clock::time_point deadline) { deadline_ = deadline; }
  void ClearDeadline() { deadline_.reset(); }
  bool TimedOut() const { return timed_out_; }

  Result<size_t> Read(char* buf, size_t n) override {
    for (;;) {
      ssize_t k = ::recv(fd_, buf, n, 0);
      if (k >= 0) return static_cast<size_t>(k);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) return Error(std::strerror(errno));
      if (auto e = WaitFor(POLLIN, deadline_ ? *deadline_ : Clock::now() + io_timeout_); !e.ok())
        return e;
    }
  }

  // Waits up to `limit` for the first byte of a next request; false on timeout or failure (the
  // read that follows sees a closed peer as the end).
  bool WaitReadable(std::chrono::milliseconds limit) {
    return WaitFor(POLLIN, Clock::now() + limit).ok();
  }

  // Sends all of `parts`; fails when the peer is gone or takes nothing within the limit.
  bool Send(std::initializer_list<std::string_view> parts) {
    iovec iov[4];
    size_t cnt = 0;
    for (auto p : parts) {
      if (!p.empty() && cnt < std::size(iov)) iov[cnt++] = {const_cast<char*>(p.data()), p.size()};
    }
    size_t first = 0;
    while (first < cnt) {
      msghdr m{};
      m.msg_iov = iov + first;
      m.msg_iovlen = cnt - first;
      ssize_t k = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (k < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN && errno != EWOULDBLOCK) return false;
        if (!WaitFor(POLLOUT, Clock::now() + io_timeout_).ok()) return false;
        continue;
      }
      auto left = static_cast<size_t>(k);
      while (first < cnt && left >= iov[first].iov_len) left -= iov[first++].iov_len;
      if (first < cnt) {
        iov[first].iov_base = static_cast<char*>(iov[first].iov_base) + left;
        iov[first].iov_len -= left;
      }
    }
    return true;
  }

  // Stops sending, drops what the client still sends (within bounds) and lets the caller close.
  void Linger() {
    ::shutdown(fd_, SHUT_WR);
    auto end = Clock::now() + kLingerTime;
    char scratch[16 * 1024];
    size_t dropped = 0;
    while (dropped < kLingerBytes) {
      pollfd pf{fd_, POLLIN, 0};
      if (::poll(&pf, 1, PollMs(end)) <= 0) break;
      ssize_t k = ::recv(fd_, scratch, sizeof scratch, 0);
      if (k <= 0 && !(k < 0 && (errno == EINTR || errno == EAGAIN))) break;
      if (k > 0) dropped += static_cast<size_t>(k);
    }
  }

 private:
  Error WaitFor(short events, Clock::time_point deadline) {
    for (;;) {
      pollfd pf{fd_, events, 0};
      int r = ::poll(&pf, 1, PollMs(deadline));
      if (r > 0) return {};
      if (r < 0 && errno == EINTR) continue;
      if (r < 0) return Error(std::strerror(errno));
      timed_out_ = true;
      return Error("i/o timeout");
    }
  }

  int fd_;
  std::chrono::milliseconds io_timeout_;
  std::optional<Clock::time_point> deadline_;
  bool timed_out_ = false;
};

class ConnWriter : public HttpResponseWriter {
 public:
  ConnWriter(ConnIo& io, bool head_only, bool keep_alive, bool http10,
             const std::atomic<bool>& stopping)
      : io_(io),
        head_only_(head_only),
        keep_alive_(keep_alive),
        http10_(http10),
        stopping_(stopping) {}

  Error WriteHead(const HttpResponseHead& h) override {
    if (head_written_) return Error("http: answer head written twice");
    head_written_ = true;
    status_ = h.status;
    HttpAnswerFraming f;
    std::string s = FormatHttpAnswerHead(h, keep_alive_, http10_, stopping_.load(), &f);
    chunked_ = f.chunked;
    length_known_ = f.length_known;
    remaining_ = f.remaining;
    close_after_ = f.close_after;
    if (!io_.Send({s})) return Fail("http: writing the answer head failed");
    return {};
  }

  Error Write(std::string_view data) override {
    if (!head_written_) {
      if (auto e = WriteHead(HttpResponseHead{}); !e.ok()) return e;
    }
    if (failed_) return Error("http: connection failed");
    if (finished_) return Error("http: body written after its end");
    if (data.empty()) return {};
    if (length_known_) {
      if (data.size() > remaining_) {
        close_after_ = true;
        return Error("http: wrote more than the declared Content-Length");
      }
      remaining_ -= data.size();
    }
    if (head_only_ || HttpBodylessStatus(status_)) return {};
    if (chunked_) {
      std::string pre = fmt::format("{:x}\r\n", data.size());
      if (!io_.Send({pre, data, "\r\n"})) return Fail("http: writing the answer body failed");
      return {};
    }
    if (!io_.Send({data})) return Fail("http: writing the answer body failed");
    return {};
  }

  Error Finish() override {
    if (!head_written_) {
      HttpResponseHead h;
      h.content_length = 0;
      if (auto e = WriteHead(h); !e.ok()) return e;
    }
    if (finished_ || failed_) return {};
    finished_ = true;
    if (chunked_ && !head_only_) {
      if (!io_.Send({"0\r\n\r\n"})) return Fail("http: writing the answer end failed");
    }
    if (length_known_ && remaining_ > 0) {
      // The handler promised more than it wrote: the client cannot find the next answer.
      close_after_ = true;
      return Error("http: answer shorter than its Content-Length");
    }
    return {};
  }

  void Abort() override {
    failed_ = true;
    close_after_ = true;
  }
  bool HeadWritten() const override { return head_written_; }
  bool CloseAfter() const { return close_after_ || failed_; }

 private:
  Error Fail(const char* msg) {
    failed_ = true;
    return Error(msg);
  }

  ConnIo& io_;
  const bool head_only_, keep_alive_, http10_;
  const std::atomic<bool>&
      stopping_;  // the server's: a stopping server ends each connection after its answer
  bool head_written_ = false, finished_ = false, failed_ = false;
  bool chunked_ = false, length_known_ = false, close_after_ = false;
  int status_ = 200;
  uint64_t remaining_ = 0;
};

// The server's own answers (errors, 401): the whole answer, then the connection ends.
void WriteError(ConnIo& io, int status, std::string_view extra_headers = {}) {
  if (io.Send({FormatHttpErrorAnswer(status, extra_headers)})) io.Linger();
}

}  // namespace

// ---- Answer texts --------------------------------------------------------------------------

bool HttpBodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

std::string FormatHttpAnswerHead(const HttpResponseHead& h, bool keep_alive, bool http10,
                                 bool stopping, HttpAnswerFraming* f) {
  *f = {};
  std::string s = fmt::format("HTTP/1.1 {} {}\r\n", h.status, HttpReasonPhrase(h.status));
  // A handler that relays another server's answer passes its Date on; only an answer without one
  // gets the server's own, so an answer never carries two.
  bool has_date = false;
  for (const auto& hd : h.headers) {
    if (EqualFold(hd.name, "Content-Length") || EqualFold(hd.name, "Transfer-Encoding") ||
        EqualFold(hd.name, "Connection"))
      continue;
    // Header names and values with line breaks would let a value forge more headers; a NUL
    // byte never reaches the wire either.
    if (hd.name.find_first_of(std::string_view("\r\n:\0", 4)) != std::string::npos ||
        hd.value.find_first_of(std::string_view("\r\n\0", 3)) != std::string::npos)
      continue;
    has_date = has_date || EqualFold(hd.name, "Date");
    s += hd.name;
    s += ": ";
    s += hd.value;
    s += "\r\n";
  }
  if (!has_date) s += "Date: " + HttpDate() + "\r\n";
  if (HttpBodylessStatus(h.status)) {
    f->remaining = 0;
    f->length_known = true;
  } else if (h.content_length) {
    s += fmt::format("Content-Length: {}\r\n", *h.content_length);
    f->remaining = *h.content_length;
    f->length_known = true;
  } else if (!http10) {
    s += "Transfer-Encoding: chunked\r\n";
    f->chunked = true;
  } else {
    f->close_after = true;  // the body ends where the connection does
  }
  if (!keep_alive || f->close_after || stopping) {
    s += "Connection: close\r\n";
    f->close_after = true;
  }
  s += "\r\n";
  return s;
}

std::string FormatHttpErrorAnswer(int status, std::string_view extra_headers) {
  std::string_view text = HttpReasonPhrase(status);
  std::string body = fmt::format("{} {}", status, text);
  return fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\n{}Content-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      status, text, extra_headers, body.size(), body);
}

// ---- HttpResponseWriter --------------------------------------------------------------------

Error HttpResponseWriter::Respond(int status, std::string_view body,
                                  std::string_view content_type) {
  HttpResponseHead h;
  h.status = status;
  h.content_length = body.size();
  if (!content_type.empty()) h.headers.push_back({"Content-Type", std::string(content_type)});
  if (auto e = WriteHead(h); !e.ok()) return e;
  if (auto e = Write(body); !e.ok()) return e;
  return Finish();
}

// ---- HttpServer ------------------------------------------------------------------------------

struct HttpServer::Conn {
  int fd = -1;  // -1 once closed; guarded by the server's mu_
  std::string remote_ip;
  uint16_t remote_port = 0;
  std::atomic<bool> idle{true};
  std::atomic<bool> finished{false};
  bool evicted = false;  // closed to make room; its thread is ending (guarded by mu_)
  std::jthread th;
};

HttpServer::HttpServer() {
  default_ = [](HttpRequest&, HttpResponseWriter& w) {
    (void)w.Respond(404, "404 page not found\n", "text/plain; charset=utf-8");
  };
}

HttpServer::~HttpServer() {
  Stop(std::chrono::seconds(5));
  if (wake_fd_ >= 0) ::close(wake_fd_);
}

Error HttpServer::Handle(const std::string& path, HttpHandlerFunc handler) {
  if (started_.load()) return Error("http: paths are fixed once the server started");
  if (!handler) return Error("http: no handler for path " + path);
  if (routes_.count(path)) return Error(fmt::format("http path {} already registered", path));
  routes_.emplace(path, std::move(handler));
  return {};
}

void HttpServer::SetDefault(HttpHandlerFunc handler) {
  if (handler) default_ = std::move(handler);
}

const HttpHandlerFunc* HttpServer::Route(const std::string& path) const {
  auto it = routes_.find(path);
  return it == routes_.end() ? &default_ : &it->second;
}

std::string HttpServer::ListenAddr() const {
  std::lock_guard lk(mu_);
  return listen_addr_;
}

size_t HttpServer::OpenConnections() const {
  std::lock_guard lk(mu_);
  return static_cast<size_t>(std::count_if(conns_.begin(), conns_.end(),
                                           [](const auto& c) { return !c->finished.load(); }));
}

Result<HttpListenSocket> HttpListen(const std::string& host_in, uint16_t port) {
  std::string host = host_in;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);

  sockaddr_storage ss{};
  socklen_t sl = 0;
  bool dual = false;
  if (host.empty() || host == "::") {
    auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
    a->sin6_family = AF_INET6;
    a->sin6_addr = in6addr_any;
    a->sin6_port = htons(port);
    sl = sizeof(sockaddr_in6);
    dual = host.empty();
  } else {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_PASSIVE;
    addrinfo* res = nullptr;
    int rc = getaddrinfo(host.c_str(), nullptr, &hints, &res);
    if (rc != 0 || res == nullptr) {
      return Error(fmt::format("listen tcp {}:{}: {}", host, port, gai_strerror(rc)));
    }
    std::memcpy(&ss, res->ai_addr, res->ai_addrlen);
    sl = res->ai_addrlen;
    freeaddrinfo(res);
    if (ss.ss_family == AF_INET6)
      reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port = htons(port);
    else
      reinterpret_cast<sockaddr_in*>(&ss)->sin_port = htons(port);
  }

  int fd = ::socket(ss.ss_family, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0 && dual) {  // no IPv6 on this host: every IPv4 address instead
    ss = {};
    auto* a = reinterpret_cast<sockaddr_in*>(&ss);
    a->sin_family = AF_INET;
    a->sin_addr.s_addr = htonl(INADDR_ANY);
    a->sin_port = htons(port);
    sl = sizeof(sockaddr_in);
    fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  }
  auto fail = [&](const char* what) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return Error(fmt::format("listen tcp {}:{}: {}: {}", host, port, what, std::strerror(e)));
  };
  if (fd < 0) return fail("socket");
  int one = 1, zero = 0;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (ss.ss_family == AF_INET6 && dual)
    ::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &zero, sizeof zero);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&ss), sl) != 0) return fail("bind");
  if (::listen(fd, SOMAXCONN) != 0) return fail("listen");
  sockaddr_storage bound{};
  socklen_t bl = sizeof bound;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &bl) != 0) return fail("getsockname");
  HttpListenSocket out;
  out.fd = fd;
  out.ipv6 = bound.ss_family == AF_INET6;
  std::string ip = SockAddrText(bound, &out.port);
  out.addr = out.ipv6 ? fmt::format("[{}]:{}", ip, out.port) : fmt::format("{}:{}", ip, out.port);
  return out;
}

std::string HttpPeerText(const sockaddr_storage& ss, uint16_t* port) {
  return SockAddrText(ss, port);
}

Error HttpServer::Start(const std::string& host, uint16_t port) {
  if (started_.exchange(true)) return Error("http: server already started");
  auto ls = HttpListen(host, port);
  if (!ls.ok()) {
    started_ = false;
    return ls.error();
  }
  auto fail = [&](const char* what) {
    int e = errno;
    ::close(ls->fd);
    started_ = false;
    return Error(fmt::format("listen tcp {}:{}: {}: {}", host, port, what, std::strerror(e)));
  };
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail("eventfd");

  listen_fd_ = ls->fd;
  {
    std::lock_guard lk(mu_);
    listen_addr_ = ls->addr;
  }
  port_.store(ls->port, std::memory_order_release);
  running_.store(true, std::memory_order_release);
  acceptor_ = std::jthread([this](std::stop_token st) { AcceptLoop(st); });
  return {};
}

void HttpServer::ReapLocked() {
  for (auto it = conns_.begin(); it != conns_.end();) {
    if ((*it)->finished.load()) {
      (*it)->th.join();  // the thread has left ServeConn; join is immediate
      it = conns_.erase(it);
    } else {
      ++it;
    }
  }
}

void HttpServer::AcceptLoop(std::stop_token st) {
  while (!st.stop_requested() && !stopping_.load()) {
    pollfd pf[2] = {{listen_fd_, POLLIN, 0}, {wake_fd_, POLLIN, 0}};
    int n = ::poll(pf, 2, -1);
    if (n < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (pf[1].revents) break;
    sockaddr_storage ss{};
    socklen_t sl = sizeof ss;
    int fd =
        ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd < 0) {
      if (errno == EMFILE || errno == ENFILE || errno == ENOBUFS || errno == ENOMEM) {
        // Out of descriptors or memory: wait a little (or for Stop) instead of spinning.
        pollfd w = {wake_fd_, POLLIN, 0};
        ::poll(&w, 1, 100);
      }
      continue;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    auto c = std::make_unique<Conn>();
    c->fd = fd;
    c->remote_ip = SockAddrText(ss, &c->remote_port);
    accepted_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    ReapLocked();
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    // At a cap, the oldest connection still waiting for its head may make room; otherwise the
    // new one costs a descriptor for a moment, never a thread. It is counted before it is closed,
    // so a client that sees the close also sees the count. Connections being closed to make room
    // keep their thread a moment longer: they count against twice the cap, and past it only a
    // peer without any connection still gets in (up to eight times the cap), so that a flood
    // whose closed connections have not yet ended keeps nobody else out.
    size_t live = 0, peer = 0;
    for (const auto& o : conns_) {
      // A connection whose peer has gone is ending, however long its thread takes to notice on a
      // busy machine: it holds no place.
      if (o->finished.load() || o->evicted || o->fd < 0 || PeerGone(o->fd)) continue;
      live++;
      if (o->remote_ip == c->remote_ip) peer++;
    }
    const size_t perPeer = limits_.max_connections_per_peer;
    bool room = conns_.size() < 2 * limits_.max_connections ||
                (peer == 0 && conns_.size() < 8 * limits_.max_connections);
    if (room && perPeer > 0 && peer >= perPeer) {
      room = limits_.evict_idle_at_cap && EvictOldestIdleLocked(&c->remote_ip);
      if (room) live--;
    }
    if (room && live >= limits_.max_connections) {
      // Nothing to close (every connection is busy with a request): a peer without any
      // connection still gets in, within the bound on threads.
      room =
          limits_.evict_idle_at_cap && (EvictOldestIdleLocked(nullptr) ||
                                        (peer == 0 && conns_.size() < 8 * limits_.max_connections));
    }
    if (!room) {
      uint64_t n = rejected_.fetch_add(1, std::memory_order_relaxed) + 1;
      ::close(fd);
      NoteRefusal(kNoteCap, "http: connection refused at the connection cap", n, c->remote_ip,
                  peer >= perPeer && perPeer > 0 ? perPeer : limits_.max_connections);
      continue;
    }
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    raw->th = std::jthread([this, raw](std::stop_token cst) { ServeConn(cst, raw); });
  }
}

bool HttpServer::PeerGone(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) == 1 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

bool HttpServer::EvictOldestIdleLocked(const std::string* peer) {
  auto evictable = [](const std::unique_ptr<Conn>& o) {
    return !o->finished.load() && !o->evicted && o->idle.load() && o->fd >= 0;
  };
  // At the listener's cap the room is taken from the peer holding the most connections waiting
  // for their heads: a client that connects once (a scrape, a ping) is not the one to go while
  // another address holds many, even if its head has not been read yet.
  std::string biggest;
  if (peer == nullptr) {
    std::map<std::string_view, size_t> idle;
    size_t most = 0;
    for (const auto& o : conns_) {
      if (!evictable(o)) continue;
      if (const size_t n = ++idle[o->remote_ip]; n > most) {
        most = n;
        biggest = o->remote_ip;
      }
    }
    if (most == 0) return false;
    peer = &biggest;
  }
  // conns_ is in the order of acceptance: the first idle one is the oldest.
  for (auto& o : conns_) {
    if (!evictable(o) || o->remote_ip != *peer) continue;
    o->evicted = true;
    // Wakes its thread out of the wait for the head: the read sees the end of the stream.
    ::shutdown(o->fd, SHUT_RDWR);
    const uint64_t n = evicted_.fetch_add(1, std::memory_order_relaxed) + 1;
    NoteRefusal(kNoteEvicted, "http: idle connection closed to make room for a new one", n,
                o->remote_ip, limits_.max_connections);
    return true;
  }
  return false;
}

bool HttpServer::Authorized(const HttpRequest& r) const {
  if (token_.empty()) return true;
  // "Bearer" in any letter case, blanks, then the token; compared in time independent of where a
  // wrong token differs.
  std::string v = r.Header("Authorization");
  constexpr std::string_view kScheme = "Bearer";
  if (v.size() <= kScheme.size() ||
      !EqualFold(std::string_view(v).substr(0, kScheme.size()), kScheme))
    return false;
  size_t i = kScheme.size();
  if (v[i] != ' ') return false;
  while (i < v.size() && v[i] == ' ') i++;
  std::string_view given = std::string_view(v).substr(i);
  unsigned diff = given.size() == token_.size() ? 0 : 1;
  for (size_t k = 0; k < token_.size(); k++)
    diff |= static_cast<unsigned char>(token_[k]) ^
            static_cast<unsigned char>(k < given.size() ? given[k] : 0);
  return diff == 0;
}

void HttpServer::NoteRefusal(int kind, std::string_view msg, uint64_t total,
                             const std::string& remote, uint64_t value) {
  if (logger_ == nullptr) return;
  int64_t now =
      std::chrono::duration_cast<std::chrono::seconds>(Clock::now().time_since_epoch()).count();
  int64_t last = last_note_[kind].load(std::memory_order_relaxed);
  if (last != 0 && now - last < kNoteEverySec) return;
  if (!last_note_[kind].compare_exchange_strong(last, now == 0 ? 1 : now)) return;
  logger_->Warn(msg, {{"remote", remote}, {"limit", value}, {"total", total}});
}

void HttpServer::ServeConn(std::stop_token st, Conn* c) {
  ConnIo io(c->fd, limits_.io_timeout);
  HttpRequestReader reader(io, limits_);
  // The first head is due within the head deadline of the connection's start.
  io.SetDeadline(Clock::now() + limits_.head_timeout);
  for (bool first = true;; first = false) {
    c->idle.store(true);
    if (stopping_.load() || st.stop_requested()) break;
    if (!first) {
      // A kept-alive connection waits for its next request up to the idle timeout; a pipelined
      // request already read goes on at once.
      if (!reader.HasBuffered() && !io.WaitReadable(limits_.idle_timeout)) {
        if (io.TimedOut()) idle_timeouts_.fetch_add(1, std::memory_order_relaxed);
        break;
      }
      io.SetDeadline(Clock::now() + limits_.head_timeout);
    }
    HttpRequest req;
    HttpHeadResult h = reader.ReadHead(&req);
    c->idle.store(false);
    io.ClearDeadline();  // body reads and answer writes: the i/o timeout
    if (h.kind != HttpHeadResult::kRequest) {
      if (io.TimedOut()) {
        uint64_t n = head_timeouts_.fetch_add(1, std::memory_order_relaxed) + 1;
        NoteRefusal(kNoteHeadTimeout, "http: request head not complete in time", n, c->remote_ip,
                    static_cast<uint64_t>(limits_.head_timeout.count()));
      } else if (h.kind == HttpHeadResult::kBad) {
        // Bad input gets its answer first; a client that leaves between requests ends quietly.
        uint64_t n = bad_requests_.fetch_add(1, std::memory_order_relaxed) + 1;
        if (h.status == 413) {
          n = too_large_.fetch_add(1, std::memory_order_relaxed) + 1;
          NoteRefusal(kNoteTooLarge, "http: request body too large", n, c->remote_ip,
                      limits_.max_body_bytes);
        } else {
          NoteRefusal(kNoteBad, "http: bad request", n, c->remote_ip);
        }
        if (on_refused_) on_refused_(h.status);
        WriteError(io, h.status);
      }
      break;
    }
    req.remote_ip = c->remote_ip;
    req.remote_port = c->remote_port;
    req.peer_fd = c->fd;
    req.SetStopToken(st);
    req.SetPeerFd(c->fd);
    if (!Authorized(req)) {
      uint64_t n = unauthorized_.fetch_add(1, std::memory_order_relaxed) + 1;
      NoteRefusal(kNoteUnauthorized, "http: request without the bearer token", n, c->remote_ip);
      WriteError(io, 401, "WWW-Authenticate: Bearer\r\n");
      break;
    }

    ConnWriter w(io, req.method == "HEAD", req.keep_alive, req.version < 11, stopping_);
    if (req.version >= 11 && EqualFold(req.Header("Expect"), "100-continue")) {
      reader.BeforeFirstBodyRead([&w, &io] {
        if (w.HeadWritten()) return true;
        return io.Send({"HTTP/1.1 100 Continue\r\n\r\n"});
      });
    }
    req.SetBody(&reader);
    bool broken = false;
    try {
      (*Route(req.path))(req, w);
    } catch (const std::exception&) {
      // A handler that throws (out of memory on a huge body, say) costs its request only.
      if (!w.HeadWritten())
        (void)w.Respond(500, "500 Internal Server Error\n", "text/plain; charset=utf-8");
      broken = true;
    }
    if (reader.TooLarge()) {
      uint64_t n = too_large_.fetch_add(1, std::memory_order_relaxed) + 1;
      NoteRefusal(kNoteTooLarge, "http: request body too large", n, c->remote_ip,
                  limits_.max_body_bytes);
    }
    if (reader.Failed() && !w.HeadWritten()) {
      // The body broke off, was malformed or too large and the handler gave no answer: the
      // server does.
      bad_requests_.fetch_add(1, std::memory_order_relaxed);
      const int status = reader.TooLarge() ? 413 : 400;
      if (on_refused_) on_refused_(status);
      WriteError(io, status);
      break;
    }
    (void)w.Finish();
    requests_.fetch_add(1, std::memory_order_relaxed);
    if (broken || w.CloseAfter() || reader.Failed() || !req.keep_alive) {
      if (reader.TooLarge() || !reader.Done()) io.Linger();  // the client may still be sending
      break;
    }
    // Read what the handler left of the body, a little of it, to reach the next request.
    if (!reader.Done() && !(req.content_length && *req.content_length > kDrainLimit)) {
      char scratch[16 * 1024];
      size_t drained = 0;
      while (!reader.Done() && drained <= kDrainLimit) {
        auto r = reader.Read(scratch, sizeof scratch);
        if (!r.ok() || *r == 0) break;
        drained += *r;
      }
    }
    if (!reader.Done()) break;
  }
  {
    std::lock_guard lk(mu_);
    ::close(c->fd);
    c->fd = -1;
    c->finished.store(true);
  }
  conn_done_cv_.notify_all();
}

bool HttpServer::Stop(std::chrono::milliseconds limit) {
  std::lock_guard stop_lk(stop_mu_);
  if (!started_.load() || !running_.load()) return true;
  auto deadline = std::chrono::steady_clock::now() + limit;
  stopping_.store(true);
  uint64_t one = 1;
  (void)!::write(wake_fd_, &one, sizeof one);
  acceptor_.request_stop();
  if (acceptor_.joinable()) acceptor_.join();
  ::close(listen_fd_);
  listen_fd_ = -1;

  bool forced = false;
  std::list<std::unique_ptr<Conn>> conns;
  {
    std::unique_lock lk(mu_);
    // Idle connections go at once; the others finish the request they are serving.
    for (auto& c : conns_) {
      if (c->idle.load() && c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
    }
    auto all_done = [&] {
      return std::all_of(conns_.begin(), conns_.end(),
                         [](const auto& c) { return c->finished.load(); });
    };
    if (!conn_done_cv_.wait_until(lk, deadline, all_done)) {
      forced = true;
      for (auto& c : conns_) {
        if (c->finished.load()) continue;
        c->th.request_stop();
        if (c->fd >= 0) ::shutdown(c->fd, SHUT_RDWR);
      }
    }
    conns.swap(conns_);
  }
  for (auto& c : conns) {
    if (c->th.joinable()) c->th.join();
  }
  running_.store(false, std::memory_order_release);
  {
    std::lock_guard lk(mu_);
    stopped_ = true;
  }
  stopped_cv_.notify_all();
  return !forced;
}

void HttpServer::Wait() {
  std::unique_lock lk(mu_);
  if (!started_.load()) return;
  stopped_cv_.wait(lk, [&] { return stopped_; });
}

}  // namespace emu
