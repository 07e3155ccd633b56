// What the end-to-end benchmark's receivers (bare-sink, relay) share: numbers from the command
// line, the stop signals, their own CPU time, the port file and the bound UDP socket. One thread.
#pragma once

#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace e2e {

// A non-negative decimal number, the whole text.
inline bool ParseLong(const char* s, long& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtol(s, &end, 10);
  return errno == 0 && end != s && *end == '\0' && out >= 0;
}

// Set by SIGTERM and SIGINT once InstallStopSignals ran.
inline volatile sig_atomic_t gStop = 0;

// SIGTERM and SIGINT set gStop; without SA_RESTART, a blocked receive returns EINTR.
inline void InstallStopSignals() {
  struct sigaction sa {};
  sa.sa_handler = [](int) { gStop = 1; };
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = 0;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
}

// The process's own utime + stime in seconds (from /proc/self/stat).
inline double CpuSeconds() {
  FILE* f = std::fopen("/proc/self/stat", "r");
  if (f == nullptr) return 0;
  char buf[1024];
  const size_t n = std::fread(buf, 1, sizeof(buf) - 1, f);
  std::fclose(f);
  buf[n] = '\0';
  const char* p = std::strrchr(buf, ')');
  if (p == nullptr) return 0;
  // Fields after the command: state(3) ... utime(14) stime(15).
  unsigned long long ut = 0, st = 0;
  if (std::sscanf(p + 2, "%*c %*d %*d %*d %*d %*d %*u %*u %*u %*u %*u %llu %llu", &ut, &st) != 2)
    return 0;
  return static_cast<double>(ut + st) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// Writes the port to a temporary name and renames it, so that a reader never sees half a number.
inline bool WritePortFile(const std::string& path, int port) {
  const std::string tmp = path + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (f == nullptr) return false;
  std::fprintf(f, "%d\n", port);
  if (std::fclose(f) != 0) return false;
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// The receiving socket as it was bound.
struct UdpSocket {
  int fd = -1;
  int port = 0;
  int rcvbufReported = 0;  // getsockopt(SO_RCVBUF): twice the request, capped by rmem_max
};

// Binds a dual-stack UDP socket on all addresses and `port` (0: any) with the receive buffer
// `rcvbuf` and a receive timeout of `timeoutUs` (a blocked receive wakes that often to look at the
// stop flag), prints "<name>: port P rcvbuf requested R reported G" on standard error and writes
// the port to `portFile` (unless empty). On failure says why on standard error and gives fd -1.
inline UdpSocket BindUdp(const char* name, int port, long rcvbuf, long timeoutUs,
                         const std::string& portFile) {
  UdpSocket s;
  const int fd = ::socket(AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    std::fprintf(stderr, "%s: socket: %s\n", name, std::strerror(errno));
    return s;
  }
  int off = 0;
  (void)::setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &off, sizeof(off));
  timeval tv{timeoutUs / 1000000, timeoutUs % 1000000};
  (void)::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof(tv));
  const int req = static_cast<int>(rcvbuf);
  if (::setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &req, sizeof(req)) != 0) {
    std::fprintf(stderr, "%s: SO_RCVBUF: %s\n", name, std::strerror(errno));
    ::close(fd);
    return s;
  }
  sockaddr_in6 addr{};
  addr.sin6_family = AF_INET6;
  addr.sin6_addr = in6addr_any;
  addr.sin6_port = htons(static_cast<uint16_t>(port));
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
    std::fprintf(stderr, "%s: bind port %d: %s\n", name, port, std::strerror(errno));
    ::close(fd);
    return s;
  }
  socklen_t alen = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &alen);
  s.port = ntohs(addr.sin6_port);
  socklen_t glen = sizeof(s.rcvbufReported);
  ::getsockopt(fd, SOL_SOCKET, SO_RCVBUF, &s.rcvbufReported, &glen);
  std::fprintf(stderr, "%s: port %d rcvbuf requested %ld reported %d\n", name, s.port, rcvbuf,
               s.rcvbufReported);
  if (!portFile.empty() && !WritePortFile(portFile, s.port)) {
    std::fprintf(stderr, "%s: cannot write %s: %s\n", name, portFile.c_str(), std::strerror(errno));
    ::close(fd);
    return s;
  }
  s.fd = fd;
  return s;
}

}  // namespace e2e
