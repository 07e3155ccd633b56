// Packets per second through the traffic mirror against a bare raw-socket loop, in the same run:
// each iteration mirrors one received batch of 64 datagrams with vexa::TrafficMirror::mirrorMessage
// (packet building, one sendmmsg) to 127.0.0.1 on lo, then sends 64 prebuilt IPv4/UDP packets with
// one sendmmsg on an IPPROTO_RAW socket to the same destination. Needs root (raw sockets); the
// program moves into its own network namespace first, so that the mirrored packets stay off the
// host's loopback.
#include <arpa/inet.h>
#include <benchmark/benchmark.h>
#include <net/if.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/udp.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "emu/plugins/nib_veth/veth_if_udp.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/traffic_mirror.h"

namespace {

using Clock = std::chrono::steady_clock;

constexpr int kSlots = 64;
constexpr size_t kPayload = 512;
constexpr uint16_t kDestPort = 9995;
constexpr const char* kSenderIp = "127.0.0.2";

std::string g_netnsError;  // empty when the namespace is ready

bool LoUp() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// The mirror destination: a bound UDP socket nobody reads (its queue fills and the kernel drops
// the rest, as a slow collector would).
class UdpSink {
 public:
  UdpSink() {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(kDestPort);
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~UdpSink() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

std::vector<uint8_t> Payload(int i) {
  std::vector<uint8_t> p(kPayload);
  for (size_t k = 0; k < p.size(); k++) p[k] = static_cast<uint8_t>(i * 31 + k);
  p[0] = 0;
  p[1] = 10;  // IPFIX version
  return p;
}

// 64 datagram records as the receiver fills them, from 127.0.0.2, ports 2055..2118.
struct Slots {
  Slots() {
    for (int i = 0; i < kSlots; i++) {
      payloads[i] = Payload(i);
      emu::MsgSlot& s = slots[i];
      s.Buf = payloads[i].data();
      s.Cap = s.N = static_cast<uint32_t>(payloads[i].size());
      auto* a = reinterpret_cast<sockaddr_in*>(&s.Addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(static_cast<uint16_t>(2055 + i));
      inet_pton(AF_INET, kSenderIp, &a->sin_addr);
      s.AddrLen = sizeof(sockaddr_in);
    }
  }
  std::array<std::vector<uint8_t>, kSlots> payloads;
  std::array<emu::MsgSlot, kSlots> slots;
};

uint16_t Checksum(const uint8_t* p, size_t n, uint32_t sum = 0) {
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t{p[i]} << 8 | p[i + 1];
  if (n & 1) sum += uint32_t{p[n - 1]} << 8;
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum);
}

// The bare sender: 64 complete IPv4/UDP packets built once (checksums included), one sendmmsg.
class RawBatch {
 public:
  RawBatch() {
    fd_ = ::socket(AF_INET, SOCK_RAW, IPPROTO_RAW);  // IP_HDRINCL is implied
    dst_.sin_family = AF_INET;
    dst_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in_addr src{};
    inet_pton(AF_INET, kSenderIp, &src);
    for (int i = 0; i < kSlots; i++) {
      const auto payload = Payload(i);
      auto& pkt = pkts_[i];
      pkt.assign(sizeof(iphdr) + sizeof(udphdr) + payload.size(), 0);
      auto* ip = reinterpret_cast<iphdr*>(pkt.data());
      ip->version = 4;
      ip->ihl = 5;
      ip->ttl = 64;
      ip->protocol = IPPROTO_UDP;
      ip->tot_len = htons(static_cast<uint16_t>(pkt.size()));
      ip->saddr = src.s_addr;
      ip->daddr = dst_.sin_addr.s_addr;
      ip->check = htons(Checksum(pkt.data(), sizeof(iphdr)));
      auto* udp = reinterpret_cast<udphdr*>(pkt.data() + sizeof(iphdr));
      const uint16_t ulen = static_cast<uint16_t>(sizeof(udphdr) + payload.size());
      udp->source = htons(static_cast<uint16_t>(2055 + i));
      udp->dest = htons(kDestPort);
      udp->len = htons(ulen);
      std::memcpy(pkt.data() + sizeof(iphdr) + sizeof(udphdr), payload.data(), payload.size());
      // Pseudo-header sum, then the UDP header and payload.
      const uint8_t* s = reinterpret_cast<const uint8_t*>(&ip->saddr);
      uint32_t sum = 0;
      for (int k = 0; k < 8; k += 2) sum += uint32_t{s[k]} << 8 | s[k + 1];
      sum += IPPROTO_UDP + ulen;
      uint16_t c = Checksum(pkt.data() + sizeof(iphdr), ulen, sum);
      udp->check = htons(c == 0 ? 0xFFFF : c);
      iov_[i] = {pkt.data(), pkt.size()};
      msgs_[i] = {};
      msgs_[i].msg_hdr.msg_name = &dst_;
      msgs_[i].msg_hdr.msg_namelen = sizeof(dst_);
      msgs_[i].msg_hdr.msg_iov = &iov_[i];
      msgs_[i].msg_hdr.msg_iovlen = 1;
    }
  }
  ~RawBatch() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  // Packets the kernel took.
  int Send() {
    int sent = 0;
    while (sent < kSlots) {
      const int n = ::sendmmsg(fd_, msgs_.data() + sent, kSlots - sent, 0);
      if (n <= 0) break;
      sent += n;
    }
    return sent;
  }

 private:
  int fd_ = -1;
  sockaddr_in dst_{};
  std::array<std::vector<uint8_t>, kSlots> pkts_;
  std::array<iovec, kSlots> iov_{};
  std::array<mmsghdr, kSlots> msgs_{};
};

void BM_MirrorVsRawSendmmsg(benchmark::State& state) {
  if (::geteuid() != 0) {
    state.SkipWithError("needs root");
    return;
  }
  if (!g_netnsError.empty()) {
    state.SkipWithError(g_netnsError.c_str());
    return;
  }
  UdpSink sink;
  RawBatch raw;
  if (!sink.ok() || !raw.ok()) {
    state.SkipWithError("cannot open the destination or the raw socket");
    return;
  }
  auto r = emu::NewVethIFUdp(0, nullptr);
  if (!r.ok()) {
    state.SkipWithError("cannot open the datagram receiver");
    return;
  }
  std::unique_ptr<emu::VethIFUdp> veth = std::move(r.value());
  uint64_t mirrorSent = 0, mirrorIn = 0;
  {
    vexa::TrafficMirror m(veth.get());
    m.Init();
    vexa::TrafficMirrorConfig cfg;
    cfg.Ipv4 = {.Enabled = true, .DestIp = "127.0.0.1", .DestPort = kDestPort};
    if (auto err = m.SetConfig(cfg); !err.ok()) {
      state.SkipWithError(("mirror configuration failed: " + err.What()).c_str());
      veth->OnRemove();
      return;
    }
    Slots slots;
    const std::span<const emu::MsgSlot> batch(slots.slots.data(), slots.slots.size());
    Clock::duration mirrorTime{}, rawTime{};
    int64_t rawSent = 0, rounds = 0;
    for (auto _ : state) {
      const auto t0 = Clock::now();
      m.mirrorMessage(batch);
      const auto t1 = Clock::now();
      rawSent += raw.Send();
      const auto t2 = Clock::now();
      mirrorTime += t1 - t0;
      rawTime += t2 - t1;
      rounds++;
    }
    const auto st = m.GetStats();
    mirrorSent = st.Ipv4.PacketsSent;
    mirrorIn = st.Ipv4.PacketsReceived;
    const double mirrorRate = mirrorSent / std::chrono::duration<double>(mirrorTime).count();
    const double rawRate = rawSent / std::chrono::duration<double>(rawTime).count();
    state.counters["mirror_pkts_per_s"] = mirrorRate;
    state.counters["raw_pkts_per_s"] = rawRate;
    state.counters["mirror_over_raw"] = rawRate > 0 ? mirrorRate / rawRate : 0;
    if (mirrorIn != static_cast<uint64_t>(rounds * kSlots) || mirrorSent != mirrorIn ||
        rawSent != rounds * kSlots) {
      state.SkipWithError("not every packet was sent");
    }
  }
  veth->OnRemove();
}
BENCHMARK(BM_MirrorVsRawSendmmsg)->Unit(benchmark::kMicrosecond);

}  // namespace

int main(int argc, char** argv) {
  // Before any thread starts: a private namespace with lo up.
  if (::geteuid() == 0) {
    if (::unshare(CLONE_NEWNET) != 0) {
      g_netnsError = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
    } else if (!LoUp()) {
      g_netnsError = "cannot bring lo up";
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
