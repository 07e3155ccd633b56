// udpblast: a UDP load generator for tests and benchmarks.
//
// Sends IPFIX-shaped datagrams of a chosen size to one destination, from K source addresses
// (127.0.0.2, 127.0.0.3, ... for an IPv4 destination; one socket per source), in batches of one
// sendmmsg call, at a chosen rate or as fast as possible, for a bounded time and/or count. At the
// end it prints what it sent, in total and per source (add --json for one JSON line).
//
// Each datagram is one IPFIX message: the 16-byte message header (version 10, length, export
// time, sequence number counted in data records per source, observation domain = source number),
// then one data set (id 256) of 20-byte flow records; bytes left over pad the set.
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kHeaderLen = 16;
constexpr int kSetHeaderLen = 4;
constexpr int kRecordLen = 20;
constexpr int kMinSize = kHeaderLen + kSetHeaderLen;

struct Options {
  std::string dst = "127.0.0.1:2055";
  int size = 512;
  double rate = 0;  // datagrams per second; 0: as fast as possible
  int sources = 1;
  std::string srcBase = "127.0.0.2";
  double duration = 1.0;  // seconds
  uint64_t count = 0;     // 0: no limit besides the duration
  int batch = 64;
  bool json = false;
};

// The usage text, to `f`: standard output when asked for with -h/--help (status 0), standard
// error after a bad command line (status 2).
void Usage(std::FILE* f) {
  std::fprintf(
      f,
      "usage: udpblast [--dst HOST:PORT] [--size BYTES] [--rate PPS] [--sources K]\n"
      "                [--src-base IPV4] [--duration SECONDS] [--count N] [--batch N] [--json]\n"
      "  --dst        destination, 127.0.0.1:2055 by default ([::1]:2055 for IPv6)\n"
      "  --size       datagram payload size, %d..65507 (default 512)\n"
      "  --rate       datagrams per second over all sources, 0 = unlimited (default)\n"
      "  --sources    number of source addresses, IPv4 only: src-base and the next ones (default "
      "1)\n"
      "  --src-base   first source address (default 127.0.0.2)\n"
      "  --duration   seconds to send, 0 < d <= 3600 (default 1)\n"
      "  --count      stop after this many datagrams (default: no limit)\n"
      "  --batch      datagrams per sendmmsg call, 1..1024 (default 64)\n"
      "  --json       print the summary as one JSON line\n",
      kMinSize);
}

bool ParseNum(const char* s, double& out) {
  char* end = nullptr;
  errno = 0;
  out = std::strtod(s, &end);
  return errno == 0 && end != s && *end == '\0';
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    if (a == "--json") {
      o.json = true;
      continue;
    }
    if (a == "-h" || a == "--help") return false;
    if (i + 1 >= argc) {
      std::fprintf(stderr, "udpblast: %s needs a value\n", a.c_str());
      return false;
    }
    const char* v = argv[++i];
    double d = 0;
    if (a == "--dst") {
      o.dst = v;
    } else if (a == "--src-base") {
      o.srcBase = v;
    } else if (!ParseNum(v, d)) {
      std::fprintf(stderr, "udpblast: bad number for %s: %s\n", a.c_str(), v);
      return false;
    } else if (a == "--size") {
      o.size = static_cast<int>(d);
    } else if (a == "--rate") {
      o.rate = d;
    } else if (a == "--sources") {
      o.sources = static_cast<int>(d);
    } else if (a == "--duration") {
      o.duration = d;
    } else if (a == "--count") {
      o.count = d < 0 ? 0 : static_cast<uint64_t>(d);
    } else if (a == "--batch") {
      o.batch = static_cast<int>(d);
    } else {
      std::fprintf(stderr, "udpblast: unknown option %s\n", a.c_str());
      return false;
    }
  }
  if (o.size < kMinSize || o.size > 65507) {
    std::fprintf(stderr, "udpblast: --size must be %d..65507\n", kMinSize);
    return false;
  }
  if (o.rate < 0 || o.sources < 1 || o.sources > 65000 || o.batch < 1 || o.batch > 1024 ||
      !(o.duration > 0) || o.duration > 3600) {
    std::fprintf(stderr, "udpblast: option out of range\n");
    return false;
  }
  return true;
}

bool ParseDst(const std::string& s, sockaddr_storage& ss, socklen_t& len) {
  const size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = s.substr(0, colon);
  const int port = std::atoi(s.c_str() + colon + 1);
  if (port <= 0 || port > 65535) return false;
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
    host = host.substr(1, host.size() - 2);
  std::memset(&ss, 0, sizeof(ss));
  auto* a4 = reinterpret_cast<sockaddr_in*>(&ss);
  auto* a6 = reinterpret_cast<sockaddr_in6*>(&ss);
  if (inet_pton(AF_INET, host.c_str(), &a4->sin_addr) == 1) {
    a4->sin_family = AF_INET;
    a4->sin_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in);
    return true;
  }
  if (inet_pton(AF_INET6, host.c_str(), &a6->sin6_addr) == 1) {
    a6->sin6_family = AF_INET6;
    a6->sin6_port = htons(static_cast<uint16_t>(port));
    len = sizeof(sockaddr_in6);
    return true;
  }
  return false;
}

void Put16(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}
void Put32(uint8_t* p, uint32_t v) {
  p[0] = static_cast<uint8_t>(v >> 24);
  p[1] = static_cast<uint8_t>(v >> 16);
  p[2] = static_cast<uint8_t>(v >> 8);
  p[3] = static_cast<uint8_t>(v);
}

// One source: its socket, its batch of messages and what it sent.
struct Source {
  std::string addr;
  int fd = -1;
  uint32_t domain = 0;
  uint32_t seq = 0;  // data records sent so far
  uint64_t sent = 0;
  uint64_t bytes = 0;
  std::vector<uint8_t> mem;
  std::vector<iovec> iov;
  std::vector<mmsghdr> hdrs;
};

// Fills one IPFIX message of `size` bytes; the sequence number is written before each send.
void BuildMessage(uint8_t* p, int size, uint32_t domain, uint32_t srcIp, int index) {
  std::memset(p, 0, static_cast<size_t>(size));
  Put16(p, 10);
  Put16(p + 2, static_cast<uint32_t>(size));
  Put32(p + 12, domain);
  Put16(p + 16, 256);
  Put16(p + 18, static_cast<uint32_t>(size - kHeaderLen));
  const int records = (size - kMinSize) / kRecordLen;
  for (int r = 0; r < records; r++) {
    uint8_t* rec = p + kMinSize + r * kRecordLen;
    Put32(rec, srcIp);                                                    // sourceIPv4Address
    Put32(rec + 4, 0x0A000000u + static_cast<uint32_t>(index * 64 + r));  // destinationIPv4Address
    Put16(rec + 8, 1024 + static_cast<uint32_t>(r));                      // sourceTransportPort
    Put16(rec + 10, 443);                              // destinationTransportPort
    rec[12] = 6;                                       // protocolIdentifier
    Put32(rec + 16, 1000 + static_cast<uint32_t>(r));  // octetDeltaCount
  }
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      Usage(stdout);
      return 0;
    }
  }
  if (!ParseArgs(argc, argv, o)) {
    Usage(stderr);
    return 2;
  }
  sockaddr_storage dst{};
  socklen_t dstLen = 0;
  if (!ParseDst(o.dst, dst, dstLen)) {
    std::fprintf(stderr, "udpblast: bad destination %s\n", o.dst.c_str());
    return 2;
  }
  const bool v6 = dst.ss_family == AF_INET6;
  if (v6 && o.sources != 1) {
    std::fprintf(stderr, "udpblast: several sources need an IPv4 destination\n");
    return 2;
  }
  in_addr base{};
  if (!v6 && inet_pton(AF_INET, o.srcBase.c_str(), &base) != 1) {
    std::fprintf(stderr, "udpblast: bad source address %s\n", o.srcBase.c_str());
    return 2;
  }

  const int recordsPerMsg = (o.size - kMinSize) / kRecordLen;
  std::vector<Source> srcs(static_cast<size_t>(o.sources));
  for (int s = 0; s < o.sources; s++) {
    Source& src = srcs[static_cast<size_t>(s)];
    src.domain = static_cast<uint32_t>(s + 1);
    src.fd = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    if (src.fd < 0) {
      std::fprintf(stderr, "udpblast: socket: %s\n", std::strerror(errno));
      return 1;
    }
    uint32_t ip = 0;
    if (v6) {
      src.addr = "(any)";
    } else {
      ip = ntohl(base.s_addr) + static_cast<uint32_t>(s);
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(ip);
      char text[INET_ADDRSTRLEN];
      inet_ntop(AF_INET, &a.sin_addr, text, sizeof(text));
      src.addr = text;
      if (::bind(src.fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0) {
        std::fprintf(stderr, "udpblast: bind %s: %s\n", text, std::strerror(errno));
        return 1;
      }
    }
    int sndbuf = 4 << 20;
    (void)::setsockopt(src.fd, SOL_SOCKET, SO_SNDBUF, &sndbuf, sizeof(sndbuf));
    src.mem.resize(static_cast<size_t>(o.size) * static_cast<size_t>(o.batch));
    src.iov.resize(static_cast<size_t>(o.batch));
    src.hdrs.resize(static_cast<size_t>(o.batch));
    for (int b = 0; b < o.batch; b++) {
      uint8_t* p = src.mem.data() + static_cast<size_t>(b) * static_cast<size_t>(o.size);
      BuildMessage(p, o.size, src.domain, ip, b);
      src.iov[static_cast<size_t>(b)] = {p, static_cast<size_t>(o.size)};
      msghdr& h = src.hdrs[static_cast<size_t>(b)].msg_hdr;
      h = msghdr{};
      h.msg_name = &dst;
      h.msg_namelen = dstLen;
      h.msg_iov = &src.iov[static_cast<size_t>(b)];
      h.msg_iovlen = 1;
    }
  }

  // Bursts of up to --batch datagrams; with a rate, about one burst per millisecond, each sent when
  // the schedule start + sent / rate says.
  int burst = o.batch;
  if (o.rate > 0) burst = std::clamp(static_cast<int>(o.rate / 1000.0), 1, o.batch);
  uint64_t sent = 0;
  uint64_t bytes = 0;
  uint64_t errors = 0;
  std::string lastError;
  const auto start = Clock::now();
  const auto end = start + std::chrono::duration_cast<Clock::duration>(
                               std::chrono::duration<double>(o.duration));
  size_t next = 0;
  for (;;) {
    auto now = Clock::now();
    if (now >= end || (o.count != 0 && sent >= o.count)) break;
    if (o.rate > 0) {
      const auto due =
          start + std::chrono::duration_cast<Clock::duration>(
                      std::chrono::duration<double>(static_cast<double>(sent) / o.rate));
      if (due > now) {
        std::this_thread::sleep_until(std::min(due, end));
        continue;
      }
    }
    Source& src = srcs[next];
    next = (next + 1) % srcs.size();
    int n = burst;
    if (o.count != 0)
      n = static_cast<int>(std::min<uint64_t>(static_cast<uint64_t>(n), o.count - sent));
    const uint32_t exportTime = static_cast<uint32_t>(::time(nullptr));
    for (int b = 0; b < n; b++) {
      uint8_t* p = src.mem.data() + static_cast<size_t>(b) * static_cast<size_t>(o.size);
      Put32(p + 4, exportTime);
      Put32(p + 8, src.seq + static_cast<uint32_t>(b * recordsPerMsg));
    }
    const int r = ::sendmmsg(src.fd, src.hdrs.data(), static_cast<unsigned>(n), 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      errors++;
      lastError = std::strerror(errno);
      if (errno == ENOBUFS || errno == EAGAIN) std::this_thread::yield();
      continue;
    }
    src.seq += static_cast<uint32_t>(r * recordsPerMsg);
    src.sent += static_cast<uint64_t>(r);
    src.bytes += static_cast<uint64_t>(r) * static_cast<uint64_t>(o.size);
    sent += static_cast<uint64_t>(r);
    bytes += static_cast<uint64_t>(r) * static_cast<uint64_t>(o.size);
  }
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  const double pps = secs > 0 ? static_cast<double>(sent) / secs : 0;
  const double mbps = secs > 0 ? static_cast<double>(bytes) * 8 / secs / 1e6 : 0;

  if (o.json) {
    std::printf(
        "{\"dst\":\"%s\",\"size\":%d,\"sources\":%d,\"batch\":%d,\"rate\":%.0f,\"sent\":%llu,"
        "\"bytes\":%llu,\"seconds\":%.6f,\"pps\":%.1f,\"mbps\":%.3f,\"errors\":%llu,\"per_source\":"
        "[",
        o.dst.c_str(), o.size, o.sources, o.batch, o.rate, static_cast<unsigned long long>(sent),
        static_cast<unsigned long long>(bytes), secs, pps, mbps,
        static_cast<unsigned long long>(errors));
    for (size_t s = 0; s < srcs.size(); s++) {
      std::printf("%s{\"addr\":\"%s\",\"sent\":%llu}", s ? "," : "", srcs[s].addr.c_str(),
                  static_cast<unsigned long long>(srcs[s].sent));
    }
    std::printf("]}\n");
  } else {
    std::printf(
        "udpblast: dst %s size %d sources %d batch %d rate %s\n", o.dst.c_str(), o.size, o.sources,
        o.batch,
        o.rate > 0 ? (std::to_string(static_cast<uint64_t>(o.rate)) + "/s").c_str() : "unlimited");
    std::printf(
        "udpblast: sent %llu datagrams, %llu bytes in %.3f s (%.0f pps, %.1f Mbit/s), send errors "
        "%llu%s%s\n",
        static_cast<unsigned long long>(sent), static_cast<unsigned long long>(bytes), secs, pps,
        mbps, static_cast<unsigned long long>(errors), errors ? ", last: " : "", lastError.c_str());
    for (const Source& s : srcs) {
      std::printf("  %s: %llu datagrams, %llu bytes\n", s.addr.c_str(),
                  static_cast<unsigned long long>(s.sent),
                  static_cast<unsigned long long>(s.bytes));
    }
  }
  for (Source& s : srcs) ::close(s.fd);
  return 0;
}
