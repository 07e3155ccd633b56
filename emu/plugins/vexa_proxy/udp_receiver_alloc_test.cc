// ctest-labels: unit
// The receive, filter and batching path allocates nothing per datagram: this program replaces the
// global operator new with a counting one and feeds datagrams from exporters it has already seen
// through the collector callback, with a real filter, batch pool and transmitter queue.
#include <gtest/gtest.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "emu/core/timer_ctx.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/udp_receiver.h"

// Heap allocations made by the thread that set `tCounting`. (GCC cannot see that the replaced
// operator new below returns malloc's memory.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
namespace {
thread_local bool tCounting = false;
thread_local uint64_t tAllocs = 0;

void* CountedAlloc(size_t n) {
  if (tCounting) tAllocs++;
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void* CountedAlignedAlloc(size_t n, std::align_val_t al) {
  if (tCounting) tAllocs++;
  const size_t a = static_cast<size_t>(al);
  if (void* p = std::aligned_alloc(a, (n + a - 1) / a * a)) return p;
  throw std::bad_alloc();
}
}  // namespace

void* operator new(size_t n) {
  return CountedAlloc(n);
}
void* operator new[](size_t n) {
  return CountedAlloc(n);
}
void* operator new(size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](size_t n, const std::nothrow_t&) noexcept {
  try {
    return CountedAlloc(n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new(size_t n, std::align_val_t a) {
  return CountedAlignedAlloc(n, a);
}
void* operator new[](size_t n, std::align_val_t a) {
  return CountedAlignedAlloc(n, a);
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete[](void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t) noexcept {
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}
void operator delete[](void* p, size_t, std::align_val_t) noexcept {
  std::free(p);
}

namespace vexa {
namespace {

// Counts the allocations of this thread while alive.
class CountAllocs {
 public:
  CountAllocs() : start_(tAllocs) { tCounting = true; }
  ~CountAllocs() { tCounting = false; }
  uint64_t Count() const { return tAllocs - start_; }

 private:
  uint64_t start_;
};

class NullSink : public emu::LogSink {
 public:
  void Write(std::string_view) override {}
  void Sync() override {}
};

// The transmitter's queue as the receiver sees it; the test plays the transmitter's worker and
// gives every posted batch back to the pool.
class QueueSink : public QueueBatchOutput {
 public:
  QueueSink() : QueueBatchOutput(8) {}
};

constexpr int kExporters = 5;

class UdpReceiverAllocTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Small batches (4 chunks of 2 KiB), so that many batches close during the run.
    config.PktsBatchMaxChunkSize = 2048;
    config.PktsBatchMaxChunks = 4;
    IpsFilterList l;
    l.EnableWhiteList = true;
    for (int i = 0; i < kExporters; i++) {
      IpsFilterData e;
      e.Ip = "10.0." + std::to_string(i) + ".0/24";
      e.Name = i == 0 ? "r" : "exporter-with-a-long-name-" + std::to_string(i);  // SSO and heap
      e.Tenant = "tenant-" + std::to_string(i % 2);
      e.IsWhiteList = true;
      e.ExporterInfo = emu::OJson::parse(R"({"site":"site-)" + std::string(i * 7, 'x') + R"("})");
      l.IpConfigList.push_back(std::move(e));
    }
    filter.Init(l, &log);
    rx = std::make_unique<UdpReceiver>(UdpReceiverParams{.counters = &counters,
                                                         .timerCtx = &tctx,
                                                         .pktsBatchPool = &pool,
                                                         .httpTransmitter = &sink,
                                                         .veth = nullptr,
                                                         .config = &config,
                                                         .started = false,
                                                         .trafficFilter = &filter,
                                                         .logger = &log});
    for (int i = 0; i < kExporters; i++) senders.push_back({10, 0, static_cast<uint8_t>(i), 9});
  }
  void TearDown() override {
    rx.reset();
    while (auto b = sink.ch.TryRecv()) delete *b;
  }

  // Datagram `n`: exporters in turn, payload sizes 60..313 bytes.
  emu::RC Feed(int n) {
    emu::UdpDataForCb d;
    d.ExpIp = senders[n % kExporters];
    d.ExpPort = 4739;
    d.NibData = std::span<const uint8_t>(payload.data(), 60 + (n * 37) % 254);
    return rx->handleRxPacket(d);
  }
  // The worker's part: every queued batch goes back to the pool. The number of batches taken.
  int Drain() {
    int n = 0;
    while (auto b = sink.ch.TryRecv()) {
      pool.Put(*b);
      n++;
    }
    return n;
  }

  NullSink nullSink;
  // The level the proxy runs at: the batch hand-over logs at Info.
  emu::Logger log{"Proxy", emu::Level::Info, &nullSink};
  emu::TimerCtx tctx;
  UdpProxyConfig config;
  UdpProxyCounters counters;
  PktsBatchPool pool{&config, &counters.pktsBatchAllocs};
  QueueSink sink;
  TrafficFilterManagerS filter;
  std::unique_ptr<UdpReceiver> rx;
  std::vector<std::array<uint8_t, 4>> senders;
  std::vector<uint8_t> payload = std::vector<uint8_t>(400, 0x42);
};

// Datagrams that only frame into the current batch allocate nothing. Datagrams that close a batch
// (hand-over to the queue, next batch from the pool, its timer) are allowed a few allocations:
// the hand-over's Info log line is formatted into a string, the queue's storage grows by a block
// now and then, and a recycled batch may need room for a longer name, tenant or exporter info.
TEST_F(UdpReceiverAllocTest, NoAllocationPerDatagramOnceEveryExporterHasItsBatch) {
  // Warm-up: every exporter has its receiver and its batch; batches have gone round the pool.
  int warmClosed = 0;
  for (int n = 0; n < 4000; n++) {
    ASSERT_EQ(Feed(n), emu::RC::RCOk);
    warmClosed += Drain();
  }
  ASSERT_EQ(rx->Exporters(), static_cast<size_t>(kExporters));
  ASSERT_GT(warmClosed, 2 * kExporters);
  for (int i = 0; i < kExporters; i++) {
    const auto* r = rx->Find(i == 0 ? "r" : "exporter-with-a-long-name-" + std::to_string(i),
                             "tenant-" + std::to_string(i % 2));
    ASSERT_NE(r, nullptr);
    ASSERT_TRUE(r->HasBatch());
  }
  const uint64_t batchesMade = counters.pktsBatchAllocs;
  const uint64_t rxBefore = counters.udpRxPkts;

  constexpr int kDatagrams = 10000;
  constexpr uint64_t kPerClosedBatch = 4;
  uint64_t plainAllocs = 0, closingAllocs = 0, closingDatagrams = 0;
  int closed = 0;
  for (int n = 4000; n < 4000 + kDatagrams; n++) {
    uint64_t got = 0;
    emu::RC rc;
    {
      CountAllocs c;
      rc = Feed(n);
      got = c.Count();
    }
    ASSERT_EQ(rc, emu::RC::RCOk);
    const int k = Drain();  // outside the count: that is the worker's work
    closed += k;
    if (k > 0) {
      closingDatagrams++;
      closingAllocs += got;
    } else {
      plainAllocs += got;
    }
  }
  EXPECT_EQ(counters.udpRxPkts - rxBefore, static_cast<uint64_t>(kDatagrams));
  EXPECT_EQ(counters.udpRxChanFull, 0u);
  EXPECT_EQ(counters.pktsBatchAllocs, batchesMade) << "no new batch once the pool is warm";
  EXPECT_GT(closed, 100);  // the run crosses the closing path many times
  EXPECT_EQ(plainAllocs, 0u) << "allocations by datagrams that only framed into their batch";
  EXPECT_LE(closingAllocs, static_cast<uint64_t>(closed) * kPerClosedBatch)
      << closingDatagrams << " datagrams closed " << closed << " batches";
  RecordProperty("closed_batches", closed);
  RecordProperty("allocations_when_closing", static_cast<int>(closingAllocs));
  std::printf("datagrams %d, closed batches %d, allocations: framing only %llu, closing %llu\n",
              kDatagrams, closed, static_cast<unsigned long long>(plainAllocs),
              static_cast<unsigned long long>(closingAllocs));
}

}  // namespace
}  // namespace vexa
