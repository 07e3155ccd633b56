// bare-sink: the bare kernel path of the end-to-end benchmark.
//
//   bare-sink [--port P] [--port-file F] [--rcvbuf BYTES] [--idle-ms MS] [--max-ms MS]
//
// Binds one dual-stack UDP socket on all addresses, sets its receive buffer, and reads it with
// recvmmsg in batches of 64 into per-slot buffers, copying every datagram into one 1 MiB buffer
// that is reused (the work a receiver does at the least). It prints one JSON line on standard
// output when it ends: on SIGTERM/SIGINT, after --idle-ms without a datagram once one arrived, or
// after --max-ms in all. The line carries the datagrams and bytes received, the receive buffer the
// kernel reports (getsockopt SO_RCVBUF, which is twice the requested size, capped by
// net.core.rmem_max unless SO_RCVBUFFORCE succeeds) and the socket's own drop count
// (SO_RXQ_OVFL).
//
// The bound port is printed on standard error at start and written to --port-file (written to a
// temporary name and renamed, so a reader never sees half a number).
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bench/e2e/e2e_util.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr size_t kSlotSize = 65536;
constexpr size_t kCopyBufSize = 1 << 20;

struct Options {
  int port = 0;
  std::string portFile;
  long rcvbuf = 2 << 20;
  long idleMs = 0;  // 0: no idle limit
  long maxMs = 0;   // 0: no overall limit
};

void Usage() {
  std::fprintf(
      stderr,
      "usage: bare-sink [--port P] [--port-file F] [--rcvbuf BYTES] [--idle-ms MS] [--max-ms MS]\n"
      "  --port       UDP port to bind on all addresses, 0 = any (default 0)\n"
      "  --port-file  write the bound port to this file\n"
      "  --rcvbuf     socket receive buffer to request (default 2097152)\n"
      "  --idle-ms    end after this long without a datagram, once one arrived (default: never)\n"
      "  --max-ms     end after this long in all (default: never)\n");
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "bare-sink: %s needs a value\n", a.c_str());
      return false;
    }
    const char* v = argv[++i];
    long n = 0;
    if (a == "--port-file") {
      o.portFile = v;
    } else if (!e2e::ParseLong(v, n)) {
      std::fprintf(stderr, "bare-sink: bad number for %s: %s\n", a.c_str(), v);
      return false;
    } else if (a == "--port") {
      if (n > 65535) return false;
      o.port = static_cast<int>(n);
    } else if (a == "--rcvbuf") {
      if (n > (1L << 30)) return false;
      o.rcvbuf = n;
    } else if (a == "--idle-ms") {
      o.idleMs = n;
    } else if (a == "--max-ms") {
      o.maxMs = n;
    } else {
      std::fprintf(stderr, "bare-sink: unknown option %s\n", a.c_str());
      return false;
    }
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
    return 2;
  }

  e2e::InstallStopSignals();
  // A blocked receive wakes at least every 50 ms to look at the stop flag and the time limits.
  const e2e::UdpSocket sock = e2e::BindUdp("bare-sink", o.port, o.rcvbuf, 50000, o.portFile);
  if (sock.fd < 0) return 1;
  const int fd = sock.fd;
  const int port = sock.port;
  const int got = sock.rcvbufReported;
  int on = 1;
  (void)::setsockopt(fd, SOL_SOCKET, SO_RXQ_OVFL, &on, sizeof(on));

  // All buffers are allocated and touched once, before the first datagram.
  std::vector<uint8_t> slots(kSlotSize * kBatch, 0);
  std::vector<uint8_t> copyBuf(kCopyBufSize, 0);
  std::vector<iovec> iov(kBatch);
  std::vector<mmsghdr> hdrs(kBatch);
  std::vector<sockaddr_in6> from(kBatch);
  // One control buffer per slot for SO_RXQ_OVFL (a uint32 in a cmsg).
  constexpr size_t kCtlLen = CMSG_SPACE(sizeof(uint32_t));
  std::vector<uint8_t> ctl(kCtlLen * kBatch, 0);
  auto resetSlots = [&](int n) {
    for (int i = 0; i < n; i++) {
      iov[i] = {slots.data() + kSlotSize * static_cast<size_t>(i), kSlotSize};
      msghdr& h = hdrs[i].msg_hdr;
      h = msghdr{};
      h.msg_name = &from[i];
      h.msg_namelen = sizeof(sockaddr_in6);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
      h.msg_control = ctl.data() + kCtlLen * static_cast<size_t>(i);
      h.msg_controllen = kCtlLen;
    }
  };
  resetSlots(kBatch);

  uint64_t datagrams = 0;
  uint64_t bytes = 0;
  uint64_t batches = 0;
  uint32_t overflow = 0;  // SO_RXQ_OVFL: datagrams the socket dropped since it was created
  size_t copyOff = 0;
  uint64_t checksum = 0;  // keeps the copy from being optimised away
  const auto start = Clock::now();
  auto last = start;
  Clock::time_point first{};
  const char* why = "signal";

  for (;;) {
    if (e2e::gStop) break;
    const auto now = Clock::now();
    if (o.maxMs > 0 && now - start >= std::chrono::milliseconds(o.maxMs)) {
      why = "max_time";
      break;
    }
    if (o.idleMs > 0 && datagrams > 0 && now - last >= std::chrono::milliseconds(o.idleMs)) {
      why = "idle";
      break;
    }
    // Blocks for the first datagram, then takes what is queued, up to 64.
    const int n = ::recvmmsg(fd, hdrs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR) continue;
      std::fprintf(stderr, "bare-sink: recvmmsg: %s\n", std::strerror(errno));
      return 1;
    }
    if (datagrams == 0) first = Clock::now();
    last = Clock::now();
    batches++;
    for (int i = 0; i < n; i++) {
      const size_t len = hdrs[i].msg_len;
      if (copyOff + len > kCopyBufSize) copyOff = 0;
      std::memcpy(copyBuf.data() + copyOff, iov[i].iov_base, len);
      checksum += copyBuf[copyOff];
      copyOff += len;
      bytes += len;
      msghdr& h = hdrs[i].msg_hdr;
      for (cmsghdr* c = CMSG_FIRSTHDR(&h); c != nullptr; c = CMSG_NXTHDR(&h, c)) {
        if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_RXQ_OVFL) {
          std::memcpy(&overflow, CMSG_DATA(c), sizeof(overflow));
        }
      }
    }
    datagrams += static_cast<uint64_t>(n);
    resetSlots(n);
  }
  // Whatever is still queued after the stop is not counted: the harness stops the sink only
  // after the sender has ended and the socket has been idle.
  const double active = datagrams > 0 ? std::chrono::duration<double>(last - first).count() : 0;
  std::printf(
      "{\"port\":%d,\"rcvbuf_requested\":%ld,\"rcvbuf_reported\":%d,\"datagrams\":%llu,\"bytes\":%"
      "llu,"
      "\"batches\":%llu,\"rxq_ovfl\":%u,\"active_seconds\":%.6f,\"cpu_seconds\":%.3f,\"end\":\"%"
      "s\","
      "\"checksum\":%llu}\n",
      port, o.rcvbuf, got, static_cast<unsigned long long>(datagrams),
      static_cast<unsigned long long>(bytes), static_cast<unsigned long long>(batches), overflow,
      active, e2e::CpuSeconds(), why, static_cast<unsigned long long>(checksum));
  std::fflush(stdout);
  ::close(fd);
  return 0;
}
