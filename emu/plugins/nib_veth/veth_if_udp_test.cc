// ctest-labels: unit;threads
#include "emu/plugins/nib_veth/veth_if_udp.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace emu {
namespace {

using namespace std::chrono_literals;

// A UDP sender bound to one local address, sending to the receiver's port on loopback.
class Sender {
 public:
  // `src` "127.0.0.2" (IPv4) or "::1" (IPv6).
  Sender(const char* src, int port) {
    v6_ = std::strchr(src, ':') != nullptr;
    fd_ = ::socket(v6_ ? AF_INET6 : AF_INET, SOCK_DGRAM, 0);
    EXPECT_GE(fd_, 0);
    if (v6_) {
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      inet_pton(AF_INET6, src, &a.sin6_addr);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      dst6_.sin6_family = AF_INET6;
      dst6_.sin6_addr = in6addr_loopback;
      dst6_.sin6_port = htons(static_cast<uint16_t>(port));
    } else {
      sockaddr_in a{};
      a.sin_family = AF_INET;
      inet_pton(AF_INET, src, &a.sin_addr);
      ok_ = ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof(a)) == 0;
      dst4_.sin_family = AF_INET;
      dst4_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      dst4_.sin_port = htons(static_cast<uint16_t>(port));
    }
    sockaddr_storage ss{};
    socklen_t len = sizeof(ss);
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&ss), &len);
    port_ = v6_ ? ntohs(reinterpret_cast<sockaddr_in6*>(&ss)->sin6_port)
                : ntohs(reinterpret_cast<sockaddr_in*>(&ss)->sin_port);
  }
  ~Sender() { ::close(fd_); }
  bool ok() const { return ok_; }
  uint16_t port() const { return port_; }
  void Send(const std::string& payload) {
    const sockaddr* d =
        v6_ ? reinterpret_cast<const sockaddr*>(&dst6_) : reinterpret_cast<const sockaddr*>(&dst4_);
    const socklen_t dl = v6_ ? sizeof(dst6_) : sizeof(dst4_);
    ASSERT_EQ(::sendto(fd_, payload.data(), payload.size(), 0, d, dl),
              static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }

 private:
  int fd_ = -1;
  bool v6_ = false;
  bool ok_ = false;
  uint16_t port_ = 0;
  sockaddr_in dst4_{};
  sockaddr_in6 dst6_{};
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 5000ms) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

std::vector<uint8_t> Mapped(const char* v4) {
  std::vector<uint8_t> ip(16, 0);
  ip[10] = ip[11] = 0xFF;
  inet_pton(AF_INET, v4, ip.data() + 12);
  return ip;
}

std::vector<uint8_t> V6(const char* v6) {
  std::vector<uint8_t> ip(16, 0);
  inet_pton(AF_INET6, v6, ip.data());
  return ip;
}

// The test thread plays the main loop: it takes batches from the queue and hands them to
// OnRxStream.
class VethUdp : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS");
    ::unsetenv("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF");
  }
  void TearDown() override { ::unsetenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS"); }

  void Make(TimerCtx* tc = nullptr) {
    auto r = NewVethIFUdp(0, tc);
    ASSERT_TRUE(r.ok()) << r.error().What();
    v = std::move(r.value());
  }
  // Main loop: serves batches until `cond` holds.
  bool Pump(const std::function<bool()>& cond) {
    return WaitFor([&] {
      while (auto item = v->GetC()->TryRecv()) v->OnRxStream(std::move(*item));
      return cond();
    });
  }

  std::unique_ptr<VethIFUdp> v;
};

TEST_F(VethUdp, Ipv4AndIpv6SendersArriveInOrderWithTheirClassification) {
  Make();
  Sender s4("127.0.0.2", v->GetListenPort());
  Sender s6("::1", v->GetListenPort());
  ASSERT_TRUE(s4.ok());
  if (!s6.ok()) GTEST_SKIP() << "no IPv6 loopback";

  struct Got {
    std::vector<uint8_t> ip;
    uint16_t port;
    std::string data;
  };
  std::vector<Got> got;
  std::vector<std::string> events;  // "M<n>" for a mirror call, "C" for a collector call
  v->SetMirrorCb([&](std::span<const MsgSlot> slots) {
    events.push_back("M" + std::to_string(slots.size()));
  });
  v->SetNibCb([&](UdpDataForCb& d) {
    events.push_back("C");
    got.push_back(
        {{d.ExpIp.begin(), d.ExpIp.end()}, d.ExpPort, {d.NibData.begin(), d.NibData.end()}});
    return RC::RCOk;
  });
  v->StartRxThread();

  constexpr int kN = 200;
  uint64_t bytes = 0;
  for (int i = 0; i < kN; i++) {
    const std::string p = "dgram-" + std::to_string(i);
    bytes += p.size();
    (i % 3 == 0 ? s6 : s4).Send(p);
  }
  ASSERT_TRUE(Pump([&] { return got.size() >= kN; })) << got.size();

  ASSERT_EQ(got.size(), static_cast<size_t>(kN));
  for (int i = 0; i < kN; i++) {
    EXPECT_EQ(got[i].data, "dgram-" + std::to_string(i));
    if (i % 3 == 0) {
      EXPECT_EQ(got[i].ip, V6("::1"));
      EXPECT_EQ(got[i].port, s6.port());
    } else {
      // The dual-stack socket reports an IPv4 sender as an IPv4-mapped address, passed unchanged.
      EXPECT_EQ(got[i].ip, Mapped("127.0.0.2"));
      EXPECT_EQ(got[i].port, s4.port());
    }
  }
  const VethIfUdpStats& st = v->GetStats();
  EXPECT_EQ(st.ReqIpv6, static_cast<uint64_t>((kN + 2) / 3));
  EXPECT_EQ(st.ReqIpv4, static_cast<uint64_t>(kN - (kN + 2) / 3));
  EXPECT_EQ(st.RxPkts, static_cast<uint64_t>(kN));
  EXPECT_EQ(st.RxBytes, bytes);
  EXPECT_EQ(st.ErrRxParse, 0u);
  EXPECT_EQ(st.ErrBadExporterIp, 0u);

  // One mirror call per batch, before that batch's collector calls, with the batch's count.
  uint64_t batches = 0;
  for (size_t i = 0; i < events.size();) {
    ASSERT_EQ(events[i][0], 'M') << "collector called before the mirror at " << i;
    const size_t n = std::stoul(events[i].substr(1));
    EXPECT_GE(n, 1u);
    EXPECT_LE(n, 64u);
    for (size_t k = 1; k <= n; k++) ASSERT_EQ(events.at(i + k), "C");
    i += n + 1;
    batches++;
  }
  EXPECT_EQ(st.RxBatch, batches);
}

// A datagram of `n` bytes whose content shows where each byte belongs.
std::string Pattern(size_t n, char seed) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return p;
}

struct Seen {
  std::string data;
  uint16_t port;
};

TEST_F(VethUdp, LongDatagramsArriveWholeAlsoSeveralInOneBatch) {
  Make();
  const size_t mtu = static_cast<size_t>(v->GetMtu());
  EXPECT_EQ(v->GetMtu(), GetMaxMtu());
  Sender s4("127.0.0.3", v->GetListenPort());
  Sender s6("::1", v->GetListenPort());
  ASSERT_TRUE(s4.ok());
  // Sent before the reader starts, so that one receive takes them all: long datagrams next to
  // each other and between ordinary ones. 65,507 bytes is the longest UDP payload over IPv4,
  // 65,527 over IPv6.
  std::vector<std::pair<Sender*, std::string>> sent = {
      {&s4, Pattern(mtu, 'a')},
      {&s4, Pattern(mtu + 1, 'b')},
      {&s4, Pattern(9000, 'c')},
      {&s4, Pattern(65507, 'd')},
      {&s4, "short"},
      {&s4, Pattern(9000, 'e')},
      {&s4, Pattern(1501, 'f')},
      {&s4, Pattern(20000, 'g')},
  };
  if (s6.ok()) sent.push_back({&s6, Pattern(65527, 'h')});
  sent.push_back({&s4, "after"});
  uint64_t bytes = 0;
  for (auto& [snd, p] : sent) {
    snd->Send(p);
    bytes += p.size();
  }

  std::vector<Seen> got, mirrored;
  v->SetMirrorCb([&](std::span<const MsgSlot> slots) {
    for (const MsgSlot& m : slots)
      mirrored.push_back({{m.Data().begin(), m.Data().end()}, m.Port()});
  });
  v->SetNibCb([&](UdpDataForCb& d) {
    got.push_back({{d.NibData.begin(), d.NibData.end()}, d.ExpPort});
    return RC::RCOk;
  });
  v->StartRxThread();
  ASSERT_TRUE(Pump([&] { return got.size() >= sent.size(); })) << got.size();
  ASSERT_EQ(got.size(), sent.size());
  ASSERT_EQ(mirrored.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_TRUE(got[i].data == sent[i].second)
        << "datagram " << i << " of " << sent[i].second.size() << " bytes arrived with "
        << got[i].data.size();
    EXPECT_EQ(got[i].port, sent[i].first->port()) << i;
    EXPECT_TRUE(mirrored[i].data == sent[i].second) << i;
  }
  EXPECT_EQ(v->GetStats().RxBatch, 1u);
  EXPECT_EQ(v->GetStats().RxBytes, bytes);
  EXPECT_EQ(v->GetStats().ErrRxTooLong.load(), 0u);

  // The slots are used again: the next long datagrams in the same slots arrive whole too.
  got.clear();
  const std::string again = Pattern(30000, 'k');
  for (int i = 0; i < 3; i++) s4.Send(again);
  ASSERT_TRUE(Pump([&] { return got.size() >= 3; }));
  for (const Seen& g : got) EXPECT_TRUE(g.data == again);
}

// Without the spill a datagram longer than the slot cannot be taken whole: it is dropped and
// counted, never handed on cut, and the datagrams around it keep their own senders.
TEST_F(VethUdp, TooLongForTheSlotIsCountedNotCut) {
  Make();
  v->SetMtu(1500, false);
  Sender a("127.0.0.2", v->GetListenPort());
  Sender b("127.0.0.3", v->GetListenPort());
  ASSERT_TRUE(a.ok() && b.ok());
  a.Send("a1");
  b.Send(Pattern(1501, 'x'));
  b.Send("b1");
  a.Send(Pattern(9000, 'y'));
  a.Send(std::string(1500, 'z'));
  b.Send("b2");

  std::vector<Seen> got;
  size_t mirrored = 0;
  v->SetMirrorCb([&](std::span<const MsgSlot> slots) { mirrored += slots.size(); });
  v->SetNibCb([&](UdpDataForCb& d) {
    got.push_back({{d.NibData.begin(), d.NibData.end()}, d.ExpPort});
    return RC::RCOk;
  });
  v->StartRxThread();
  ASSERT_TRUE(Pump([&] { return got.size() >= 4; }));
  ASSERT_EQ(got.size(), 4u);
  EXPECT_EQ(got[0].data, "a1");
  EXPECT_EQ(got[0].port, a.port());
  EXPECT_EQ(got[1].data, "b1");
  EXPECT_EQ(got[1].port, b.port());
  EXPECT_EQ(got[2].data, std::string(1500, 'z'));
  EXPECT_EQ(got[2].port, a.port());
  EXPECT_EQ(got[3].data, "b2");
  EXPECT_EQ(got[3].port, b.port());
  EXPECT_EQ(mirrored, 4u);
  const VethIfUdpStats& st = v->GetStats();
  EXPECT_EQ(st.ErrRxTooLong.load(), 2u);
  EXPECT_EQ(st.RxPkts, 4u);

  // A receive of long datagrams only hands nothing on.
  const uint64_t batches = st.RxBatch;
  a.Send(Pattern(2000, 'w'));
  ASSERT_TRUE(WaitFor([&] { return st.ErrRxTooLong.load() == 3; }));
  a.Send("last");
  ASSERT_TRUE(Pump([&] { return got.size() >= 5; }));
  EXPECT_EQ(got.back().data, "last");
  EXPECT_EQ(st.RxBatch, batches + 1);
  EXPECT_EQ(st.RxPkts, 5u);
}

TEST_F(VethUdp, WithoutCollectorBatchesAreCountedAndMirroredOnly) {
  Make();
  size_t mirrored = 0;
  v->SetMirrorCb([&](std::span<const MsgSlot> slots) { mirrored += slots.size(); });
  v->StartRxThread();
  Sender s("127.0.0.2", v->GetListenPort());
  for (int i = 0; i < 10; i++) s.Send("x");
  ASSERT_TRUE(Pump([&] { return v->GetStats().RxPkts >= 10; }));
  const VethIfUdpStats& st = v->GetStats();
  EXPECT_EQ(st.RxPkts, 10u);
  EXPECT_EQ(mirrored, 10u);
  EXPECT_GE(st.RxBatch, 1u);
  EXPECT_EQ(st.RxBytes, 0u);
  EXPECT_EQ(st.ReqIpv4, 0u);
  EXPECT_EQ(st.ReqIpv6, 0u);

  // The collector's non-OK answers are counted, and processing goes on.
  int calls = 0;
  v->SetNibCb([&](UdpDataForCb&) { return ++calls % 2 ? RC::RCErrBadLength : RC::RCOk; });
  for (int i = 0; i < 4; i++) s.Send("y");
  ASSERT_TRUE(Pump([&] { return calls >= 4; }));
  EXPECT_EQ(st.ErrRxParse, 2u);
  EXPECT_EQ(st.ReqIpv4, 4u);
}

TEST_F(VethUdp, FullQueueDropsTheBatchAndReadsIntoTheSameOneAgain) {
  ::setenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS", "2", 1);
  Make();
  ASSERT_EQ(v->GetC()->Cap(), 2u);
  ASSERT_EQ(v->RingSize(), 4u);
  std::vector<std::string> got;
  v->SetNibCb([&](UdpDataForCb& d) {
    got.emplace_back(d.NibData.begin(), d.NibData.end());
    return RC::RCOk;
  });
  v->StartRxThread();
  Sender s("127.0.0.2", v->GetListenPort());
  // The main loop stalls: one datagram per batch until the queue holds two.
  s.Send("d0");
  ASSERT_TRUE(WaitFor([&] { return v->GetC()->Len() == 1; }));
  s.Send("d1");
  ASSERT_TRUE(WaitFor([&] { return v->GetC()->Len() == 2; }));
  s.Send("lost");
  ASSERT_TRUE(WaitFor([&] { return v->GetStats().ErrRxDrop.load() == 1; }));
  EXPECT_EQ(v->GetC()->Len(), 2u);

  // Take the batches one by one and remember which ring entry each is.
  std::vector<VethIFUdpRxData*> seen;
  auto takeOne = [&] {
    std::optional<VethRxItem*> item;
    EXPECT_TRUE(WaitFor([&] { return (item = v->GetC()->TryRecv()).has_value(); }));
    if (!item) return;
    seen.push_back(static_cast<VethIFUdpRxData*>(*item));
    v->OnRxStream(std::move(*item));
  };
  takeOne();
  takeOne();
  for (const char* p : {"d2", "d3", "d4"}) {
    s.Send(p);
    takeOne();
  }
  EXPECT_EQ(got, (std::vector<std::string>{"d0", "d1", "d2", "d3", "d4"}));
  ASSERT_EQ(seen.size(), 5u);
  // Ring of four: the dropped read did not move the reader on, so the fifth accepted batch is the
  // first one again.
  EXPECT_NE(seen[0], seen[1]);
  EXPECT_NE(seen[2], seen[0]);
  EXPECT_NE(seen[2], seen[1]);
  EXPECT_NE(seen[3], seen[2]);
  EXPECT_EQ(seen[4], seen[0]);
  EXPECT_EQ(v->GetStats().ErrRxDrop.load(), 1u);
  EXPECT_EQ(v->GetStats().RxPkts, 5u);
  EXPECT_EQ(v->GetStats().ErrRxRead.load(), 0u);
}

// Two readers in one SO_REUSEPORT group. A sender stays on one socket (its addresses and port do
// not change); while the main loop stalls, each reader keeps at most chunks + 1 of its own
// batches out of its ring although the queue has room for more, so it never refills a batch the
// main loop has not handled, and the other reader still gets its batches in.
TEST_F(VethUdp, TwoReadersEachKeepTheirOwnBoundAndTheCountersAddUp) {
  ::setenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS", "2", 1);
  auto r = NewVethIFUdp(0, nullptr, 2);
  ASSERT_TRUE(r.ok()) << r.error().What();
  v = std::move(r.value());
  ASSERT_EQ(v->Readers(), 2);
  ASSERT_EQ(v->GetC()->Cap(), 4u);
  ASSERT_EQ(v->RingSize(), 4u);
  std::vector<std::string> got;
  v->SetNibCb([&](UdpDataForCb& d) {
    got.emplace_back(d.NibData.begin(), d.NibData.end());
    return RC::RCOk;
  });
  v->StartRxThread();
  Sender a("127.0.0.2", v->GetListenPort());
  ASSERT_TRUE(a.ok());
  // One datagram per batch: three of a's batches are queued, the fourth is dropped.
  for (size_t k = 0; k < 3; k++) {
    a.Send("a" + std::to_string(k));
    ASSERT_TRUE(WaitFor([&] { return v->GetC()->Len() == k + 1; }));
  }
  a.Send("lost");
  ASSERT_TRUE(WaitFor([&] { return v->GetStats().ErrRxDrop.load() == 1; }));
  EXPECT_EQ(v->GetC()->Len(), 3u);
  // Senders on other ports until one lands on the other socket: its batch still gets in.
  std::vector<std::unique_ptr<Sender>> others;
  bool otherIn = false;
  for (int k = 0; k < 24 && !otherIn; k++) {
    others.push_back(std::make_unique<Sender>("127.0.0.3", v->GetListenPort()));
    others.back()->Send("b");
    ASSERT_TRUE(
        WaitFor([&] { return v->GetC()->Len() == 4 || v->GetStats().ErrRxDrop.load() == 2u + k; }));
    otherIn = v->GetC()->Len() == 4;
  }
  ASSERT_TRUE(otherIn) << "every sender landed on the same socket";

  // The main loop runs again: every batch arrives intact, in each sender's order, and a's reader
  // goes on reading into its ring.
  ASSERT_TRUE(Pump([&] { return got.size() == 4; }));
  for (const char* p : {"a3", "a4", "a5", "a6"}) a.Send(p);
  ASSERT_TRUE(Pump([&] { return got.size() == 8; }));
  std::vector<std::string> fromA;
  for (const std::string& g : got) {
    if (g[0] == 'a') fromA.push_back(g);
  }
  EXPECT_EQ(fromA, (std::vector<std::string>{"a0", "a1", "a2", "a3", "a4", "a5", "a6"}));
  const VethIfUdpStats& st = v->GetStats();
  EXPECT_EQ(st.RxPkts, 8u);
  EXPECT_EQ(v->ReaderRxPkts(0) + v->ReaderRxPkts(1), st.RxPkts);
  EXPECT_GT(v->ReaderRxPkts(0), 0u);
  EXPECT_GT(v->ReaderRxPkts(1), 0u);
  EXPECT_EQ(v->ReaderKernelDrops(0) + v->ReaderKernelDrops(1), st.ErrRxKernelDrop.load());
  // The per-reader groups stand beside "Udp Veth".
  std::vector<std::string> groups;
  v->GetCdbv()->Walk(
      [&](const std::vector<std::string>&, CCounterDb& db) { groups.push_back(db.Name); });
  EXPECT_EQ(groups, (std::vector<std::string>{"Udp Veth", "Reader 0", "Reader 1"}));
}

// The kernel's own drop count of the UDP socket bound on `port` (the last column of
// /proc/net/udp6, or /proc/net/udp for an IPv4-only socket); nothing when the socket is not
// listed.
std::optional<uint64_t> KernelDrops(int port) {
  for (const char* file : {"/proc/net/udp6", "/proc/net/udp"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, last, col;
      f >> sl >> local;
      const size_t colon = local.rfind(':');
      if (colon == std::string::npos || std::stoi(local.substr(colon + 1), nullptr, 16) != port)
        continue;
      while (f >> col) last = col;
      return std::stoull(last);
    }
  }
  return std::nullopt;
}

// A small receive buffer and a reader that has not started yet: the kernel drops most of a
// burst. The receiver learns the socket's drop count with the next datagram it reads and counts
// exactly the kernel's drops, so that sent = read + dropped.
TEST_F(VethUdp, KernelDropsAreCountedFromTheSocketsOwnCount) {
  ::setenv("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF", "4096", 1);
  Make();
  const int port = v->GetListenPort();
  ASSERT_EQ(KernelDrops(port), std::optional<uint64_t>(0));
  uint64_t got = 0;
  v->SetNibCb([&](UdpDataForCb&) {
    got++;
    return RC::RCOk;
  });
  Sender s("127.0.0.2", port);
  constexpr uint64_t kBurst = 300;
  for (uint64_t i = 0; i < kBurst; i++) s.Send(std::string(1000, 'x'));
  const std::optional<uint64_t> dropped = KernelDrops(port);
  ASSERT_TRUE(dropped.has_value());
  ASSERT_GT(*dropped, 0u);
  ASSERT_LT(*dropped, kBurst);

  v->StartRxThread();
  ASSERT_TRUE(Pump([&] { return got == kBurst - *dropped; })) << got;
  // The drops after the last queued datagram come with the next one.
  s.Send("probe");
  ASSERT_TRUE(Pump([&] { return got == kBurst - *dropped + 1; })) << got;
  EXPECT_EQ(KernelDrops(port), dropped);
  EXPECT_EQ(v->GetStats().ErrRxKernelDrop.load(), *dropped);
  EXPECT_EQ(v->GetStats().RxPkts + v->GetStats().ErrRxKernelDrop.load(), kBurst + 1);

  // A second burst while the reader runs: whatever the kernel dropped is counted once a later
  // datagram was read, so probes go out until every datagram sent is read or counted.
  uint64_t sent = kBurst + 1;
  for (uint64_t i = 0; i < kBurst; i++) s.Send(std::string(1000, 'y'));
  sent += kBurst;
  const VethIfUdpStats& st = v->GetStats();
  ASSERT_TRUE(Pump([&] {
    if (st.RxPkts + st.ErrRxKernelDrop.load() == sent) return true;
    s.Send("probe");
    sent++;
    return false;
  })) << st.RxPkts
      << " read, " << st.ErrRxKernelDrop.load() << " dropped, " << sent << " sent";
  EXPECT_EQ(KernelDrops(port), std::optional<uint64_t>(st.ErrRxKernelDrop.load()));
  ::unsetenv("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF");
}

TEST_F(VethUdp, ChunksFromTheEnvironment) {
  struct Case {
    const char* value;
    size_t cap;
  } cases[] = {{nullptr, 16}, {"abc", 16}, {"4", 4}, {"0", 16}, {"-3", 16}, {"", 16}};
  for (const Case& c : cases) {
    if (c.value) {
      ::setenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS", c.value, 1);
    } else {
      ::unsetenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS");
    }
    Make();
    EXPECT_EQ(v->GetC()->Cap(), c.cap) << (c.value ? c.value : "unset");
    EXPECT_EQ(v->RingSize(), c.cap + 2) << (c.value ? c.value : "unset");
    v.reset();
  }
}

TEST_F(VethUdp, ReceiveBufferFromTheEnvironment) {
  ::setenv("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF", "300000", 1);
  BatchReader r;
  ASSERT_TRUE(r.listenUDP(0).ok());
  EXPECT_EQ(r.serverSocketRcvBuf, 300000);
  int got = 0;
  socklen_t len = sizeof(got);
  ASSERT_EQ(::getsockopt(r.Fd(), SOL_SOCKET, SO_RCVBUF, &got, &len), 0);
  EXPECT_EQ(got, 600000);  // the kernel doubles the request for its bookkeeping
  ::unsetenv("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF");
  BatchReader d;
  ASSERT_TRUE(d.listenUDP(0).ok());
  EXPECT_EQ(d.serverSocketRcvBuf, 0x200000);
}

TEST_F(VethUdp, PortZeroBindsAChosenPortAndABusyPortFails) {
  Make();
  const int port = v->GetListenPort();
  EXPECT_GT(port, 0);
  auto second = NewVethIFUdp(static_cast<uint16_t>(port), nullptr);
  ASSERT_FALSE(second.ok());
  EXPECT_EQ(second.error().What(),
            "listen udp :" + std::to_string(port) + ": bind: address already in use");
}

TEST_F(VethUdp, RemoveJoinsTheBlockedReaderAndReleasesThePort) {
  TimerCtx tc;
  Make(&tc);
  ASSERT_NE(v->GetRateMeasurer(), nullptr);
  EXPECT_TRUE(v->GetRateMeasurer()->IsRunning());
  v->StartRxThread();
  EXPECT_TRUE(v->RxThreadRunning());
  // Let the reader reach its wait for data.
  Sender s("127.0.0.2", v->GetListenPort());
  s.Send("one");
  ASSERT_TRUE(Pump([&] { return v->GetStats().RxPkts == 1; }));
  const int port = v->GetListenPort();

  v->OnRemove();
  EXPECT_FALSE(v->RxThreadRunning());
  EXPECT_FALSE(v->GetRateMeasurer()->IsRunning());
  EXPECT_EQ(v->GetStats().ErrRxRead.load(), 0u);
  EXPECT_FALSE(v->GetStats().ErrRxReadLast.Load().has_value());
  v->OnRemove();  // idempotent

  // The socket is closed: the port can be bound again.
  auto again = NewVethIFUdp(static_cast<uint16_t>(port), nullptr);
  EXPECT_TRUE(again.ok()) << again.error().What();
  // A receiver destroyed without OnRemove stops its reader too.
  again.value()->StartRxThread();
  again.value().reset();
}

TEST_F(VethUdp, CounterGroupUdpVeth) {
  Make();
  CCounterDbVec* tree = v->GetCdbv();
  EXPECT_EQ(tree->Name, "Udp Veth");
  ASSERT_EQ(tree->Vec.size(), 1u);
  CCounterDb* db = tree->Vec[0];
  EXPECT_EQ(db->Name, "Udp Veth");
  struct Want {
    const char* name;
    uint8_t info;
    bool help;
  } want[] = {
      {"ReqIpv4", 18, false},          {"ReqIpv6", 18, false},       {"RxBatch", 18, false},
      {"RxBytes", 18, false},          {"RxPkts", 18, false},        {"RxPps", 18, false},
      {"ErrBadExporterIp", 20, false}, {"ErrRxDrop", 20, false},     {"ErrRxIpBlocked", 18, false},
      {"ErrRxParse", 20, false},       {"ErrRxRead", 20, false},     {"ErrRxReadLast", 20, false},
      {"ErrRxTooLong", 20, true},      {"ErrRxKernelDrop", 20, true}};
  ASSERT_EQ(db->Vec.size(), std::size(want));
  for (size_t i = 0; i < std::size(want); i++) {
    EXPECT_EQ(db->Vec[i]->Name, want[i].name);
    EXPECT_EQ(db->Vec[i]->Info, want[i].info) << want[i].name;
    EXPECT_EQ(db->Vec[i]->Help.empty(), !want[i].help) << want[i].name;
    EXPECT_EQ(db->Vec[i]->Unit, "");
  }
  // The records read the live fields.
  v->StartRxThread();
  Sender s("127.0.0.2", v->GetListenPort());
  s.Send("abc");
  ASSERT_TRUE(Pump([&] { return v->GetStats().RxPkts == 1; }));
  v->UpdateRate(42);
  auto vals = tree->MarshalValues(false);
  EXPECT_EQ(vals["Udp Veth"]["RxPkts"], 1);
  EXPECT_EQ(vals["Udp Veth"]["RxPps"], 42);
  EXPECT_EQ(v->GetMeasuredValueNow(), 1u);
}

TEST(VethIfUdpStats, SubResetAndJson) {
  VethIfUdpStats a;
  a.ReqIpv4 = 10;
  a.ReqIpv6 = 9;
  a.RxBatch = 8;
  a.RxBytes = 700;
  a.RxPkts = 19;
  a.RxPps = 5;
  a.ErrBadExporterIp = 4;
  a.ErrRxDrop = 3;
  a.ErrRxParse = 2;
  a.ErrRxIpBlocked = 1;
  a.ErrRxRead = 6;
  a.ErrRxTooLong = 11;
  a.ErrRxKernelDrop = 12;
  a.ErrRxReadLast.Store("read udp: boom");
  VethIfUdpStats b = a;
  EXPECT_EQ(b.ErrRxTooLong.load(), 11u);
  EXPECT_EQ(b.ErrRxKernelDrop.load(), 12u);
  b.ErrRxReadLast.Store("other");
  a.ReqIpv4 = 15;
  a.ErrRxDrop = 7;
  a.ErrRxKernelDrop = 20;
  a.Sub(b);
  EXPECT_EQ(a.ReqIpv4, 5u);
  EXPECT_EQ(a.ErrRxDrop.load(), 4u);
  EXPECT_EQ(a.ErrRxTooLong.load(), 0u);
  EXPECT_EQ(a.ErrRxKernelDrop.load(), 8u);
  EXPECT_EQ(a.RxBytes, 0u);
  EXPECT_EQ(a.ErrRxRead.load(), 0u);
  EXPECT_EQ(a.ErrRxReadLast.Load(), "read udp: boom");  // Sub leaves the text alone

  // The counters of the group alone stay out of the record's JSON, whose shape is fixed.
  const std::string want =
      R"({"req_ipv4":10,"req_ipv6":9,"rx_batch":8,"rx_bytes":700,"rx_pkts":19,"rx_pps":5,)"
      R"("err_bad_exporter_ip":4,"err_rx_drop":3,"err_rx_parse":2,"err_rx_ip_blocked":1,"err_rx_read":6,)"
      R"("err_rx_read_last":"other"})";
  EXPECT_EQ(b.ToJson().dump(), want);
  b.Reset();
  EXPECT_EQ(b.ErrRxTooLong.load(), 0u);
  EXPECT_EQ(b.ErrRxKernelDrop.load(), 0u);
  EXPECT_EQ(
      b.ToJson().dump(),
      R"({"req_ipv4":0,"req_ipv6":0,"rx_batch":0,"rx_bytes":0,"rx_pkts":0,"rx_pps":0,)"
      R"("err_bad_exporter_ip":0,"err_rx_drop":0,"err_rx_parse":0,"err_rx_ip_blocked":0,"err_rx_read":0,)"
      R"("err_rx_read_last":""})");
}

TEST(VethUdpDeath, SecondCallbackIsFatal) {
  VethIFUdp v;
  v.SetNibCb([](UdpDataForCb&) { return RC::RCOk; });
  EXPECT_EXIT(v.SetNibCb([](UdpDataForCb&) { return RC::RCOk; }), ::testing::ExitedWithCode(1), "");
  v.CbDel();
  v.SetNibCb([](UdpDataForCb&) { return RC::RCOk; });  // allowed again after CbDel
  v.SetMirrorCb([](std::span<const MsgSlot>) {});
  EXPECT_EXIT(v.SetMirrorCb([](std::span<const MsgSlot>) {}), ::testing::ExitedWithCode(1), "");
}

}  // namespace
}  // namespace emu
