// ctest-labels: unit;threads
#include "emu/plugins/vexa_proxy/udp_receiver.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/log/log_test_util.h"
#include "emu/plugins/vexa_proxy/batch_decoder.h"
#include "emu/plugins/vexa_proxy/proxy_stats_doc.h"

namespace vexa {
namespace {

using ::testing::ElementsAreArray;
using namespace std::chrono_literals;

// The transmitter side as the receiver sees it: a real queue of small capacity, or none while
// "stopped". Queued batches are owned by the test once taken.
class TestSink : public BatchOutput {
 public:
  explicit TestSink(size_t cap) : ch(std::make_unique<HttpTxChan>(cap)) {}
  ~TestSink() override {
    while (auto b = ch->TryRecv()) delete *b;
  }
  bool Offer(PktsBatch* b) override { return !stopped && ch->Offer(b); }
  size_t Queued() const override { return stopped ? 0 : ch->Len(); }
  std::unique_ptr<PktsBatch> Take() {
    auto b = ch->TryRecv();
    return b ? std::unique_ptr<PktsBatch>(*b) : nullptr;
  }
  std::unique_ptr<HttpTxChan> ch;
  bool stopped = false;
};

std::vector<uint8_t> V4(const char* s) {
  std::vector<uint8_t> a(4);
  EXPECT_EQ(inet_pton(AF_INET, s, a.data()), 1) << s;
  return a;
}

IpsFilterData Entry(const char* ip, const std::string& tenant, const std::string& name,
                    bool black = false, const char* info = nullptr) {
  IpsFilterData e;
  e.Ip = ip;
  e.Tenant = tenant;
  e.Name = name;
  e.IsBlackList = black;
  e.IsWhiteList = !black;
  if (info) e.ExporterInfo = emu::OJson::parse(info);
  return e;
}

// One parsed chunk: its size field and the payloads of its records.
struct Chunk {
  size_t size = 0;
  std::vector<std::vector<uint8_t>> payloads;
};

// Reads a batch back with the collector's decoder; fails the test on any fault and on a record of
// another exporter than `name`. `open`: a batch still being filled, whose last chunk has no size
// yet (size field 0).
std::vector<Chunk> Parse(const BatchBuffer& b, const std::string& name, bool open = false) {
  std::vector<Chunk> out;
  if (b.empty()) return out;
  const emu::Error err = DecodeBatch(
      b,
      [&](const BatchRecord& r) {
        if (r.chunk == out.size()) out.push_back({kChunkHeaderSize, {}});
        // The decoder checked that the records fill their chunk exactly.
        out.back().size += kRecordHeaderFixedSize + r.name.size() + r.payload.size();
        EXPECT_EQ(r.name, name);
        out.back().payloads.emplace_back(r.payload.begin(), r.payload.end());
      },
      open);
  EXPECT_TRUE(err.ok()) << err.Message();
  return out;
}

const std::string kLongName(255, 'n');

// Ticks after which a sweep has surely run: one sweep period.
constexpr int kSweepDue = UdpReceiver::kSweepTicks;

class UdpReceiverTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    currentUnixTime.store(0);
    IpsFilterList l;
    l.EnableWhiteList = true;
    l.IpConfigList = {
        Entry("10.0.0.0/24", "t1", "r1", false, R"({"site":"a"})"),
        Entry("10.0.2.0/24", "t2", "xy"),
        Entry("10.0.3.0/24", "t3", "r1"),  // the same name under another tenant
        Entry("10.0.4.0/24", "t1", kLongName),
        Entry("10.9.9.0/24", "t1", "bad", true),
    };
    filter.Init(l, &log);
    MakeReceiver(nullptr);
  }
  void TearDown() override { rx.reset(); }

  void MakeReceiver(
      emu::VethIFUdp* veth, uint64_t maxExporters = kDefaultMaxExporters,
      std::chrono::seconds idle = std::chrono::seconds(kDefaultExporterIdleTimeoutSec)) {
    rx.reset();
    rx = std::make_unique<UdpReceiver>(UdpReceiverParams{.counters = &counters,
                                                         .timerCtx = &tctx,
                                                         .pktsBatchPool = &pool,
                                                         .httpTransmitter = &sink,
                                                         .veth = veth,
                                                         .config = &config,
                                                         .started = false,
                                                         .trafficFilter = &filter,
                                                         .logger = &log,
                                                         .maxExporters = maxExporters,
                                                         .exporterIdleTimeout = idle});
  }
  // Allow-all mode: every sender address is an exporter of its own, tenant "None".
  void AllowAll() {
    IpsFilterList l;
    l.EnableWhiteList = false;
    filter.SetTrafficFilter(ToTrafficFilter(l, &log));
  }
  emu::RC Send(const std::vector<uint8_t>& ip, const std::vector<uint8_t>& payload,
               uint16_t port = 4739) {
    emu::UdpDataForCb d;
    d.ExpIp = ip;
    d.ExpPort = port;
    d.NibData = payload;
    return rx->handleRxPacket(d);
  }
  void Ticks(int n) {
    for (int i = 0; i < n; ++i) tctx.HandleTicks();
  }

  emu::logtest::CaptureSink logSink;
  emu::Logger log{"Proxy", emu::Level::Debug, &logSink};
  emu::TimerCtx tctx;
  UdpProxyConfig config;
  UdpProxyCounters counters;
  PktsBatchPool pool{&config, &counters.pktsBatchAllocs};
  TestSink sink{4};
  TrafficFilterManagerS filter;
  std::unique_ptr<UdpReceiver> rx;
};

TEST_F(UdpReceiverTest, BlockedExporterIsCountedAndDropped) {
  EXPECT_EQ(Send(V4("10.9.9.1"), {1, 2, 3}), emu::RC::RCOk);
  EXPECT_EQ(Send(V4("192.168.1.1"), {1, 2, 3}), emu::RC::RCOk);  // absent from the allow list
  EXPECT_EQ(counters.udpRxPkts, 2u);
  EXPECT_EQ(counters.udpRxPktsBlocked, 2u);
  EXPECT_EQ(rx->Exporters(), 0u);
  EXPECT_TRUE(rx->GetCdbv()->Vec.empty());
  EXPECT_EQ(counters.pktsBatchGets, 0u);
}

TEST_F(UdpReceiverTest, TwoAddressesOfOneExporterShareReceiverAndBatch) {
  ASSERT_EQ(Send(V4("10.0.0.7"), {1}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.0.9"), {2, 2}), emu::RC::RCOk);
  ASSERT_EQ(rx->Exporters(), 1u);
  ASSERT_EQ(rx->GetCdbv()->Vec.size(), 1u);
  EXPECT_EQ(rx->GetCdbv()->Vec[0]->Name, "r1");
  SingleExporterUdpReceiver* r = rx->Find("r1", "t1");
  ASSERT_NE(r, nullptr);
  EXPECT_EQ(r->Counters().UdpRxPkts, 2u);
  const PktsBatch* b = r->CurrentBatch();
  ASSERT_NE(b, nullptr);
  EXPECT_THAT(b->deviceIP(), ElementsAreArray(V4("10.0.0.7")));
  EXPECT_EQ(b->deviceName, "r1");
  EXPECT_EQ(b->tenant, "t1");
  EXPECT_EQ(b->opaqueInfo, R"({"site":"a"})");
  auto chunks = Parse(b->buffer, "r1", true);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payloads.size(), 2u);
  EXPECT_EQ(counters.pktsBatchGets, 1u);
}

TEST_F(UdpReceiverTest, SameNameUnderTwoTenantsGetsTwoReceiversAndDistinctGroups) {
  ASSERT_EQ(Send(V4("10.0.0.1"), {1}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.3.1"), {1}), emu::RC::RCOk);
  EXPECT_EQ(rx->Exporters(), 2u);
  ASSERT_EQ(rx->GetCdbv()->Vec.size(), 2u);
  EXPECT_EQ(rx->GetCdbv()->Vec[0]->Name, "r1");
  EXPECT_EQ(rx->GetCdbv()->Vec[1]->Name, "r1/t3");
  EXPECT_NE(rx->Find("r1", "t3"), nullptr);
}

TEST_F(UdpReceiverTest, SingleDatagramIsPostedOneIntervalLaterByteExact) {
  ASSERT_EQ(Send(V4("10.0.0.1"), {1, 2, 3}), emu::RC::RCOk);
  SingleExporterUdpReceiver* r = rx->Find("r1", "t1");
  ASSERT_TRUE(r->TimerRunning());
  Ticks(99);  // 1 s = 100 ticks of 10 ms
  EXPECT_EQ(sink.ch->Len(), 0u);
  Ticks(2);
  ASSERT_EQ(sink.ch->Len(), 1u);
  auto b = sink.Take();
  const std::vector<uint8_t> want = {0x00, 0x00, 0x00, 0x10, 0x5A, 0x4D, 0x00, 0x0A,
                                     0xBE, 0xEF, 0x02, 0x72, 0x31, 0x01, 0x02, 0x03};
  EXPECT_THAT(b->buffer, ElementsAreArray(want));
  EXPECT_EQ(r->Counters().PktBatchSent, 1u);
  EXPECT_FALSE(r->HasBatch());
  EXPECT_FALSE(r->TimerRunning());
  EXPECT_EQ(counters.udpRxChanPeak, 1u);
  EXPECT_EQ(counters.udpRxChanFull, 0u);
  EXPECT_TRUE(logSink.Has("Sending current pkts batch to HTTP transmitter, chunkTotalSize = 16"));
  // Silence: the timer is not restarted; the next datagram takes a new batch and starts it.
  Ticks(300);
  EXPECT_EQ(sink.ch->Len(), 0u);
  ASSERT_EQ(Send(V4("10.0.0.1"), {4}), emu::RC::RCOk);
  EXPECT_TRUE(r->TimerRunning());
  EXPECT_EQ(counters.pktsBatchGets, 2u);
}

TEST_F(UdpReceiverTest, ChunkOf1400ByteDatagramsHolds23Records) {
  const std::vector<uint8_t> p(1400, 0x5C);
  for (int i = 0; i < 23; ++i) ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
  SingleExporterUdpReceiver* r = rx->Find("xy", "t2");
  EXPECT_EQ(r->ClosedChunks(), 0);
  EXPECT_EQ(r->CurrentBatch()->buffer.size(), 6u + 23 * 1407);
  ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
  EXPECT_EQ(r->ClosedChunks(), 1);
  EXPECT_TRUE(logSink.Has(
      "Close packets chunk, closedChunksNumInCurrBatch = 0 currChunkTotalSize = 32367"));
  Ticks(101);
  auto b = sink.Take();
  ASSERT_NE(b, nullptr);
  auto chunks = Parse(b->buffer, "xy");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].size, 32367u);
  EXPECT_EQ(chunks[0].payloads.size(), 23u);
  EXPECT_EQ(chunks[1].size, 6u + 1407);
  EXPECT_EQ(chunks[1].payloads.size(), 1u);
}

TEST_F(UdpReceiverTest, DefaultLimitsPostThirtyTwoChunksAndAThirtyThirdWithOneRecord) {
  std::vector<uint8_t> p(1400);
  const int perBatch = 32 * 23 + 1;
  for (int i = 0; i < perBatch; ++i) {
    p[0] = static_cast<uint8_t>(i);
    p[1] = static_cast<uint8_t>(i >> 8);
    ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
  }
  EXPECT_EQ(sink.ch->Len(), 0u);
  ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);  // finds 32 closed chunks: sends first
  ASSERT_EQ(sink.ch->Len(), 1u);
  auto b = sink.Take();
  auto chunks = Parse(b->buffer, "xy");
  ASSERT_EQ(chunks.size(), 33u);
  int seq = 0;
  for (size_t c = 0; c < chunks.size(); ++c) {
    EXPECT_EQ(chunks[c].payloads.size(), c < 32 ? 23u : 1u) << c;
    for (auto& pl : chunks[c].payloads) {
      ASSERT_EQ(pl.size(), 1400u);
      EXPECT_EQ(pl[0] | pl[1] << 8, seq) << "datagrams in arrival order";
      ++seq;
    }
  }
  EXPECT_EQ(seq, perBatch);
  EXPECT_EQ(chunks[32].size, 6u + 1407);
  SingleExporterUdpReceiver* r = rx->Find("xy", "t2");
  EXPECT_EQ(r->Counters().PktBatchSent, 1u);
  EXPECT_EQ(r->ClosedChunks(), 0);  // the new batch holds the last datagram
  EXPECT_EQ(counters.pktsBatchGets, 2u);
  EXPECT_EQ(counters.pktsBatchAllocs, 2u);
}

// The size test closes the chunk when PktsBatchMaxChunkSize < P + C + 28: with name "xy" and
// 100-byte datagrams the second datagram finds C = 6 + 107, so it needs 241 bytes.
TEST_F(UdpReceiverTest, ChunkSizeTestBoundary) {
  struct Case {
    int64_t chunkSize;
    int64_t closedAfterSecond;
  };
  for (const Case c : {Case{241, 0}, Case{240, 1}}) {
    SCOPED_TRACE(c.chunkSize);
    config.PktsBatchMaxChunkSize = c.chunkSize;
    const std::vector<uint8_t> p(100, 1);
    ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
    SingleExporterUdpReceiver* r = rx->Find("xy", "t2");
    EXPECT_EQ(r->ClosedChunks(), 0);
    ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
    EXPECT_EQ(r->ClosedChunks(), c.closedAfterSecond);
    r->Stop();
  }
}

TEST_F(UdpReceiverTest, ADatagramLargerThanAChunkClosesTheEmptyChunkOfANewBatch) {
  // Chunk size 1000, two chunks per batch: each 1400-byte datagram fails the size test, also the
  // first of a batch (no chunk yet), so every datagram counts one closed chunk.
  config.PktsBatchMaxChunkSize = 1000;
  config.PktsBatchMaxChunks = 2;
  const std::vector<uint8_t> p(1400, 1);
  ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
  SingleExporterUdpReceiver* r = rx->Find("xy", "t2");
  EXPECT_EQ(r->ClosedChunks(), 1);
  ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
  EXPECT_EQ(r->ClosedChunks(), 2);
  EXPECT_EQ(sink.ch->Len(), 0u);
  ASSERT_EQ(Send(V4("10.0.2.1"), p), emu::RC::RCOk);
  ASSERT_EQ(sink.ch->Len(), 1u);
  auto chunks = Parse(sink.Take()->buffer, "xy");
  ASSERT_EQ(chunks.size(), 2u);
  EXPECT_EQ(chunks[0].payloads.size(), 1u);
  EXPECT_EQ(chunks[1].payloads.size(), 1u);
}

// A refused hand-over, through a full queue and through a stopped transmitter (no queue).
TEST_F(UdpReceiverTest, RefusedHandOverReturnsTheBatchToThePool) {
  for (bool stopped : {false, true}) {
    SCOPED_TRACE(stopped ? "transmitter stopped" : "queue full");
    sink.stopped = stopped;
    std::vector<std::unique_ptr<PktsBatch>> fillers;
    if (!stopped) {
      while (sink.ch->Len() < sink.ch->Cap()) {
        fillers.push_back(std::make_unique<PktsBatch>());
        ASSERT_TRUE(sink.ch->Offer(fillers.back().get()));
      }
    }
    const uint64_t full = counters.udpRxChanFull, puts = counters.pktsBatchPuts.load();
    const uint64_t fullPkts = counters.udpRxChanFullPkts;
    const size_t pooled = pool.Size();
    ASSERT_EQ(Send(V4("10.0.0.1"), {1, 2, 3}), emu::RC::RCOk);
    ASSERT_EQ(Send(V4("10.0.0.1"), {4}), emu::RC::RCOk);
    SingleExporterUdpReceiver* r = rx->Find("r1", "t1");
    const uint64_t sent = r->Counters().PktBatchSent;
    Ticks(101);
    EXPECT_FALSE(r->HasBatch());
    EXPECT_EQ(counters.udpRxChanFull, full + 1);
    EXPECT_EQ(counters.udpRxChanFullPkts, fullPkts + 2);
    EXPECT_EQ(counters.pktsBatchPuts.load(), puts + 1);
    EXPECT_EQ(r->Counters().PktBatchSent, sent + 1);
    EXPECT_EQ(pool.Size(), pooled + 1);
    // The highest seen: 4 queued + 1 (a stopped transmitter has no queue: 0 + 1).
    EXPECT_EQ(counters.udpRxChanPeak, 5u);
    while (sink.ch->TryRecv()) {
    }
    // The pooled batch is reused.
    const uint64_t allocs = counters.pktsBatchAllocs;
    ASSERT_EQ(Send(V4("10.0.0.1"), {1}), emu::RC::RCOk);
    EXPECT_EQ(counters.pktsBatchAllocs, allocs);
    r->Stop();
  }
}

TEST_F(UdpReceiverTest, FlushAllHandsEveryOpenBatchOverAndCountsWhatTheQueueRefused) {
  ASSERT_EQ(Send(V4("10.0.0.1"), {1}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.0.1"), {2}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.2.1"), {3}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.3.1"), {4}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.3.1"), {5}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.3.1"), {6}), emu::RC::RCOk);
  // Room for two of the three open batches.
  std::vector<std::unique_ptr<PktsBatch>> fillers;
  while (sink.ch->Len() < sink.ch->Cap() - 2) {
    fillers.push_back(std::make_unique<PktsBatch>());
    ASSERT_TRUE(sink.ch->Offer(fillers.back().get()));
  }
  const FlushCount n = rx->FlushAll();
  EXPECT_EQ(n.batches, 3u);
  EXPECT_EQ(n.pkts, 6u);
  EXPECT_EQ(n.refusedBatches, 1u);
  EXPECT_EQ(counters.udpRxChanFull, 1u);
  EXPECT_EQ(counters.udpRxChanFullPkts, n.refusedPkts);
  EXPECT_GE(n.refusedPkts, 1u);
  EXPECT_LE(n.refusedPkts, 3u);
  for (const char* name : {"r1", "xy"}) {
    SingleExporterUdpReceiver* r = rx->Find(name, name[0] == 'r' ? "t1" : "t2");
    EXPECT_FALSE(r->HasBatch() || r->TimerRunning()) << name;
  }
  uint64_t queued = 0;
  for (size_t i = 0; i < fillers.size(); ++i) (void)sink.ch->TryRecv();
  while (auto p = sink.Take()) queued += CountRecords(p->buffer);
  EXPECT_EQ(queued + n.refusedPkts, 6u);

  const FlushCount again = rx->FlushAll();
  EXPECT_EQ(again.batches, 0u) << "nothing open any more";
  EXPECT_EQ(again.pkts, 0u);
}

TEST_F(UdpReceiverTest, DatagramThatCannotBeFramedIsRefusedWithoutATrace) {
  // 5 + 255 + P > 65535 from P = 65276.
  const std::vector<uint8_t> big(65276, 7), fits(65275, 8);
  EXPECT_EQ(Send(V4("10.0.4.1"), big), emu::RC::RCErrBadLength);
  SingleExporterUdpReceiver* r = rx->Find(kLongName, "t1");
  ASSERT_NE(r, nullptr);
  EXPECT_FALSE(r->HasBatch()) << "no batch is taken for a refused datagram";
  ASSERT_EQ(Send(V4("10.0.4.1"), {1, 2}), emu::RC::RCOk);
  const BatchBuffer before = r->CurrentBatch()->buffer;
  EXPECT_EQ(Send(V4("10.0.4.1"), big), emu::RC::RCErrBadLength);
  EXPECT_EQ(r->CurrentBatch()->buffer, before);
  EXPECT_EQ(Send(V4("10.0.4.1"), fits), emu::RC::RCOk);
  EXPECT_EQ(r->Counters().UdpRxPkts, 4u);
  Ticks(101);
  auto b = sink.Take();
  ASSERT_NE(b, nullptr);
  auto chunks = Parse(b->buffer, kLongName);
  ASSERT_EQ(chunks.size(), 2u);  // the large record does not fit the first chunk
  EXPECT_EQ(chunks[0].payloads, (std::vector<std::vector<uint8_t>>{{1, 2}}));
  ASSERT_EQ(chunks[1].payloads.size(), 1u);
  EXPECT_EQ(chunks[1].payloads[0], fits);
}

TEST_F(UdpReceiverTest, ExportersStatsFillTenantTables) {
  ASSERT_EQ(Send(V4("10.0.0.1"), {1}), emu::RC::RCOk);  // seen while the clock is not running
  currentUnixTime.store(1714642200);                    // 2024-05-02 09:30:00 UTC
  ASSERT_EQ(Send(V4("10.0.2.1"), {1}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.2.1"), {1}), emu::RC::RCOk);
  Ticks(101);
  TenantsStatsMap m;
  m["t1"].HttpTransmitter.HttpTxPosts = 9;
  m["t1"].ExportersStats["other"].Tenant = "t1";
  rx->GetExportersStats(m);
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m["t1"].HttpTransmitter.HttpTxPosts, 9u);
  EXPECT_EQ(m["t1"].ExportersStats.size(), 2u);
  EXPECT_EQ(m["t1"].ExportersStats["r1"],
            (ExporterUdpReceiverStats{"t1", "1970-01-01 00:00:00 +0000 UTC", {1, 1}}));
  EXPECT_EQ(m["t2"].HttpTransmitter, HttpTenantTransmitterCounters{});
  EXPECT_EQ(m["t2"].ExportersStats["xy"],
            (ExporterUdpReceiverStats{"t2", "2024-05-02 09:30:00 +0000 UTC", {2, 1}}));
}

// Every datagram ends in exactly one place: blocked, refused at the exporter limit, or framed by
// its exporter's receiver.
TEST_F(UdpReceiverTest, ExporterLimitRefusesNewExportersAndCountsTheirDatagrams) {
  MakeReceiver(nullptr, 3);
  AllowAll();
  const char* senders[] = {"192.0.2.1", "192.0.2.2", "192.0.2.3",
                           "192.0.2.4", "192.0.2.5", "192.0.2.4"};
  for (const char* a : senders) ASSERT_EQ(Send(V4(a), {1, 2}), emu::RC::RCOk) << a;
  EXPECT_EQ(rx->Exporters(), 3u);
  EXPECT_EQ(rx->GetCdbv()->Vec.size(), 3u);
  EXPECT_EQ(counters.udpRxExporters, 3u);
  EXPECT_EQ(counters.udpRxPktsRefused, 3u);
  EXPECT_EQ(rx->Find("192.0.2.4", "None"), nullptr);
  // Exporters that have a receiver keep being served at the limit.
  ASSERT_EQ(Send(V4("192.0.2.1"), {3}), emu::RC::RCOk);
  EXPECT_EQ(rx->Find("192.0.2.1", "None")->Counters().UdpRxPkts, 2u);
  uint64_t framed = 0;
  for (const char* a : {"192.0.2.1", "192.0.2.2", "192.0.2.3"}) {
    framed += rx->Find(a, "None")->Counters().UdpRxPkts;
  }
  EXPECT_EQ(counters.udpRxPkts, counters.udpRxPktsBlocked + counters.udpRxPktsRefused + framed);

  // One warning with the numbers, then none for ten seconds.
  auto warnings = [&] {
    const auto lines = logSink.Lines();
    return std::count_if(lines.begin(), lines.end(), [](const std::string& l) {
      return l.find("per-exporter receivers at their limit") != std::string::npos;
    });
  };
  EXPECT_EQ(warnings(), 1);
  EXPECT_TRUE(logSink.Has(R"("limit":3,"exporters":3,"refused_pkts":1,"exporter":"192.0.2.4")"));
  Ticks(999);
  ASSERT_EQ(Send(V4("192.0.2.9"), {1}), emu::RC::RCOk);
  EXPECT_EQ(warnings(), 1);
  Ticks(1);
  ASSERT_EQ(Send(V4("192.0.2.9"), {1}), emu::RC::RCOk);
  EXPECT_EQ(warnings(), 2);
  EXPECT_EQ(counters.udpRxPktsRefused, 5u);
}

TEST_F(UdpReceiverTest, IdleExporterIsEvictedAfterItsOpenBatchIsSent) {
  MakeReceiver(nullptr, 2, std::chrono::seconds(2));
  AllowAll();
  // The batch interval outlasts the idle time, so the quiet exporter still holds an open batch.
  config.PktsBatchMaxInterval = 3600'000'000'000;
  ASSERT_EQ(Send(V4("192.0.2.1"), {1, 2, 3}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("192.0.2.2"), {9}), emu::RC::RCOk);
  ASSERT_NE(rx->GetCdbv()->Vec.Find("192.0.2.1"), nullptr);
  // 192.0.2.2 stays active; 192.0.2.1 goes quiet.
  for (int i = 0; i < 3; ++i) {
    Ticks(50);
    ASSERT_EQ(Send(V4("192.0.2.2"), {9}), emu::RC::RCOk);
  }
  Ticks(49);  // 199 ticks of silence: not idle long enough
  ASSERT_NE(rx->Find("192.0.2.1", "None"), nullptr);
  EXPECT_EQ(sink.ch->Len(), 0u);
  Ticks(kSweepDue);

  EXPECT_EQ(rx->Find("192.0.2.1", "None"), nullptr);
  ASSERT_NE(rx->Find("192.0.2.2", "None"), nullptr);
  EXPECT_EQ(rx->Exporters(), 1u);
  EXPECT_EQ(counters.udpRxExporters, 1u);
  EXPECT_EQ(counters.udpRxExportersEvicted, 1u);
  // Its batch was posted before it went.
  auto b = sink.Take();
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->deviceName, "192.0.2.1");
  auto chunks = Parse(b->buffer, "192.0.2.1");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payloads, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
  EXPECT_EQ(sink.ch->Len(), 0u);
  // Its counter group left the tree and the counters' answers.
  EXPECT_FALSE(rx->GetCdbv()->HasName("192.0.2.1"));
  EXPECT_EQ(rx->GetCdbv()->Vec.size(), 1u);
  const std::string values = rx->GetCdbv()->MarshalValues(true).dump();
  EXPECT_EQ(values.find("192.0.2.1"), std::string::npos) << values;
  EXPECT_NE(values.find("192.0.2.2"), std::string::npos) << values;
  TenantsStatsMap stats;
  rx->GetExportersStats(stats);
  EXPECT_EQ(stats["None"].ExportersStats.count("192.0.2.1"), 0u);

  // The freed place under the limit takes a new exporter; the evicted one comes back anew.
  ASSERT_EQ(Send(V4("192.0.2.1"), {4}), emu::RC::RCOk);
  SingleExporterUdpReceiver* back = rx->Find("192.0.2.1", "None");
  ASSERT_NE(back, nullptr);
  EXPECT_EQ(back->Counters().UdpRxPkts, 1u);
  EXPECT_EQ(back->Counters().PktBatchSent, 0u);
  EXPECT_TRUE(rx->GetCdbv()->HasName("192.0.2.1"));
  EXPECT_EQ(counters.udpRxPktsRefused, 0u);
}

// The statistics report differences since the last accepted post: an exporter that was evicted
// and came back counts from zero, and its new datagrams are reported, not a wrapped difference.
TEST_F(UdpReceiverTest, AnExporterBackAfterEvictionIsReportedFromZero) {
  MakeReceiver(nullptr, 10, std::chrono::seconds(1));
  AllowAll();
  for (int i = 0; i < 5; ++i) ASSERT_EQ(Send(V4("192.0.2.1"), {1}), emu::RC::RCOk);
  UdpProxyStats baseline;
  rx->GetExportersStats(baseline.Tenants);
  Ticks(100 + kSweepDue);
  ASSERT_EQ(rx->Find("192.0.2.1", "None"), nullptr);
  for (int i = 0; i < 2; ++i) ASSERT_EQ(Send(V4("192.0.2.1"), {1}), emu::RC::RCOk);
  UdpProxyStats now;
  rx->GetExportersStats(now.Tenants);
  now.Sub(baseline);
  EXPECT_EQ(now.Tenants["None"].ExportersStats["192.0.2.1"].Counters,
            (ExporterUdpReceiverCounters{2, 0}));
  // From then on it gets its plain difference again.
  UdpProxyStats base2, later;
  rx->GetExportersStats(base2.Tenants);
  ASSERT_EQ(Send(V4("192.0.2.1"), {1}), emu::RC::RCOk);
  rx->GetExportersStats(later.Tenants);
  later.Sub(base2);
  EXPECT_EQ(later.Tenants["None"].ExportersStats["192.0.2.1"].Counters,
            (ExporterUdpReceiverCounters{1, 0}));
}

// The filter's cache remembers which receiver an address led to; a replaced filter, a freed
// receiver or a new dispatcher must not send datagrams to a receiver that no longer applies.
TEST_F(UdpReceiverTest, RemembersReceiversOnlyWhileTheFilterAndTheReceiversStay) {
  ASSERT_EQ(Send(V4("10.0.0.7"), {1}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.0.7"), {2}), emu::RC::RCOk);
  ASSERT_NE(rx->Find("r1", "t1"), nullptr);
  EXPECT_EQ(rx->Find("r1", "t1")->Counters().UdpRxPkts, 2u);

  // The address moves to another exporter and tenant.
  IpsFilterList moved;
  moved.EnableWhiteList = true;
  moved.IpConfigList = {Entry("10.0.0.0/24", "t2", "moved")};
  filter.SetTrafficFilter(ToTrafficFilter(moved, &log));
  ASSERT_EQ(Send(V4("10.0.0.7"), {3}), emu::RC::RCOk);
  EXPECT_EQ(rx->Find("r1", "t1")->Counters().UdpRxPkts, 2u);
  ASSERT_NE(rx->Find("moved", "t2"), nullptr);
  EXPECT_EQ(rx->Find("moved", "t2")->Counters().UdpRxPkts, 1u);

  // A new dispatcher over the same filter and cache makes its own receivers.
  MakeReceiver(nullptr, 10, std::chrono::seconds(1));
  ASSERT_EQ(Send(V4("10.0.0.7"), {4}), emu::RC::RCOk);
  ASSERT_NE(rx->Find("moved", "t2"), nullptr);
  EXPECT_EQ(rx->Find("moved", "t2")->Counters().UdpRxPkts, 1u);
  EXPECT_EQ(rx->Exporters(), 1u);

  // Evicted, the exporter's next datagram makes a new receiver, which the address then keeps.
  Ticks(100 + kSweepDue);
  ASSERT_EQ(rx->Find("moved", "t2"), nullptr);
  ASSERT_EQ(Send(V4("10.0.0.7"), {5}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.0.7"), {6}), emu::RC::RCOk);
  ASSERT_NE(rx->Find("moved", "t2"), nullptr);
  EXPECT_EQ(rx->Find("moved", "t2")->Counters().UdpRxPkts, 2u);
  EXPECT_EQ(rx->Exporters(), 1u);
}

TEST_F(UdpReceiverTest, IdleTimeoutZeroKeepsExporters) {
  MakeReceiver(nullptr, 10, std::chrono::seconds(0));
  AllowAll();
  ASSERT_EQ(Send(V4("192.0.2.1"), {1}), emu::RC::RCOk);
  Ticks(10000);
  EXPECT_NE(rx->Find("192.0.2.1", "None"), nullptr);
  EXPECT_EQ(counters.udpRxExportersEvicted, 0u);
  EXPECT_EQ(tctx.ActiveTimers(), 0u) << "no sweep runs";
}

// 125,000 distinct senders in allow-all mode: the receivers stay within the limit, the rest is
// refused and counted, and once they fall silent every receiver and counter group goes.
TEST_F(UdpReceiverTest, ManySendersStayWithinTheLimitAndAreAllEvicted) {
  constexpr uint32_t kSenders = 125000, kLimit = 100000;
  MakeReceiver(nullptr, kLimit, std::chrono::seconds(1));
  AllowAll();
  log.SetLevel(emu::Level::Warn);  // not one kept line per batch
  // Small batches: 100,000 open batches of the default megabyte would only measure the heap.
  config.PktsBatchMaxChunkSize = 64;
  config.PktsBatchMaxChunks = 1;
  const std::vector<uint8_t> payload = {1, 2, 3, 4};
  for (uint32_t i = 0; i < kSenders; ++i) {
    const uint32_t a = 0x0A000000u + i;  // 10.0.0.0 and up
    const std::vector<uint8_t> ip = {static_cast<uint8_t>(a >> 24), static_cast<uint8_t>(a >> 16),
                                     static_cast<uint8_t>(a >> 8), static_cast<uint8_t>(a)};
    ASSERT_EQ(Send(ip, payload), emu::RC::RCOk);
  }
  EXPECT_EQ(rx->Exporters(), kLimit);
  EXPECT_EQ(rx->GetCdbv()->Vec.size(), kLimit);
  EXPECT_EQ(counters.udpRxExporters, kLimit);
  EXPECT_EQ(counters.udpRxPktsRefused, kSenders - kLimit);
  EXPECT_NE(rx->Find("10.1.134.159", "None"), nullptr) << "the last one admitted";
  EXPECT_EQ(rx->Find("10.1.134.160", "None"), nullptr) << "the first one refused";

  // Every batch closes after 1 s; the queue takes 4 and the rest is counted as refused. The sweep
  // then evicts at most kMaxEvictionsPerSweep every 100 ms.
  const int sweeps =
      (kLimit + UdpReceiver::kMaxEvictionsPerSweep - 1) / UdpReceiver::kMaxEvictionsPerSweep;
  Ticks(100 + kSweepDue + sweeps * UdpReceiver::kSweepTicks);
  EXPECT_EQ(rx->Exporters(), 0u);
  EXPECT_TRUE(rx->GetCdbv()->Vec.empty());
  EXPECT_EQ(counters.udpRxExporters, 0u);
  EXPECT_EQ(counters.udpRxExportersEvicted, kLimit);
  EXPECT_EQ(counters.udpRxChanFull + sink.ch->Len(), kLimit) << "every batch sent or counted";
  EXPECT_EQ(tctx.ActiveTimers(), 0u) << "the sweep stops with the last exporter";
}

// The test thread plays the main loop: it hands the datagram receiver's batches to OnRxStream.
class UdpReceiverVethTest : public UdpReceiverTest {
 protected:
  void SetUp() override {
    setenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS", "1", 1);
    UdpReceiverTest::SetUp();
    auto v = emu::NewVethIFUdp(0, nullptr);
    ASSERT_TRUE(v.ok()) << v.error().What();
    veth = std::move(v.value());
    veth->SetMtu(65536);
    veth->StartRxThread();
    MakeReceiver(veth.get());
    fd = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, "127.0.0.5", &a.sin_addr);
    ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)), 0);
  }
  void TearDown() override {
    rx.reset();
    veth->OnRemove();
    ::close(fd);
    unsetenv("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS");
  }
  void Datagram(const std::vector<uint8_t>& payload) {
    sockaddr_in d{};
    d.sin_family = AF_INET;
    d.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    d.sin_port = htons(static_cast<uint16_t>(veth->GetListenPort()));
    ASSERT_EQ(
        ::sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&d), sizeof(d)),
        static_cast<ssize_t>(payload.size()))
        << std::strerror(errno);
  }
  // Serves the receiver's batches until `cond` holds or 5 s pass.
  bool Pump(const std::function<bool()>& cond) {
    const auto deadline = std::chrono::steady_clock::now() + 5s;
    for (;;) {
      while (auto item = veth->GetC()->TryRecv()) veth->OnRxStream(std::move(*item));
      if (cond()) return true;
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(1ms);
    }
  }
  void AllowLoopback() {
    IpsFilterList l;
    l.IpConfigList = {Entry("127.0.0.0/8", "t1", kLongName)};
    filter.SetTrafficFilter(ToTrafficFilter(l, &log));
  }

  std::unique_ptr<emu::VethIFUdp> veth;
  int fd = -1;
};

TEST_F(UdpReceiverVethTest, StartInstallsTheCallbackAndRefusedDatagramsCountAsParseErrors) {
  AllowLoopback();
  ASSERT_FALSE(rx->Started());
  Datagram({9});
  ASSERT_TRUE(Pump([&] { return veth->GetStats().RxPkts == 1; }));
  EXPECT_EQ(counters.udpRxPkts, 0u) << "not forwarded before Start";

  ASSERT_TRUE(rx->Start().ok());
  EXPECT_TRUE(rx->Started());
  EXPECT_TRUE(rx->Start().ok()) << "a second Start does nothing";
  // One datagram at a time: with a ring of one chunk, a second batch read before the first was
  // served would be dropped (err_rx_drop) and never counted as received.
  Datagram({1, 2, 3});
  ASSERT_TRUE(Pump([&] { return veth->GetStats().RxPkts == 2; }));
  Datagram(std::vector<uint8_t>(65276, 7));  // cannot be framed with a 255-byte name
  ASSERT_TRUE(Pump([&] { return veth->GetStats().RxPkts == 3; }));
  EXPECT_EQ(veth->GetStats().ErrRxDrop, 0u);
  EXPECT_EQ(counters.udpRxPkts, 2u);
  EXPECT_EQ(veth->GetStats().ErrRxParse, 1u);
  SingleExporterUdpReceiver* r = rx->Find(kLongName, "t1");
  ASSERT_NE(r, nullptr);
  auto chunks = Parse(r->CurrentBatch()->buffer, kLongName, true);
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payloads, (std::vector<std::vector<uint8_t>>{{1, 2, 3}}));
}

TEST_F(UdpReceiverVethTest, StopHandsHalfFilledBatchesOverAndStartResumesCounters) {
  ASSERT_TRUE(rx->Start().ok());
  ASSERT_EQ(Send(V4("10.0.0.1"), {1}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.2.1"), {1}), emu::RC::RCOk);
  ASSERT_EQ(Send(V4("10.0.2.1"), {2}), emu::RC::RCOk);
  SingleExporterUdpReceiver* a = rx->Find("r1", "t1");
  SingleExporterUdpReceiver* b = rx->Find("xy", "t2");
  ASSERT_TRUE(a->HasBatch() && b->HasBatch());

  ASSERT_TRUE(rx->Stop().ok());
  EXPECT_FALSE(rx->Started());
  EXPECT_FALSE(a->HasBatch() || b->HasBatch());
  EXPECT_FALSE(a->TimerRunning() || b->TimerRunning());
  EXPECT_TRUE(rx->Stop().ok()) << "a second Stop does nothing";
  Ticks(300);
  ASSERT_EQ(sink.ch->Len(), 2u) << "both open batches handed over, nothing more";
  std::map<std::string, std::vector<Chunk>> got;
  while (auto p = sink.Take()) got[p->deviceName] = Parse(p->buffer, p->deviceName);
  ASSERT_EQ(got["r1"].size(), 1u);
  ASSERT_EQ(got["xy"].size(), 1u);
  EXPECT_EQ(got["r1"][0].payloads, (std::vector<std::vector<uint8_t>>{{1}}));
  EXPECT_EQ(got["xy"][0].payloads, (std::vector<std::vector<uint8_t>>{{1}, {2}}));
  EXPECT_EQ(counters.udpRxChanFull, 0u);
  EXPECT_EQ(a->Counters().PktBatchSent + b->Counters().PktBatchSent, 2u);

  // The callback is gone: a datagram reaching the receiver is not forwarded.
  AllowLoopback();
  Datagram({5});
  ASSERT_TRUE(Pump([&] { return veth->GetStats().RxPkts == 1; }));
  EXPECT_EQ(counters.udpRxPkts, 3u);

  ASSERT_TRUE(rx->Start().ok());  // the callback can be installed again (no "callback not nil")
  IpsFilterList l;
  l.IpConfigList = {Entry("10.0.2.0/24", "t2", "xy")};
  filter.SetTrafficFilter(ToTrafficFilter(l, &log));
  ASSERT_EQ(Send(V4("10.0.2.1"), {3}), emu::RC::RCOk);
  EXPECT_EQ(b->Counters().UdpRxPkts, 3u);
  EXPECT_EQ(counters.pktsBatchGets, 3u);
  Ticks(101);
  auto posted = sink.Take();
  ASSERT_NE(posted, nullptr);
  auto chunks = Parse(posted->buffer, "xy");
  ASSERT_EQ(chunks.size(), 1u);
  EXPECT_EQ(chunks[0].payloads, (std::vector<std::vector<uint8_t>>{{3}})) << "a fresh batch";
  EXPECT_EQ(b->Counters().PktBatchSent, 2u);
}

}  // namespace
}  // namespace vexa
