// ctest-labels: unit
// The mirror with real raw sockets inside a network namespace of its own (root only): packets are
// caught with a UDP socket bound to the destination and with a packet socket on lo.
#include "emu/plugins/vexa_proxy/traffic_mirror.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <linux/if_packet.h>
#include <net/ethernet.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <deque>
#include <functional>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

#include "emu/log/logger.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;
using Bytes = std::vector<uint8_t>;

// ---- the network namespace ----

std::string g_skip;  // why the tests cannot run, empty when they can

// Reads the current flags, adds IFF_UP and writes them back, so the interface's other flags
// survive. The socket only serves as a handle for the ioctls.
bool SetIfFlagsUp(const char* name) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  ifreq ifr{};
  // Copies at most IFNAMSIZ - 1 characters into a zeroed struct, so the name stays terminated even
  // when it is cut.
  std::strncpy(ifr.ifr_name, name, IFNAMSIZ - 1);
  bool ok = ::ioctl(fd, SIOCGIFFLAGS, &ifr) == 0;
  ifr.ifr_flags = static_cast<short>(ifr.ifr_flags | IFF_UP);
  ok = ok && ::ioctl(fd, SIOCSIFFLAGS, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Changes the MTU for the whole namespace, so a test that lowers it must put it back for the tests
// that follow.
bool SetLoMtu(int mtu) {
  const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  ifreq ifr{};
  std::strncpy(ifr.ifr_name, "lo", IFNAMSIZ - 1);
  ifr.ifr_mtu = mtu;
  const bool ok = ::ioctl(fd, SIOCSIFMTU, &ifr) == 0;
  ::close(fd);
  return ok;
}

// Adds an IPv6 address to lo (no duplicate detection on loopback: usable at once).
bool AddIpv6ToLo(const char* addr) {
  // The layout the kernel expects for SIOCSIFADDR on an IPv6 socket: address, prefix length,
  // interface index. The order and sizes of the fields must not change.
  struct {
    in6_addr addr;
    uint32_t prefixlen;
    int ifindex;
  } req{};
  if (inet_pton(AF_INET6, addr, &req.addr) != 1) return false;
  // A prefix of 128 covers this single address and no neighbours.
  req.prefixlen = 128;
  req.ifindex = static_cast<int>(if_nametoindex("lo"));
  const int fd = ::socket(AF_INET6, SOCK_DGRAM, 0);
  const bool ok = fd >= 0 && ::ioctl(fd, SIOCSIFADDR, &req) == 0;
  if (fd >= 0) ::close(fd);
  return ok;
}

// The whole test program moves into a fresh network namespace (before any thread starts): only
// lo, up, with 2001:db8::a added.
class NetnsEnv : public ::testing::Environment {
 public:
  // Leaves a reason in g_skip instead of failing, and the fixture turns it into a skip. unshare
  // moves only the calling thread; threads and child processes created later inherit the new
  // namespace, which is why this must run before the receiver thread exists.
  void SetUp() override {
    // One test captures stdout and searches it for the mirror's debug lines, so the logger must
    // write there, and at Debug level.
    emu::SetLoggerOutput("stdout");
    emu::GetOrCreateLogger("Proxy", emu::Level::Debug).SetLevel(emu::Level::Debug);
    if (::geteuid() != 0) {
      g_skip = "needs root: raw sockets and a network namespace";
      return;
    }
    if (::unshare(CLONE_NEWNET) != 0) {
      g_skip = std::string("unshare(CLONE_NEWNET): ") + std::strerror(errno);
      return;
    }
    if (!SetIfFlagsUp("lo")) g_skip = "cannot bring lo up";
    // Tried only while no reason is recorded, so the first failure is the one reported.
    if (g_skip.empty() && !AddIpv6ToLo("2001:db8::a")) g_skip = "cannot add 2001:db8::a to lo";
  }
};
// The initialiser registers the environment during static initialisation, before the tests run.
// GoogleTest takes ownership of the object and deletes it.
const auto* const kEnv = ::testing::AddGlobalTestEnvironment(new NetnsEnv);

// ---- peers ----

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

struct Dgram {
  std::string from;  // "ip:port" / "[ip]:port"
  std::string data;
};

// A UDP socket bound to a local address: the mirror destination.
class UdpSink {
 public:
  // Picks the family by looking for a colon in the address. Port 0 lets the kernel choose a free
  // port, which is read back below so that port() gives the real one. Check ok() before use: a
  // failed bind is only recorded.
  UdpSink(const char* ip, uint16_t port) {
    v6_ = std::strchr(ip, ':') != nullptr;
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    sockaddr_storage ss{};
    socklen_t len;
    if (v6_) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      len = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip, &a->sin_addr);
      len = sizeof(sockaddr_in);
    }
    ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&ss), len) == 0;
    // getsockname reads the buffer size from len and overwrites it, so it is reset to the full
    // storage first.
    len = sizeof(ss);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = ntohs(v6_ ? reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port
                      : reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~UdpSink() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  // The next datagram within `limit`, or nothing.
  std::optional<Dgram> Recv(std::chrono::milliseconds limit = 3000ms) {
    pollfd p{fd_, POLLIN, 0};
    // A timeout gives 0 and an error gives -1; both end as "nothing received".
    if (::poll(&p, 1, static_cast<int>(limit.count())) != 1) return std::nullopt;
    // Larger than the biggest UDP datagram, so the payload is not cut.
    std::vector<char> buf(70000);
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    const ssize_t n =
        ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&ss), &len);
    if (n < 0) return std::nullopt;
    char text[INET6_ADDRSTRLEN] = {};
    Dgram d;
    if (ss.ss_family == AF_INET) {
      auto* a = reinterpret_cast<sockaddr_in*>(&ss);
      inet_ntop(AF_INET, &a->sin_addr, text, sizeof text);
      d.from = std::string(text) + ":" + std::to_string(ntohs(a->sin_port));
    } else {
      auto* a = reinterpret_cast<sockaddr_in6*>(&ss);
      inet_ntop(AF_INET6, &a->sin6_addr, text, sizeof text);
      d.from = "[" + std::string(text) + "]:" + std::to_string(ntohs(a->sin6_port));
    }
    // Built from a length, not as a C string, so zero bytes in the payload are kept.
    d.data.assign(buf.data(), static_cast<size_t>(n));
    return d;
  }

 private:
  int fd_ = -1;
  bool v6_ = false;
  bool ok_ = false;
  uint16_t port_ = 0;
};

// A packet socket on lo: the IP packets that arrive (not the outgoing copies).
class LoTap {
 public:
  // SOCK_DGRAM on a packet socket strips the link-layer header, so a received buffer starts at the
  // IP header. Open the tap before sending: it sees only packets that pass after it is bound.
  LoTap() {
    fd_ = ::socket(AF_PACKET, SOCK_DGRAM, htons(ETH_P_ALL));
    sockaddr_ll a{};
    a.sll_family = AF_PACKET;
    a.sll_protocol = htons(ETH_P_ALL);
    a.sll_ifindex = static_cast<int>(if_nametoindex("lo"));
    ok_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
  }
  ~LoTap() { ::close(fd_); }
  bool ok() const { return ok_; }
  // The next incoming UDP packet to `dport`, whole IP packet.
  std::optional<Bytes> NextUdpTo(uint16_t dport, std::chrono::milliseconds limit = 3000ms) {
    // One deadline covers the whole search. Packets that do not match use up part of it rather
    // than starting the wait again.
    const auto deadline = std::chrono::steady_clock::now() + limit;
    Bytes buf(70000);
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd_, POLLIN, 0};
      // After a timeout or an interrupted poll the loop goes round once more and works out the
      // remaining time, which ends the search when none is left.
      if (::poll(&p, 1, static_cast<int>(left.count())) != 1) continue;
      sockaddr_ll from{};
      socklen_t len = sizeof(from);
      const ssize_t n =
          ::recvfrom(fd_, buf.data(), buf.size(), 0, reinterpret_cast<sockaddr*>(&from), &len);
      // On loopback a packet socket sees each packet twice, once leaving and once arriving.
      // Without this test the same packet would be returned two times and later calls would get
      // stale ones.
      if (n <= 0 || from.sll_pkttype == PACKET_OUTGOING) continue;
      Bytes pkt(buf.begin(), buf.begin() + n);
      // Assumes a plain header: 20 bytes for IPv4 without options, 40 for IPv6 without extension
      // headers. The high four bits of the first byte give the version.
      const size_t ipLen = (pkt[0] >> 4) == 4 ? 20 : 40;
      // The protocol number is byte 9 in IPv4 and the next-header field, byte 6, in IPv6; 17 is
      // UDP.
      const uint8_t proto = (pkt[0] >> 4) == 4 ? pkt[9] : pkt[6];
      if (pkt.size() < ipLen + 8 || proto != 17) continue;
      // The destination port is the third and fourth byte of the UDP header, high byte first: 0x27
      // and 0x0B give 9995.
      if ((pkt[ipLen + 2] << 8 | pkt[ipLen + 3]) != dport) continue;
      return pkt;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

// The plain Internet checksum of `b` (0 when a packet with its checksum field included is valid).
uint16_t Checksum(const Bytes& b) {
  uint64_t s = 0;
  for (size_t i = 0; i < b.size(); i += 2)
    s += (static_cast<uint64_t>(b[i]) << 8) + (i + 1 < b.size() ? b[i + 1] : 0);
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s & 0xFFFF);
}

// Checks ports, TTL/hop limit 64 and both checksums of a caught packet; returns the source.
std::string CheckCaught(const Bytes& pkt, uint16_t sport, uint16_t dport,
                        const std::string& payload) {
  // Everything is read from the raw bytes, so the packet builder's output is checked independently
  // of its own code. The EXPECTs record failures without stopping, and the source text is returned
  // for the caller to compare.
  const bool v4 = (pkt[0] >> 4) == 4;
  const size_t ipLen = v4 ? 20 : 40;
  const Bytes udp(pkt.begin() + static_cast<long>(ipLen), pkt.end());
  const size_t ulen = udp.size();
  // The UDP checksum also covers a pseudo header that is not in the packet, so it is rebuilt here
  // and placed in front of the UDP bytes.
  Bytes pseudo;
  char text[INET6_ADDRSTRLEN] = {};
  if (v4) {
    EXPECT_EQ(pkt[8], 64) << "TTL";
    EXPECT_EQ(Checksum(Bytes(pkt.begin(), pkt.begin() + 20)), 0) << "IPv4 header checksum";
    // Bytes 12 to 19 are the IPv4 source and destination. A zero byte, protocol 17 and the 16-bit
    // UDP length complete the pseudo header.
    pseudo.assign(pkt.begin() + 12, pkt.begin() + 20);
    pseudo.insert(pseudo.end(),
                  {0, 17, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen)});
    inet_ntop(AF_INET, pkt.data() + 12, text, sizeof text);
  } else {
    EXPECT_EQ(pkt[7], 64) << "hop limit";
    // Bytes 8 to 39 are the two IPv6 addresses. Here the length takes four bytes, followed by
    // three zeros and the next header 17.
    pseudo.assign(pkt.begin() + 8, pkt.begin() + 40);
    pseudo.insert(pseudo.end(),
                  {0, 0, static_cast<uint8_t>(ulen >> 8), static_cast<uint8_t>(ulen), 0, 0, 0, 17});
    inet_ntop(AF_INET6, pkt.data() + 8, text, sizeof text);
  }
  EXPECT_EQ(udp[0] << 8 | udp[1], sport);
  EXPECT_EQ(udp[2] << 8 | udp[3], dport);
  // The length field must equal all bytes after the IP header, so this also catches trailing
  // bytes.
  EXPECT_EQ(static_cast<size_t>(udp[4] << 8 | udp[5]), ulen);
  // In UDP over IPv4 a zero field means "no checksum", which a receiver would accept, so its
  // presence is tested separately from its value.
  EXPECT_NE(udp[6] << 8 | udp[7], 0) << "UDP checksum present";
  pseudo.insert(pseudo.end(), udp.begin(), udp.end());
  EXPECT_EQ(Checksum(pseudo), 0) << "UDP checksum";
  EXPECT_EQ(std::string(udp.begin() + 8, udp.end()), payload);
  return text;
}

// Datagram records filled by hand, as the receiver fills them.
class Slots {
 public:
  void Add(const char* ip, uint16_t port, std::string payload) {
    // The string is stored first and its buffer address taken afterwards. Short strings keep their
    // characters inside the object, so the address of the parameter's data, or of an element a
    // vector later moved, would no longer be valid.
    payloads_.push_back(std::move(payload));
    std::string& p = payloads_.back();
    emu::MsgSlot s;
    s.Buf = reinterpret_cast<uint8_t*>(p.data());
    s.Cap = s.N = static_cast<uint32_t>(p.size());
    if (std::strchr(ip, ':')) {
      auto* a = reinterpret_cast<sockaddr_in6*>(&s.Addr);
      a->sin6_family = AF_INET6;
      a->sin6_port = htons(port);
      inet_pton(AF_INET6, ip, &a->sin6_addr);
      s.AddrLen = sizeof(sockaddr_in6);
    } else {
      auto* a = reinterpret_cast<sockaddr_in*>(&s.Addr);
      a->sin_family = AF_INET;
      a->sin_port = htons(port);
      inet_pton(AF_INET, ip, &a->sin_addr);
      s.AddrLen = sizeof(sockaddr_in);
    }
    slots_.push_back(s);
  }
  // Valid until the next Add, which may reallocate slots_, and while this object lives.
  std::span<const emu::MsgSlot> Span() const { return slots_; }

 private:
  std::deque<std::string> payloads_;  // stable addresses
  std::vector<emu::MsgSlot> slots_;
};

// The IPv6 half keeps its defaults, which are disabled. The port is 64 bits wide so that tests can
// pass values such as 70000.
TrafficMirrorConfig V4Only(const char* ip, int64_t port) {
  TrafficMirrorConfig c;
  c.Ipv4 = {.Enabled = true, .DestIp = ip, .DestPort = port};
  return c;
}
TrafficMirrorConfig V6Only(const char* ip, int64_t port) {
  TrafficMirrorConfig c;
  c.Ipv6 = {.Enabled = true, .DestIp = ip, .DestPort = port};
  return c;
}

// A mirror on a real receiver (port chosen by the system). The test thread plays the main loop.
class Mirror : public ::testing::Test {
 protected:
  void SetUp() override {
    // The skip returns before anything is created, so veth and m stay null for TearDown.
    if (!g_skip.empty()) GTEST_SKIP() << g_skip;
    auto r = emu::NewVethIFUdp(0, nullptr);
    ASSERT_TRUE(r.ok()) << r.error().What();
    veth = std::move(r.value());
    m = std::make_unique<TrafficMirror>(veth.get());
    m->Init();
  }
  void TearDown() override {
    // The mirror goes first: its destructor may remove the callback through veth, which must still
    // exist.
    m.reset();
    if (veth) veth->OnRemove();
  }

  // Sends `payload` to the receiver from 127.0.0.1 and serves batches until the receiver counted
  // it; returns the sender's port.
  uint16_t SendThroughReceiver(const std::string& payload) {
    // Started on first use, so tests that only call mirrorMessage run without the receive thread.
    if (!veth->RxThreadRunning()) veth->StartRxThread();
    const int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<uint16_t>(veth->GetListenPort()));
    // Read before sending; afterwards the datagram could already be counted and the wait below
    // would never see the number rise.
    const uint64_t before = veth->GetStats().RxPkts;
    EXPECT_EQ(
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof(a)),
        static_cast<ssize_t>(payload.size()));
    // The socket was never bound, so the kernel gave it a port during sendto. It has to be read
    // after the send and before the close.
    sockaddr_in self{};
    socklen_t len = sizeof(self);
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&self), &len);
    ::close(fd);
    // Draining the channel and calling OnRxStream here, on the test thread, runs the mirror
    // callback too. When this returns, the datagram has been handled and the mirror's counters can
    // be compared without a race.
    EXPECT_TRUE(WaitFor([&] {
      while (auto item = veth->GetC()->TryRecv()) veth->OnRxStream(std::move(*item));
      return veth->GetStats().RxPkts > before;
    }));
    return ntohs(self.sin_port);
  }

  std::unique_ptr<emu::VethIFUdp> veth;
  std::unique_ptr<TrafficMirror> m;
};

TEST_F(Mirror, Ipv4PacketLeavesWithTheExporterSourceTtl64AndAValidChecksum) {
  UdpSink sink("127.0.0.1", 9995);
  LoTap tap;
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(tap.ok());
  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", 9995)).ok());
  EXPECT_TRUE(m->Started());

  Slots s;
  s.Add("192.0.2.7", 2055, "ipfix-record-1");
  m->mirrorMessage(s.Span());

  auto d = sink.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->from, "192.0.2.7:2055");
  EXPECT_EQ(d->data, "ipfix-record-1");
  // The tap keeps its own copy of the traffic, so reading the datagram from the sink did not
  // consume this packet.
  auto pkt = tap.NextUdpTo(9995);
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ(CheckCaught(*pkt, 2055, 9995, "ipfix-record-1"), "192.0.2.7");

  // Through the real receiver: the sender arrives IPv4-mapped and leaves as its IPv4 address.
  const uint16_t sport = SendThroughReceiver("via-receiver");
  d = sink.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->from, "127.0.0.1:" + std::to_string(sport));
  EXPECT_EQ(d->data, "via-receiver");
  pkt = tap.NextUdpTo(9995);
  ASSERT_TRUE(pkt.has_value());
  EXPECT_EQ(CheckCaught(*pkt, sport, 9995, "via-receiver"), "127.0.0.1");

  const TrafficMirroringStats st = m->GetStats();
  // Fields left out of the initialiser are zero, so each comparison also proves that there were no
  // stops, drops or errors.
  EXPECT_EQ(st.Global,
            (TrafficMirrorCounters{.Started = 1, .PacketsReceived = 2, .PacketsSent = 2}));
  EXPECT_EQ(st.Ipv4,
            (TrafficMirrorConnCounters{
                .Started = 1, .ConfigUpdates = 1, .PacketsReceived = 2, .PacketsSent = 2}));
  // The disabled family still counts one update: before its first open its address prints as
  // "<nil>", which the default settings do not match.
  EXPECT_EQ(st.Ipv6, (TrafficMirrorConnCounters{.ConfigUpdates = 1}));
}

TEST_F(Mirror, Ipv6PacketLeavesWithTheExporterSourceAndAValidChecksum) {
  UdpSink sink("::1", 0);
  LoTap tap;
  ASSERT_TRUE(sink.ok());
  ASSERT_TRUE(tap.ok());
  ASSERT_TRUE(m->SetConfig(V6Only("::1", sink.port())).ok());

  // More datagrams than the 64 packet buffers: sent in two batch sends, none lost.
  Slots s;
  // A different source port and payload for each datagram lets the loop below detect loss,
  // duplicates and reordering.
  for (int i = 0; i < 100; i++)
    s.Add("2001:db8::7", static_cast<uint16_t>(2000 + i), "v6-" + std::to_string(i));
  m->mirrorMessage(s.Span());
  for (int i = 0; i < 100; i++) {
    auto d = sink.Recv();
    ASSERT_TRUE(d.has_value()) << i;
    EXPECT_EQ(d->from, "[2001:db8::7]:" + std::to_string(2000 + i));
    EXPECT_EQ(d->data, "v6-" + std::to_string(i));
  }
  auto pkt = tap.NextUdpTo(sink.port());
  ASSERT_TRUE(pkt.has_value());
  // The tap has queued the packets in order, so the first one found is datagram 0, from port 2000.
  EXPECT_EQ(CheckCaught(*pkt, 2000, sink.port(), "v6-0"), "2001:db8::7");
  const TrafficMirroringStats st = m->GetStats();
  EXPECT_EQ(st.Global.PacketsSent, 100u);
  EXPECT_EQ(st.Ipv6.PacketsSent, 100u);
  EXPECT_EQ(st.Ipv6.PacketsReceived, 100u);
}

TEST_F(Mirror, DatagramsOfAClosedFamilyAreCountedAsDropped) {
  UdpSink sink("127.0.0.1", 0);
  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", sink.port())).ok());
  Slots s;
  // Three senders, two families: the plain IPv6 one meets a closed connection, while the IPv4 and
  // the mapped one both go to the open IPv4 connection.
  s.Add("2001:db8::7", 2055, "v6-sender");
  s.Add("192.0.2.7", 2055, "v4-sender");
  s.Add("::ffff:192.0.2.8", 2056, "mapped-sender");
  m->mirrorMessage(s.Span());

  auto d1 = sink.Recv(), d2 = sink.Recv();
  ASSERT_TRUE(d1 && d2);
  EXPECT_EQ(d1->from, "192.0.2.7:2055");
  EXPECT_EQ(d2->from, "192.0.2.8:2056");
  const TrafficMirroringStats st = m->GetStats();
  // The global counter includes the dropped datagram: 3 received, 2 sent, 1 dropped under IPv6.
  EXPECT_EQ(st.Global.PacketsReceived, 3u);
  EXPECT_EQ(st.Global.PacketsSent, 2u);
  EXPECT_EQ(st.Ipv4.PacketsReceived, 2u);
  EXPECT_EQ(st.Ipv4.PacketsDropped, 0u);
  EXPECT_EQ(st.Ipv6, (TrafficMirrorConnCounters{
                         .ConfigUpdates = 1, .PacketsReceived = 1, .PacketsDropped = 1}));
}

// Started, Stopped and ConfigUpdates of one family.
struct Opens {
  uint64_t started, stopped, updates;
  bool operator==(const Opens&) const = default;
};
Opens OpensOf(const TrafficMirrorConnCounters& c) {
  return {c.Started, c.Stopped, c.ConfigUpdates};
}
// GoogleTest finds this by argument-dependent lookup and uses it to print readable values when a
// comparison fails.
void PrintTo(const Opens& o, std::ostream* os) {
  *os << "{started " << o.started << ", stopped " << o.stopped << ", config_updates " << o.updates
      << "}";
}

TEST_F(Mirror, UnchangedSettingsAreNotReappliedAndOtherFormsReopen) {
  UdpSink a("127.0.0.1", 0), b("127.0.0.1", 0);
  // Same enabled configuration twice, canonical text: one update, one open. The disabled IPv6
  // family, never opened, counts an update every time.
  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", a.port())).ok());
  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", a.port())).ok());
  EXPECT_EQ(OpensOf(m->GetStats().Ipv4), (Opens{1, 0, 1}));
  // Two SetConfig calls, two updates, no open: a family that was never opened has no applied
  // address to compare equal with.
  EXPECT_EQ(OpensOf(m->GetStats().Ipv6), (Opens{0, 0, 2}));
  EXPECT_EQ(m->GetStats().Global.Started, 1u);

  // Only the port changes: reopened (no "stopped": that counts disabling configurations).
  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", b.port())).ok());
  EXPECT_EQ(OpensOf(m->GetStats().Ipv4), (Opens{2, 0, 2}));
  EXPECT_TRUE(m->Started());
  Slots s;
  s.Add("192.0.2.7", 2055, "to-b");
  m->mirrorMessage(s.Span());
  auto d = b.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, "to-b");
  // Proves a negative, so the wait is short; b already has the datagram, and a copy for a would
  // have been sent no later.
  EXPECT_FALSE(a.Recv(50ms).has_value());

  // The IPv4-mapped form of the same address never matches the applied one.
  ASSERT_TRUE(m->SetConfig(V4Only("::ffff:127.0.0.1", b.port())).ok());
  ASSERT_TRUE(m->SetConfig(V4Only("::ffff:127.0.0.1", b.port())).ok());
  // The two calls above each reopened the connection, taking opens and updates from 2 to 4.
  EXPECT_EQ(OpensOf(m->GetStats().Ipv4), (Opens{4, 0, 4}));

  // IPv6 in upper case reopens on every update; the canonical text of the applied address then
  // matches at once. IPv4 (applied as 127.0.0.1 from the mapped text) stays unchanged meanwhile.
  TrafficMirrorConfig both = V4Only("127.0.0.1", b.port());
  ASSERT_TRUE(m->SetConfig(both).ok());
  // Taken as a base because the disabled IPv6 family has counted an update on every SetConfig so
  // far; from here only the changes matter.
  const uint64_t v6Updates = m->GetStats().Ipv6.ConfigUpdates;
  both.Ipv6 = {.Enabled = true, .DestIp = "2001:DB8::A", .DestPort = 9995};
  // Each round opens the socket again, since the applied address prints in lower case and differs
  // from the upper-case setting. Opens and updates therefore both rise by one per round.
  for (uint64_t i = 1; i <= 3; i++) {
    ASSERT_TRUE(m->SetConfig(both).ok());
    EXPECT_EQ(OpensOf(m->GetStats().Ipv6), (Opens{i, 0, v6Updates + i}));
  }
  // Same address and port as the applied ones, now in canonical text: neither of the two calls
  // below counts anything.
  both.Ipv6.DestIp = "2001:db8::a";
  ASSERT_TRUE(m->SetConfig(both).ok());
  ASSERT_TRUE(m->SetConfig(both).ok());
  EXPECT_EQ(OpensOf(m->GetStats().Ipv6), (Opens{3, 0, v6Updates + 3}));
  EXPECT_EQ(OpensOf(m->GetStats().Ipv4), (Opens{4, 0, 4}));
  EXPECT_EQ(m->GetStats().Global.Started, 1u);
  EXPECT_EQ(m->GetStats().Global.Stopped, 0u);
}

TEST_F(Mirror, UpdatesWhileBothFamiliesStayDisabledOnlyCountConfigUpdates) {
  for (int i = 0; i < 3; i++) ASSERT_TRUE(m->SetConfig(TrafficMirrorConfig{}).ok());
  TrafficMirroringStats want;
  // Both families never opened, so each of the three calls counts as a change for both, with no
  // open, stop or error.
  want.Ipv4.ConfigUpdates = want.Ipv6.ConfigUpdates = 3;
  EXPECT_EQ(m->GetStats(), want);
  EXPECT_FALSE(m->Started());
}

TEST_F(Mirror, DisablingBothRemovesTheCallbackAndForwardingGoesOn) {
  UdpSink sink("127.0.0.1", 0);
  int collected = 0;
  // Stands in for the collector, to show that its delivery does not depend on whether the mirror
  // is installed.
  veth->SetNibCb([&](emu::UdpDataForCb&) {
    collected++;
    return emu::RC::RCOk;
  });
  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", sink.port())).ok());
  SendThroughReceiver("one");
  ASSERT_TRUE(sink.Recv().has_value());
  // Can be read at once, because SendThroughReceiver returns only after the batch was handled on
  // this thread.
  EXPECT_EQ(m->GetStats().Global.PacketsReceived, 1u);

  ASSERT_TRUE(m->SetConfig(TrafficMirrorConfig{}).ok());
  EXPECT_FALSE(m->Started());
  SendThroughReceiver("two");
  EXPECT_EQ(collected, 2) << "the collector still gets every datagram";
  EXPECT_EQ(m->GetStats().Global.PacketsReceived, 1u) << "the mirror callback was removed";
  EXPECT_FALSE(sink.Recv(50ms).has_value());
  // Disabling in both families again is an unchanged configuration.
  ASSERT_TRUE(
      m->SetConfig(TrafficMirrorConfig{.Ipv4 = {.DestIp = "127.0.0.1", .DestPort = sink.port()},
                                       .Ipv6 = {}})
          .ok());
  {
    const TrafficMirroringStats st = m->GetStats();
    EXPECT_EQ(st.Global, (TrafficMirrorCounters{
                             .Started = 1, .Stopped = 1, .PacketsReceived = 1, .PacketsSent = 1}));
    EXPECT_EQ(st.Ipv4.Stopped, 1u);
    // One update for enabling and one for disabling. The call just above added none: the closed
    // connection still reports its last address and port, and the settings repeat them.
    EXPECT_EQ(st.Ipv4.ConfigUpdates, 2u);
  }

  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", sink.port())).ok());
  EXPECT_TRUE(m->Started());
  SendThroughReceiver("three");
  auto d = sink.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, "three");
  EXPECT_EQ(collected, 3);
  const TrafficMirroringStats st = m->GetStats();
  EXPECT_EQ(st.Global.Started, 2u);
  EXPECT_EQ(st.Global.PacketsReceived, 2u);
  EXPECT_EQ(st.Ipv4.Started, 2u);
}

TEST_F(Mirror, ConfigurationErrorsLeaveTheFamilyClosed) {
  struct Case {
    const char* name;
    TrafficMirrorConfig cfg;
    const char* errHas;
  };
  const Case cases[] = {
      {"no route", V4Only("10.9.9.9", 9995), "Network is unreachable"},
      {"not an address", V4Only("collector.example", 9995), "not an IP address"},
      {"port out of range", V4Only("127.0.0.1", 70000), "dest_port"},
      {"ipv6 address for ipv4", V4Only("::1", 9995), "invalid destination address ::1 for ipv4"},
      {"ipv4 address for ipv6", V6Only("127.0.0.1", 9995),
       "invalid destination address 127.0.0.1 for ipv6"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new mirror for each case starts the counters at zero, so the exact comparison below
    // depends on the round alone.
    TrafficMirror mm(veth.get());
    mm.Init();
    for (uint64_t round = 1; round <= 2; round++) {  // the next update tries again
      emu::Error err = mm.SetConfig(c.cfg);
      ASSERT_FALSE(err.ok());
      EXPECT_NE(err.What().find(c.errHas), std::string::npos) << err.What();
      const TrafficMirrorConnCounters& f =
          c.cfg.Ipv4.Enabled ? mm.GetStats().Ipv4 : mm.GetStats().Ipv6;
      // A failed family is still closed while the settings ask for it open, so repeating them is a
      // change again: round 2 gives two updates and two errors.
      EXPECT_EQ(f, (TrafficMirrorConnCounters{.ConfigUpdates = round, .ConfigErrors = round}));
      EXPECT_FALSE(mm.Started());
    }
  }
  // An IPv4 failure returns at once: the IPv6 settings are not applied.
  TrafficMirrorConfig both = V4Only("10.9.9.9", 9995);
  both.Ipv6 = {.Enabled = true, .DestIp = "::1", .DestPort = 9995};
  ASSERT_FALSE(m->SetConfig(both).ok());
  // Not even ConfigUpdates moved, which shows that the IPv6 settings were never looked at.
  EXPECT_EQ(m->GetStats().Ipv6, TrafficMirrorConnCounters{});
  EXPECT_FALSE(m->Started());
}

TEST_F(Mirror, BuildAndSendFailuresAreCountedAndLogged) {
  UdpSink sink("127.0.0.1", 0);
  ASSERT_TRUE(m->SetConfig(V4Only("127.0.0.1", sink.port())).ok());
  // With lo's MTU at 1500 a 3000-byte packet cannot leave (raw packets are not fragmented): the
  // batch send goes on after it; the packets before and after it count as sent.
  ASSERT_TRUE(SetLoMtu(1500));
  Slots s;
  s.Add("192.0.2.7", 1, "first");
  // With 28 bytes of headers this makes 3028 bytes: it builds without error and fails only when
  // sent.
  s.Add("192.0.2.7", 2, std::string(3000, 'x'));
  // The largest IPv4 UDP payload is 65535 - 20 - 8 = 65507 bytes; this one has 65508, so it fails
  // in Write and never reaches the send.
  s.Add("192.0.2.7", 3, std::string(65535 - 28 + 1, 'y'));  // does not fit an IPv4 packet
  s.Add("192.0.2.7", 4, "last");
  ::testing::internal::CaptureStdout();
  m->mirrorMessage(s.Span());
  const std::string out = ::testing::internal::GetCapturedStdout();
  // Restored right after the batch, since lo is shared by the remaining tests.
  ASSERT_TRUE(SetLoMtu(65536));

  auto d = sink.Recv();
  ASSERT_TRUE(d.has_value());
  EXPECT_EQ(d->data, "first");
  auto e = sink.Recv();
  ASSERT_TRUE(e.has_value()) << "the packet after the one that could not be sent was lost";
  EXPECT_EQ(e->data, "last");
  EXPECT_EQ(e->from, "192.0.2.7:4");
  const TrafficMirroringStats st = m->GetStats();
  // The four datagrams add up: one build error, one packet refused by the send, and two sent.
  EXPECT_EQ(st.Ipv4.PacketsReceived, 4u);
  EXPECT_EQ(st.Ipv4.PacketBuildErrors, 1u);
  EXPECT_EQ(st.Ipv4.PacketsSent, 2u);
  EXPECT_EQ(st.Global.PacketsSent, 2u);
  EXPECT_NE(out.find("error creating packet. err: failed serialize packet: "), std::string::npos)
      << out;
  EXPECT_NE(out.find("error sending ipv4 packets. err: sendmmsg: Message too long"),
            std::string::npos)
      << out;
  EXPECT_NE(out.find("\"service\":\"Proxy\""), std::string::npos) << out;
}

TEST_F(Mirror, CounterGroupsAndNames) {
  emu::CCounterDbVec* v = m->GetCdbv();
  EXPECT_EQ(v->Name, "TrafficMirroring");
  ASSERT_EQ(v->Vec.size(), 3u);
  // The order is the one in which Init adds the groups, and the indexes used below depend on it.
  const std::vector<std::string> groups{"Global", "ipv4", "ipv6"};
  const std::vector<std::string> global{"Started", "Stopped", "PacketsReceived", "PacketsSent"};
  const std::vector<std::string> conn{"Started",      "Stopped",          "ConfigUpdates",
                                      "ConfigErrors", "PacketsReceived",  "PacketsDropped",
                                      "PacketsSent",  "PacketBuildErrors"};
  for (size_t i = 0; i < 3; i++) {
    emu::CCounterDb* db = v->Vec[i];
    EXPECT_EQ(db->Name, groups[i]);
    const auto& names = i == 0 ? global : conn;
    ASSERT_EQ(db->Vec.size(), names.size());
    for (size_t k = 0; k < names.size(); k++) {
      EXPECT_EQ(db->Vec[k]->Name, names[k]);
      EXPECT_EQ(db->Vec[k]->Info, emu::kCounterInfo);
      // Init fills in MetricHelp only, so the Help and Unit texts stay empty.
      EXPECT_TRUE(db->Vec[k]->Help.empty());
      EXPECT_TRUE(db->Vec[k]->Unit.empty());
    }
  }
  // The records point at the live counters.
  ASSERT_TRUE(m->SetConfig(TrafficMirrorConfig{}).ok());
  // The group was built before this SetConfig, yet it shows the new value, because the record
  // reads the field through its address. Vec[1] is the ipv4 group.
  EXPECT_EQ(v->Vec[1]->Find("ConfigUpdates")->GetValAsString(), "1");
}

// Without root, enabling is refused and nothing changes; disabled settings are still applied.
TEST_F(Mirror, NonRootCannotEnableAndInstallsNoCallback) {
  // The identity change cannot be undone, so it happens in a child. The child works on a copy of
  // the receiver, and the fixture in the parent stays root and unchanged.
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // Sets the real, effective and saved ids together, so root cannot be regained. Each failing
    // step has its own exit code, which tells the parent where the child stopped; _exit skips the
    // exit handlers inherited from the test program.
    if (::setresuid(65534, 65534, 65534) != 0) ::_exit(10);
    if (CheckIsRootUser()) ::_exit(11);
    TrafficMirror mm(veth.get());
    mm.Init();
    emu::Error err = mm.SetConfig(V4Only("127.0.0.1", 9995));
    if (err.ok() || err.What() != "enabling traffic mirroring requires root privilages")
      ::_exit(12);
    // The refusal comes before any family is touched, so every counter must still be zero,
    // ConfigUpdates included.
    if (mm.Started() || !(mm.GetStats() == TrafficMirroringStats{})) ::_exit(13);
    if (!mm.SetConfig(TrafficMirrorConfig{}).ok()) ::_exit(14);
    if (mm.GetStats().Ipv4.ConfigUpdates != 1) ::_exit(15);
    // A callback left on the receiver would make this fatal (status 1).
    veth->SetMirrorCb([](std::span<const emu::MsgSlot>) {});
    veth->DelMirrorCb();
    ::_exit(0);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  // Separates a normal exit from death by a signal; only then does the exit status mean anything.
  ASSERT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace vexa
