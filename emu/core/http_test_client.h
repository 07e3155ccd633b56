// Test clients for the HTTP server: a raw TCP connection that sends arbitrary bytes and parses
// answers, and the curl command-line client. Test code only (header-only, not part of emu_core).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>

namespace emu::testing {

// One client connection; every receive gives up after 20 s so that a broken server fails the test
// instead of hanging it.
class RawConn {
 public:
  struct Resp {
    bool ok = false;  // a whole answer was read
    int status = 0;
    std::map<std::string, std::string> headers;  // lower-case names
    std::string body;
  };

  // `fromV4`: the IPv4 source address to connect from (a loopback address such as "127.0.0.2").
  explicit RawConn(uint16_t port, bool v6 = false, const char* fromV4 = nullptr) {
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fromV4 != nullptr && !v6) {
      sockaddr_in src{};
      src.sin_family = AF_INET;
      ::inet_pton(AF_INET, fromV4, &src.sin_addr);
      (void)::bind(fd_, reinterpret_cast<sockaddr*>(&src), sizeof src);
    }
    timeval tv{20, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
    int one = 1;
    ::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (v6) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_port = htons(port);
      a.sin6_addr = in6addr_loopback;
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_port = htons(port);
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      connected_ = ::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    }
  }
  ~RawConn() {
    if (fd_ >= 0) ::close(fd_);
  }
  RawConn(const RawConn&) = delete;
  RawConn& operator=(const RawConn&) = delete;

  bool Connected() const { return connected_; }
  int Fd() const { return fd_; }

  bool Send(std::string_view s) {
    while (!s.empty()) {
      ssize_t n = ::send(fd_, s.data(), s.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      s.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
  void ShutdownWrite() { ::shutdown(fd_, SHUT_WR); }
  // Closes with a reset (SO_LINGER 0), as a client that crashes would.
  void Abort() {
    linger l{1, 0};
    ::setsockopt(fd_, SOL_SOCKET, SO_LINGER, &l, sizeof l);
    ::close(fd_);
    fd_ = -1;
  }

  // Reads the next answer: Content-Length, chunked or close-delimited body. 1xx answers are
  // returned like any other (their head only). `head_request`: the answer has no body.
  Resp ReadResponse(bool head_request = false) {
    Resp r;
    size_t end;
    while ((end = buf_.find("\r\n\r\n")) == std::string::npos) {
      if (!Fill()) return r;
    }
    std::string head = buf_.substr(0, end);
    buf_.erase(0, end + 4);
    size_t line_end = head.find("\r\n");
    std::string status_line = head.substr(0, line_end);
    if (status_line.size() < 12) return r;
    r.status = std::atoi(status_line.c_str() + 9);
    size_t pos = line_end == std::string::npos ? head.size() : line_end + 2;
    while (pos < head.size()) {
      size_t e = head.find("\r\n", pos);
      if (e == std::string::npos) e = head.size();
      std::string line = head.substr(pos, e - pos);
      size_t c = line.find(':');
      if (c != std::string::npos) {
        std::string name = line.substr(0, c);
        for (auto& ch : name) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
        size_t v = c + 1;
        while (v < line.size() && line[v] == ' ') v++;
        r.headers[name] = line.substr(v);
      }
      pos = e + 2;
    }
    if (head_request || r.status < 200 || r.status == 204 || r.status == 304) {
      r.ok = true;
      return r;
    }
    if (r.headers.count("content-length")) {
      size_t n = std::stoull(r.headers["content-length"]);
      while (buf_.size() < n) {
        if (!Fill()) return r;
      }
      r.body = buf_.substr(0, n);
      buf_.erase(0, n);
      r.ok = true;
    } else if (r.headers["transfer-encoding"] == "chunked") {
      for (;;) {
        size_t e;
        while ((e = buf_.find("\r\n")) == std::string::npos) {
          if (!Fill()) return r;
        }
        size_t n = std::stoull(buf_.substr(0, e), nullptr, 16);
        while (buf_.size() < e + 2 + n + 2) {
          if (!Fill()) return r;
        }
        r.body += buf_.substr(e + 2, n);
        buf_.erase(0, e + 2 + n + 2);
        if (n == 0) break;
      }
      r.ok = true;
    } else {
      while (Fill()) {
      }
      r.body = std::move(buf_);
      buf_.clear();
      r.ok = true;
    }
    return r;
  }

  // True when the peer closed the connection (an orderly end or a reset), false when data came.
  bool PeerClosed() {
    if (!buf_.empty()) return false;
    char c;
    ssize_t n = ::recv(fd_, &c, 1, 0);
    if (n == 1) {
      buf_.push_back(c);
      return false;
    }
    return n == 0 || (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK);
  }

  std::string& Buffered() { return buf_; }
  bool Fill() {
    char tmp[65536];
    ssize_t n = ::recv(fd_, tmp, sizeof tmp, 0);
    if (n <= 0) return false;
    buf_.append(tmp, static_cast<size_t>(n));
    return true;
  }

 private:
  int fd_ = -1;
  bool connected_ = false;
  std::string buf_;
};

// Runs the curl command-line client with `args` and returns its standard output ("" on failure).
inline std::string Curl(const std::string& args, int* exit_code = nullptr) {
  std::string cmd = "curl -sS --max-time 60 " + args + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  if (!p) return {};
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  if (exit_code) *exit_code = rc;
  return out;
}

}  // namespace emu::testing
