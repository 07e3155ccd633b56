// The HTTP server: accept loop on raw sockets, HTTP/1.1 parsing with Boost.Beast, answers written
// by hand (head text plus optional chunk framing). Beast stays inside this file.
#include "emu/core/http_server.h"

// clang-format off
#include <utility>  // before asio: Boost 1.74 needs it
#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <limits>

namespace emu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

constexpr size_t kHeaderLimit = 64 * 1024;
// A handler that leaves this much of a body unread or more costs the connection its keep-alive.
constexpr size_t kDrainLimit = 256 * 1024;
// Room of a connection's read buffer. Beast reads at most the buffer's free room per call (512
// bytes at least): without it, a big body would be read a few hundred bytes per system call.
constexpr size_t kReadRoom = 64 * 1024;
// Bodies read whole reserve at most this much up front, whatever length the client announced.
constexpr size_t kMaxReserve = 64u << 20;

asio::io_context& IoContext() {
  static asio::io_context ioc;  // synchronous sockets only need an executor, never a run()
  return ioc;
}

bool IEquals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); i++) {
    if (std::tolower(static_cast<unsigned char>(a[i])) !=
        std::tolower(static_cast<unsigned char>(b[i])))
      return false;
  }
  return true;
}

std::string SockAddrText(const sockaddr_storage& ss, uint16_t* port) {
  char buf[INET6_ADDRSTRLEN] = {0};
  if (ss.ss_family == AF_INET6) {
    auto* a = reinterpret_cast<const sockaddr_in6*>(&ss);
    inet_ntop(AF_INET6, &a->sin6_addr, buf, sizeof buf);
    *port = ntohs(a->sin6_port);
    // An IPv4 peer on a dual-stack socket shows as ::ffff:a.b.c.d; give the plain IPv4 text.
    if (IN6_IS_ADDR_V4MAPPED(&a->sin6_addr)) {
      char v4[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a->sin6_addr.s6_addr[12], v4, sizeof v4);
      return v4;
    }
    return buf;
  }
  auto* a = reinterpret_cast<const sockaddr_in*>(&ss);
  inet_ntop(AF_INET, &a->sin_addr, buf, sizeof buf);
  *port = ntohs(a->sin_port);
  return buf;
}

std::string HttpDate() {
  char buf[64];
  std::time_t t = std::time(nullptr);
  std::tm tm{};
  gmtime_r(&t, &tm);
  size_t n = std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
  return std::string(buf, n);
}

bool BodylessStatus(int status) {
  return (status >= 100 && status < 200) || status == 204 || status == 304;
}

bool WriteAll(tcp::socket& sock, const std::vector<asio::const_buffer>& bufs) {
  beast::error_code ec;
  asio::write(sock, bufs, ec);
  return !ec;
}

// The body of the request being served, read straight from the parser.
class ParserBody : public HttpBodySource {
 public:
  ParserBody(tcp::socket& sock, beast::flat_buffer& buf, http::request_parser<http::buffer_body>& p,
             std::function<bool()> before_first_read)
      : sock_(sock), buf_(buf), p_(p), before_first_read_(std::move(before_first_read)) {}

  Result<size_t> Read(char* out, size_t n) override {
    if (failed_) return Error("http: body read after an earlier failure");
    if (p_.is_done() || n == 0) return size_t{0};
    if (before_first_read_) {
      auto f = std::move(before_first_read_);
      before_first_read_ = nullptr;
      if (!f()) {
        failed_ = true;
        return Error("http: could not send 100 Continue");
      }
    }
    for (;;) {
      p_.get().body().data = out;
      p_.get().body().size = n;
      beast::error_code ec;
      http::read_some(sock_, buf_, p_, ec);
      if (ec == http::error::need_buffer) ec = {};
      size_t got = n - p_.get().body().size;
      p_.get().body().data = nullptr;
      if (ec) {
        failed_ = true;
        return Error(ec == http::error::partial_message ? std::string("unexpected EOF")
                                                        : ec.message());
      }
      if (got > 0 || p_.is_done()) return got;
    }
  }
  bool Done() const override { return p_.is_done(); }
  bool Failed() const { return failed_; }

 private:
  tcp::socket& sock_;
  beast::flat_buffer& buf_;
  http::request_parser<http::buffer_body>& p_;
  std::function<bool()> before_first_read_;
  bool failed_ = false;
};

class ConnWriter : public HttpResponseWriter {
 public:
  ConnWriter(tcp::socket& sock, bool head_only, bool keep_alive, bool http10,
             const std::atomic<bool>& stopping)
      : sock_(sock),
        head_only_(head_only),
        keep_alive_(keep_alive),
        http10_(http10),
        stopping_(stopping) {}

  Error WriteHead(const HttpResponseHead& h) override {
    if (head_written_) return Error("http: answer head written twice");
    head_written_ = true;
    status_ = h.status;
    auto reason = http::obsolete_reason(static_cast<http::status>(h.status));
    std::string s =
        fmt::format("HTTP/1.1 {} {}\r\n", h.status, std::string_view(reason.data(), reason.size()));
    for (const auto& hd : h.headers) {
      if (IEquals(hd.name, "Content-Length") || IEquals(hd.name, "Transfer-Encoding") ||
          IEquals(hd.name, "Connection"))
        continue;
      // Header names and values with line breaks would let a value forge more headers.
      if (hd.name.find_first_of("\r\n:") != std::string::npos ||
          hd.value.find_first_of("\r\n") != std::string::npos)
        continue;
      s += hd.name;
      s += ": ";
      s += hd.value;
      s += "\r\n";
    }
    s += "Date: " + HttpDate() + "\r\n";
    if (BodylessStatus(h.status)) {
      remaining_ = 0;
      length_known_ = true;
    } else if (h.content_length) {
      s += fmt::format("Content-Length: {}\r\n", *h.content_length);
      remaining_ = *h.content_length;
      length_known_ = true;
    } else if (!http10_) {
      s += "Transfer-Encoding: chunked\r\n";
      chunked_ = true;
    } else {
      close_after_ = true;  // the body ends where the connection does
    }
    if (!keep_alive_ || close_after_ || stopping_.load()) {
      s += "Connection: close\r\n";
      close_after_ = true;
    }
    s += "\r\n";
    if (!WriteAll(sock_, {asio::buffer(s)})) return Fail("http: writing the answer head failed");
    return {};
  }

  Error Write(std::string_view data) override {
    if (!head_written_) {
      if (auto e = WriteHead(HttpResponseHead{})) return e;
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
    if (head_only_ || BodylessStatus(status_)) return {};
    if (chunked_) {
      std::string pre = fmt::format("{:x}\r\n", data.size());
      if (!WriteAll(sock_, {asio::buffer(pre), asio::buffer(data.data(), data.size()),
                            asio::buffer("\r\n", 2)}))
        return Fail("http: writing the answer body failed");
      return {};
    }
    if (!WriteAll(sock_, {asio::buffer(data.data(), data.size())}))
      return Fail("http: writing the answer body failed");
    return {};
  }

  Error Finish() override {
    if (!head_written_) {
      HttpResponseHead h;
      h.content_length = 0;
      if (auto e = WriteHead(h)) return e;
    }
    if (finished_ || failed_) return {};
    finished_ = true;
    if (chunked_ && !head_only_) {
      if (!WriteAll(sock_, {asio::buffer("0\r\n\r\n", 5)}))
        return Fail("http: writing the answer end failed");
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

  tcp::socket& sock_;
  const bool head_only_, keep_alive_, http10_;
  const std::atomic<bool>&
      stopping_;  // the server's: a stopping server ends each connection after its answer
  bool head_written_ = false, finished_ = false, failed_ = false;
  bool chunked_ = false, length_known_ = false, close_after_ = false;
  int status_ = 200;
  uint64_t remaining_ = 0;
};

void WriteError(tcp::socket& sock, int status, std::string_view text) {
  std::string body = fmt::format("{} {}", status, text);
  std::string s = fmt::format(
      "HTTP/1.1 {} {}\r\nContent-Type: text/plain; charset=utf-8\r\nContent-Length: "
      "{}\r\nConnection: close\r\n\r\n{}",
      status, text, body.size(), body);
  WriteAll(sock, {asio::buffer(s)});
}

}  // namespace

// ---- HttpRequest, HttpResponseWriter --------------------------------------------------------

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (IEquals(h.name, name)) return h.value;
  }
  return {};
}

bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return IEquals(h.name, name); });
}

bool HttpRequest::PeerClosed() const {
  if (peer_fd_ < 0) return false;
  char b = 0;
  const ssize_t n = ::recv(peer_fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result<size_t> HttpRequest::ReadBody(char* buf, size_t n) {
  if (body_ == nullptr) return size_t{0};
  return body_->Read(buf, n);
}

Error HttpRequest::ReadAll(std::string* out, uint64_t limit) {
  size_t start = out->size();
  size_t have = start;
  size_t want = 64 * 1024;
  if (content_length)
    want = static_cast<size_t>(std::min<uint64_t>({*content_length + 1, limit, kMaxReserve}));
  out->resize(start + std::max<size_t>(want, 1));
  for (;;) {
    if (have == out->size()) {
      // Double, but no further than the announced length (one more byte to see a longer body).
      size_t grow = std::max<size_t>(out->size() - start, 64 * 1024);
      if (content_length && *content_length >= have - start + 1) {
        grow = static_cast<size_t>(std::min<uint64_t>(grow, *content_length - (have - start) + 1));
      }
      out->resize(out->size() + grow);
    }
    auto r = ReadBody(out->data() + have, out->size() - have);
    if (!r.ok()) {
      out->resize(have);
      return r.error();
    }
    if (*r == 0) break;
    have += *r;
    if (have - start > limit) {
      out->resize(have);
      return Error("http: request body too large");
    }
  }
  out->resize(have);
  return {};
}

Error HttpResponseWriter::Respond(int status, std::string_view body,
                                  std::string_view content_type) {
  HttpResponseHead h;
  h.status = status;
  h.content_length = body.size();
  if (!content_type.empty()) h.headers.push_back({"Content-Type", std::string(content_type)});
  if (auto e = WriteHead(h)) return e;
  if (auto e = Write(body)) return e;
  return Finish();
}

// ---- HttpServer ------------------------------------------------------------------------------

struct HttpServer::Conn {
  int fd = -1;  // -1 once closed; guarded by the server's mu_
  int family = AF_INET;
  std::string remote_ip;
  uint16_t remote_port = 0;
  std::atomic<bool> idle{true};
  std::atomic<bool> finished{false};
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

Error HttpServer::Start(const std::string& host_in, uint16_t port) {
  if (started_.exchange(true)) return Error("http: server already started");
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
      started_ = false;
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
    started_ = false;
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
  uint16_t bport = 0;
  std::string ip = SockAddrText(bound, &bport);
  if (wake_fd_ < 0) wake_fd_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake_fd_ < 0) return fail("eventfd");

  listen_fd_ = fd;
  {
    std::lock_guard lk(mu_);
    listen_addr_ = bound.ss_family == AF_INET6 ? fmt::format("[{}]:{}", ip, bport)
                                               : fmt::format("{}:{}", ip, bport);
  }
  port_.store(bport, std::memory_order_release);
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
    int fd = ::accept4(listen_fd_, reinterpret_cast<sockaddr*>(&ss), &sl, SOCK_CLOEXEC);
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
    c->family = ss.ss_family;
    c->remote_ip = SockAddrText(ss, &c->remote_port);
    accepted_.fetch_add(1, std::memory_order_relaxed);
    std::lock_guard lk(mu_);
    ReapLocked();
    if (stopping_.load()) {
      ::close(fd);
      break;
    }
    Conn* raw = c.get();
    conns_.push_back(std::move(c));
    raw->th = std::jthread([this, raw](std::stop_token cst) { ServeConn(cst, raw); });
  }
}

void HttpServer::ServeConn(std::stop_token st, Conn* c) {
  tcp::socket sock(IoContext());
  beast::error_code ec;
  sock.assign(c->family == AF_INET6 ? tcp::v6() : tcp::v4(), c->fd, ec);
  if (!ec) {
    beast::flat_buffer buf;
    buf.reserve(kReadRoom);
    for (;;) {
      c->idle.store(true);
      if (stopping_.load() || st.stop_requested()) break;
      http::request_parser<http::buffer_body> p;
      p.header_limit(kHeaderLimit);
      p.body_limit(std::numeric_limits<std::uint64_t>::max());
      http::read_header(sock, buf, p, ec);
      c->idle.store(false);
      if (ec) {
        // A client that closes between requests (or the server's own stop) ends quietly; bad input
        // gets its answer first.
        if (ec == http::error::header_limit) {
          bad_requests_.fetch_add(1, std::memory_order_relaxed);
          WriteError(sock, 431, "Request Header Fields Too Large");
        } else if (ec.category() == beast::error_code(http::error::end_of_stream).category() &&
                   ec != http::error::end_of_stream && ec != http::error::partial_message) {
          bad_requests_.fetch_add(1, std::memory_order_relaxed);
          WriteError(sock, 400, "Bad Request");
        }
        break;
      }
      auto& m = p.get();
      HttpRequest req;
      req.method = std::string(m.method_string());
      req.target = std::string(m.target());
      auto q = req.target.find('?');
      req.path = req.target.substr(0, q);
      if (q != std::string::npos) req.query = req.target.substr(q + 1);
      req.version = static_cast<int>(m.version());
      for (const auto& f : m)
        req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
      if (auto cl = p.content_length()) req.content_length = *cl;
      req.chunked = p.chunked();
      req.keep_alive = p.keep_alive();
      req.remote_ip = c->remote_ip;
      req.remote_port = c->remote_port;
      req.peer_fd = c->fd;
      req.SetStopToken(st);
      req.SetPeerFd(c->fd);

      ConnWriter w(sock, req.method == "HEAD", req.keep_alive, req.version < 11, stopping_);
      std::function<bool()> before_read;
      if (req.version >= 11 && IEquals(req.Header("Expect"), "100-continue")) {
        before_read = [&w, &sock] {
          if (w.HeadWritten()) return true;
          return WriteAll(sock, {asio::buffer("HTTP/1.1 100 Continue\r\n\r\n", 25)});
        };
      }
      ParserBody body(sock, buf, p, std::move(before_read));
      req.SetBody(&body);
      bool broken = false;
      try {
        (*Route(req.path))(req, w);
      } catch (const std::exception&) {
        // A handler that throws (out of memory on a huge body, say) costs its request only.
        if (!w.HeadWritten())
          (void)w.Respond(500, "500 Internal Server Error\n", "text/plain; charset=utf-8");
        broken = true;
      }
      if (body.Failed() && !w.HeadWritten()) {
        // The body broke off or was malformed and the handler gave no answer: the server does.
        bad_requests_.fetch_add(1, std::memory_order_relaxed);
        WriteError(sock, 400, "Bad Request");
        break;
      }
      (void)w.Finish();
      requests_.fetch_add(1, std::memory_order_relaxed);
      if (broken || w.CloseAfter() || body.Failed() || !req.keep_alive) break;
      // Read what the handler left of the body, a little of it, to reach the next request.
      if (!body.Done() && !(req.content_length && *req.content_length > kDrainLimit)) {
        char scratch[16 * 1024];
        size_t drained = 0;
        while (!body.Done() && drained <= kDrainLimit) {
          auto r = body.Read(scratch, sizeof scratch);
          if (!r.ok() || *r == 0) break;
          drained += *r;
        }
      }
      if (!body.Done()) break;
    }
  }
  {
    std::lock_guard lk(mu_);
    if (sock.is_open()) {
      sock.close(ec);  // closes c->fd
    } else {
      ::close(c->fd);
    }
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
