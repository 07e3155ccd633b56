// relay: the minimal one-thread relay of the end-to-end benchmark, the yardstick the proxy path is
// measured against.
//
//   relay --collector HOST:PORT [--port P] [--port-file F] [--rcvbuf BYTES] [--max-ms MS]
//
// One thread does the least a relay must: recvmmsg 64 datagrams per call, frames each one in the
// batch record format with the project's own writer (the exporter name is the sender's address as
// text), closes a chunk before it would pass 32 KiB and posts the batch once 32 chunks are closed
// (the proxy's default batch of 1 MiB), or when the socket has been quiet for 50 ms. A post is one
// HTTP/1.1 request written with plain sends over one keep-alive TCP connection, and the answer is
// read before the next datagram: while it posts, datagrams wait in the socket's receive buffer.
//
// It prints one JSON line on standard output when it ends (SIGTERM/SIGINT, or --max-ms): the
// datagrams received, the records and posts the collector took, the receive buffer the kernel
// reports, and its own CPU time. A post the collector does not answer with 2xx ends it with
// status 1. The bound port is printed on standard error and written to --port-file.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "bench/e2e/e2e_util.h"
#include "emu/plugins/vexa_proxy/pkt_msg_header.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kBatch = 64;
constexpr size_t kSlotSize = 65536;
// The proxy's default batch: chunks of at most 32 KiB, 32 chunks.
constexpr size_t kMaxChunkSize = 0x8000;
constexpr int kMaxChunks = 32;
// A partly filled batch is posted once the socket has been quiet this long.
constexpr long kQuietMs = 50;
// The longest answer head accepted from the collector.
constexpr size_t kMaxAnswerHead = 16 * 1024;

struct Options {
  int port = 0;
  std::string portFile;
  long rcvbuf = 2 << 20;
  long maxMs = 0;  // 0: no overall limit
  std::string collectorHost;
  int collectorPort = 0;
};

void Usage() {
  std::fprintf(stderr,
               "usage: relay --collector HOST:PORT [--port P] [--port-file F] [--rcvbuf BYTES] "
               "[--max-ms MS]\n"
               "  --collector  the collector to post to (an IPv4 address and port)\n"
               "  --port       UDP port to bind on all addresses, 0 = any (default 0)\n"
               "  --port-file  write the bound port to this file\n"
               "  --rcvbuf     socket receive buffer to request (default 2097152)\n"
               "  --max-ms     end after this long in all (default: never)\n");
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-h" || a == "--help") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "relay: %s needs a value\n", a.c_str());
      return false;
    }
    const char* v = argv[++i];
    long n = 0;
    if (a == "--port-file") {
      o.portFile = v;
    } else if (a == "--collector") {
      const std::string s = v;
      const size_t colon = s.rfind(':');
      if (colon == std::string::npos || !e2e::ParseLong(s.c_str() + colon + 1, n) || n == 0 ||
          n > 65535) {
        std::fprintf(stderr, "relay: bad --collector %s\n", v);
        return false;
      }
      o.collectorHost = s.substr(0, colon);
      o.collectorPort = static_cast<int>(n);
    } else if (!e2e::ParseLong(v, n)) {
      std::fprintf(stderr, "relay: bad number for %s: %s\n", a.c_str(), v);
      return false;
    } else if (a == "--port") {
      if (n > 65535) return false;
      o.port = static_cast<int>(n);
    } else if (a == "--rcvbuf") {
      if (n > (1L << 30)) return false;
      o.rcvbuf = n;
    } else if (a == "--max-ms") {
      o.maxMs = n;
    } else {
      std::fprintf(stderr, "relay: unknown option %s\n", a.c_str());
      return false;
    }
  }
  return !o.collectorHost.empty();
}

// The sender's address as the key of its name: the 16 bytes of the IPv6 (or IPv4-mapped) address.
struct AddrKey {
  uint64_t hi = 0, lo = 0;
  bool operator==(const AddrKey&) const = default;
};
struct AddrKeyHash {
  size_t operator()(const AddrKey& k) const { return k.hi * 0x9E3779B97F4A7C15ULL ^ k.lo; }
};

// The exporter name of a sender: its address as text, made once per sender.
const std::string& NameOf(std::unordered_map<AddrKey, std::string, AddrKeyHash>& names,
                          const sockaddr_in6& from) {
  AddrKey k;
  std::memcpy(&k.hi, from.sin6_addr.s6_addr, 8);
  std::memcpy(&k.lo, from.sin6_addr.s6_addr + 8, 8);
  auto it = names.find(k);
  if (it != names.end()) return it->second;
  char text[INET6_ADDRSTRLEN] = {0};
  if (IN6_IS_ADDR_V4MAPPED(&from.sin6_addr)) {
    inet_ntop(AF_INET, from.sin6_addr.s6_addr + 12, text, sizeof(text));
  } else {
    inet_ntop(AF_INET6, &from.sin6_addr, text, sizeof(text));
  }
  return names.emplace(k, text).first->second;
}

// One keep-alive HTTP/1.1 connection to the collector, used by the one thread.
class Poster {
 public:
  Poster(std::string host, int port) : host_(std::move(host)), port_(port) {}
  ~Poster() {
    if (fd_ >= 0) ::close(fd_);
  }

  // Posts `body`; false (with the reason on standard error) when no 2xx answer came.
  bool Post(const vexa::BatchBuffer& body, uint64_t seq) {
    if (fd_ < 0 && !Connect()) return false;
    char head[512];
    const int n = std::snprintf(
        head, sizeof(head),
        "POST /api/ipfixfilecollector/udp_proxy/relay/0/e2e-bench/post_file HTTP/1.1\r\n"
        "Host: %s:%d\r\n"
        "Content-Length: %zu\r\n"
        "X-Exporter-Filename: nib_agg_%llu.relay.ipfix\r\n"
        "X-Exporter-Type: vexa-proxy\r\n"
        "X-Exporter-Version: 1\r\n"
        "X-Exporter-Metadata: {\"name\":\"relay\",\"ip\":\"127.0.0.1\",\"info\":\"\"}\r\n"
        "\r\n",
        host_.c_str(), port_, body.size(), static_cast<unsigned long long>(seq));
    iovec iov[2] = {{head, static_cast<size_t>(n)},
                    {const_cast<uint8_t*>(body.data()), body.size()}};
    if (!SendAll(iov, 2)) return false;
    return ReadAnswer();
  }

 private:
  bool Connect() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Fail("socket");
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port_));
    if (inet_pton(AF_INET, host_.c_str(), &a.sin_addr) != 1) {
      std::fprintf(stderr, "relay: bad collector address %s\n", host_.c_str());
      return false;
    }
    if (::connect(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) return Fail("connect");
    const int on = 1;
    (void)::setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &on, sizeof(on));
    return true;
  }

  bool Fail(const char* what) {
    std::fprintf(stderr, "relay: %s: %s\n", what, std::strerror(errno));
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    return false;
  }

  bool SendAll(iovec* iov, int cnt) {
    while (cnt > 0) {
      msghdr m{};
      m.msg_iov = iov;
      m.msg_iovlen = static_cast<size_t>(cnt);
      const ssize_t w = ::sendmsg(fd_, &m, MSG_NOSIGNAL);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail("send");
      }
      size_t left = static_cast<size_t>(w);
      while (cnt > 0 && left >= iov->iov_len) {
        left -= iov->iov_len;
        iov++;
        cnt--;
      }
      if (cnt > 0) {
        iov->iov_base = static_cast<char*>(iov->iov_base) + left;
        iov->iov_len -= left;
      }
    }
    return true;
  }

  // Reads one answer: the head, then Content-Length bytes of body. True for a 2xx status.
  bool ReadAnswer() {
    size_t headEnd = std::string::npos;
    while ((headEnd = in_.find("\r\n\r\n")) == std::string::npos) {
      if (in_.size() > kMaxAnswerHead) {
        std::fprintf(stderr, "relay: answer head too long\n");
        return Fail("answer");
      }
      if (!Fill()) return false;
    }
    const std::string_view head(in_.data(), headEnd);
    int status = 0;
    if (std::sscanf(in_.c_str(), "HTTP/1.%*d %d", &status) != 1) return Fail("answer status");
    size_t bodyLen = 0;
    for (size_t at = head.find("\r\n"); at != std::string_view::npos;
         at = head.find("\r\n", at + 2)) {
      const std::string_view line = head.substr(at + 2, head.find("\r\n", at + 2) - at - 2);
      constexpr std::string_view kLen = "content-length:";
      if (line.size() > kLen.size() && strncasecmp(line.data(), kLen.data(), kLen.size()) == 0) {
        bodyLen = std::strtoull(std::string(line.substr(kLen.size())).c_str(), nullptr, 10);
      }
    }
    const size_t total = headEnd + 4 + bodyLen;
    while (in_.size() < total) {
      if (!Fill()) return false;
    }
    in_.erase(0, total);
    if (status < 200 || status > 299) {
      std::fprintf(stderr, "relay: the collector answered %d\n", status);
      return false;
    }
    return true;
  }

  bool Fill() {
    char buf[4096];
    for (;;) {
      const ssize_t r = ::recv(fd_, buf, sizeof(buf), 0);
      if (r > 0) {
        in_.append(buf, static_cast<size_t>(r));
        return true;
      }
      if (r < 0 && errno == EINTR) continue;
      if (r == 0) errno = ECONNRESET;
      return Fail("recv");
    }
  }

  std::string host_;
  int port_;
  int fd_ = -1;
  std::string in_;
};

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
    return 2;
  }

  e2e::InstallStopSignals();
  const e2e::UdpSocket sock = e2e::BindUdp("relay", o.port, o.rcvbuf, kQuietMs * 1000, o.portFile);
  if (sock.fd < 0) return 1;
  const int fd = sock.fd;

  std::vector<uint8_t> slots(kSlotSize * kBatch, 0);
  std::array<iovec, kBatch> iov{};
  std::array<mmsghdr, kBatch> hdrs{};
  std::array<sockaddr_in6, kBatch> from{};
  for (int i = 0; i < kBatch; i++) iov[i] = {slots.data() + kSlotSize * i, kSlotSize};
  auto resetSlots = [&](int n) {
    for (int i = 0; i < n; i++) {
      msghdr& h = hdrs[i].msg_hdr;
      h.msg_name = &from[i];
      h.msg_namelen = sizeof(sockaddr_in6);
      h.msg_iov = &iov[i];
      h.msg_iovlen = 1;
    }
  };
  resetSlots(kBatch);

  std::unordered_map<AddrKey, std::string, AddrKeyHash> names;
  Poster poster(o.collectorHost, o.collectorPort);
  vexa::BatchBuffer batch;
  batch.reserve(kMaxChunkSize * kMaxChunks);
  vexa::PktMsgHeader header;
  int closedChunks = 0;
  uint64_t datagrams = 0, framed = 0, posted = 0, posts = 0, seq = 0, refused = 0;
  bool failed = false;
  const auto start = Clock::now();
  const char* why = "signal";

  auto post = [&]() {
    if (batch.empty()) return true;
    header.UpdateChunkTotalSize(batch);
    if (!poster.Post(batch, seq++)) return false;
    posts++;
    posted += framed;
    framed = 0;
    batch.clear();
    header.DeInit();
    closedChunks = 0;
    return true;
  };

  while (!failed) {
    if (e2e::gStop) break;
    if (o.maxMs > 0 && Clock::now() - start >= std::chrono::milliseconds(o.maxMs)) {
      why = "max_time";
      break;
    }
    const int n = ::recvmmsg(fd, hdrs.data(), kBatch, MSG_WAITFORONE, nullptr);
    if (n < 0) {
      if (errno == EAGAIN || errno == EWOULDBLOCK) {
        failed = !post();  // quiet: the partly filled batch goes out
        continue;
      }
      if (errno == EINTR) continue;
      std::fprintf(stderr, "relay: recvmmsg: %s\n", std::strerror(errno));
      return 1;
    }
    datagrams += static_cast<uint64_t>(n);
    for (int i = 0; i < n && !failed; i++) {
      const std::span<const uint8_t> payload(static_cast<const uint8_t*>(iov[i].iov_base),
                                             hdrs[i].msg_len);
      const std::string& name = NameOf(names, from[i]);
      const size_t recordLen =
          vexa::kRecordHeaderFixedSize + std::min(name.size(), vexa::kMaxNameLen) + payload.size();
      bool newChunk = !header.isChunkHeaderSet;
      if (!newChunk && header.GetChunkTotalSize(batch) + recordLen > kMaxChunkSize) {
        header.UpdateChunkTotalSize(batch);
        if (++closedChunks >= kMaxChunks) failed = !post();
        newChunk = true;
      }
      header.Init(newChunk, 0, nullptr, name, 0);
      if (header.AppendRecord(batch, payload) != vexa::PktFrameRc::Ok) {
        refused++;
        continue;
      }
      framed++;
    }
    resetSlots(n);
  }
  if (!failed) failed = !post();
  std::printf(
      "{\"port\":%d,\"rcvbuf_requested\":%ld,\"rcvbuf_reported\":%d,\"datagrams\":%llu,"
      "\"records_posted\":%llu,\"posts\":%llu,\"refused\":%llu,\"cpu_seconds\":%.3f,"
      "\"end\":\"%s\",\"failed\":%s}\n",
      sock.port, o.rcvbuf, sock.rcvbufReported, static_cast<unsigned long long>(datagrams),
      static_cast<unsigned long long>(posted), static_cast<unsigned long long>(posts),
      static_cast<unsigned long long>(refused), e2e::CpuSeconds(), failed ? "post_failed" : why,
      failed ? "true" : "false");
  std::fflush(stdout);
  ::close(fd);
  return failed ? 1 : 0;
}
