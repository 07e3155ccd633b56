// Datagrams per second through the collector callback (filter decision, exporter look-up, framing
// into the exporter's batch, hand-over of full batches), with 100 exporters sending in turn.
#include <benchmark/benchmark.h>

#include <array>
#include <atomic>
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <new>
#include <string>
#include <vector>

#include "emu/core/timer_ctx.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/udp_receiver.h"

// Heap allocations made by this program, to report allocations per datagram. (GCC cannot see
// that the replaced operator new below returns malloc's memory.)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
std::atomic<uint64_t> gHeapAllocs{0};

void* operator new(size_t n) {
  gHeapAllocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n ? n : 1)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
  std::free(p);
}
void operator delete(void* p, size_t) noexcept {
  std::free(p);
}

namespace {

constexpr int kExporters = 100;

class NullSink : public emu::LogSink {
 public:
  void Write(std::string_view) override {}
  void Sync() override {}
};

// The transmitter's queue; the benchmark loop plays the worker and returns posted batches to the
// pool.
class QueueSink : public vexa::QueueBatchOutput {
 public:
  QueueSink() : QueueBatchOutput(150) {}
};

void BM_UdpReceiverHandleRxPacket(benchmark::State& state) {
  const size_t payloadLen = static_cast<size_t>(state.range(0));
  NullSink nullSink;
  emu::Logger log{"Proxy", emu::Level::Warn, &nullSink};
  emu::TimerCtx tctx;
  vexa::UdpProxyConfig config;
  vexa::UdpProxyCounters counters;
  vexa::PktsBatchPool pool{&config, &counters.pktsBatchAllocs};
  QueueSink sink;
  vexa::IpsFilterList l;
  for (int i = 0; i < kExporters; ++i) {
    vexa::IpsFilterData e;
    e.Ip = "10.0." + std::to_string(i) + ".0/24";
    e.Name = "exporter-" + std::to_string(i);
    e.Tenant = "tenant-" + std::to_string(i % 5);
    l.IpConfigList.push_back(std::move(e));
  }
  vexa::TrafficFilterManagerS filter;
  filter.Init(l, &log);
  vexa::UdpReceiver rx(vexa::UdpReceiverParams{.counters = &counters,
                                               .timerCtx = &tctx,
                                               .pktsBatchPool = &pool,
                                               .httpTransmitter = &sink,
                                               .veth = nullptr,
                                               .config = &config,
                                               .started = false,
                                               .trafficFilter = &filter,
                                               .logger = &log});
  std::vector<std::array<uint8_t, 4>> senders;
  for (int i = 0; i < kExporters; ++i) senders.push_back({10, 0, static_cast<uint8_t>(i), 1});
  std::vector<uint8_t> payload(payloadLen, 0x42);
  emu::UdpDataForCb d;
  d.ExpPort = 4739;
  d.NibData = payload;
  auto drain = [&] {
    while (auto b = sink.ch.TryRecv()) {
      vexa::Inc(counters.pktsBatchPuts);
      pool.Put(*b);
    }
  };
  // Warm-up: every exporter fills and posts two batches, so that the pool holds touched batches
  // and the loop below measures the steady state.
  const int warm = static_cast<int>(2 * config.PktsBatchMaxChunkSize * config.PktsBatchMaxChunks /
                                    static_cast<int64_t>(payloadLen + 20));
  for (int w = 0; w < warm; ++w) {
    for (auto& s : senders) {
      d.ExpIp = s;
      benchmark::DoNotOptimize(rx.handleRxPacket(d));
    }
    drain();
  }
  const uint64_t allocs0 = gHeapAllocs.load(std::memory_order_relaxed);
  size_t i = 0;
  for (auto _ : state) {
    d.ExpIp = senders[i];
    benchmark::DoNotOptimize(rx.handleRxPacket(d));
    if (++i == senders.size()) {
      i = 0;
      drain();
    }
  }
  const uint64_t heapAllocs = gHeapAllocs.load(std::memory_order_relaxed) - allocs0;
  (void)rx.Stop();
  state.SetItemsProcessed(state.iterations());
  state.SetBytesProcessed(state.iterations() * static_cast<int64_t>(payloadLen));
  state.counters["batchAllocs"] = static_cast<double>(counters.pktsBatchAllocs);
  state.counters["chanFull"] = static_cast<double>(counters.udpRxChanFull);
  state.counters["heapAllocsPerDgram"] =
      static_cast<double>(heapAllocs) / static_cast<double>(state.iterations());
}
BENCHMARK(BM_UdpReceiverHandleRxPacket)->Arg(100)->Arg(512)->Arg(1400);

}  // namespace

BENCHMARK_MAIN();
