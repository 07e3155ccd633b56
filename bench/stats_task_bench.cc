// The main-loop time of the statistics and the exporters tasks with 10,000 exporters: what
// "vexa_proxy_get_stats" and "vexa_proxy_get_exporters" (and the control-plane report) cost the
// loop per call.
//   (a) UdpReceiver::GetExportersStats into a TenantsStatsMap, then its JSON text;
//   (b) TrafficFilterManagerS::GetExportersList(list, false), then its JSON text.
// The filter has seen 10,000 distinct senders and the receiver holds one named exporter each.
// Reported as ms per call (target: 20 ms or less each).
#include <benchmark/benchmark.h>

#include <array>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/timer_ctx.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/proxy_stats.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/plugins/vexa_proxy/udp_receiver.h"
#include "emu/util/json_text.h"

namespace {

constexpr int kExporters = 10'000;
constexpr int kTenants = 10;

class NullSink : public emu::LogSink {
 public:
  void Write(std::string_view) override {}
  void Sync() override {}
};

// The transmitter's queue; never full for the single datagram per exporter fed below.
class QueueSink : public vexa::QueueBatchOutput {
 public:
  QueueSink() : QueueBatchOutput(16) {}
};

std::array<uint8_t, 4> Sender(int i) {
  return {10, static_cast<uint8_t>(i >> 16), static_cast<uint8_t>((i >> 8) & 0xff),
          static_cast<uint8_t>(i & 0xff)};
}

// A filter with one named /32 entry per exporter, a receiver with one exporter per entry, each
// fed one datagram through the collector callback (which also makes the filter see the sender).
struct TenThousandExporters {
  NullSink nullSink;
  emu::Logger log{"Proxy", emu::Level::Warn, &nullSink};
  emu::TimerCtx tctx;
  vexa::UdpProxyConfig config;
  vexa::UdpProxyCounters counters;
  std::unique_ptr<vexa::PktsBatchPool> pool;
  QueueSink sink;
  vexa::TrafficFilterManagerS filter;
  std::unique_ptr<vexa::UdpReceiver> rx;

  TenThousandExporters() {
    // Small batches: each exporter holds one open batch, 10,000 of them.
    config.PktsBatchMaxChunkSize = 512;
    config.PktsBatchMaxChunks = 2;
    pool = std::make_unique<vexa::PktsBatchPool>(&config, &counters.pktsBatchAllocs);
    vexa::currentUnixTime.store(1'765'000'000, std::memory_order_relaxed);
    vexa::IpsFilterList l;
    l.EnableWhiteList = true;
    for (int i = 0; i < kExporters; ++i) {
      const auto a = Sender(i);
      vexa::IpsFilterData e;
      e.Ip = std::to_string(a[0]) + "." + std::to_string(a[1]) + "." + std::to_string(a[2]) + "." +
             std::to_string(a[3]) + "/32";
      e.Name = "exporter-" + std::to_string(i);
      e.Tenant = "tenant-" + std::to_string(i % kTenants);
      e.IsWhiteList = true;
      l.IpConfigList.push_back(std::move(e));
    }
    filter.Init(l, &log);
    rx = std::make_unique<vexa::UdpReceiver>(vexa::UdpReceiverParams{.counters = &counters,
                                                                     .timerCtx = &tctx,
                                                                     .pktsBatchPool = pool.get(),
                                                                     .httpTransmitter = &sink,
                                                                     .veth = nullptr,
                                                                     .config = &config,
                                                                     .started = false,
                                                                     .trafficFilter = &filter,
                                                                     .logger = &log});
    std::vector<uint8_t> payload(100, 0x42);
    emu::UdpDataForCb d;
    d.ExpPort = 4739;
    d.NibData = payload;
    for (int i = 0; i < kExporters; ++i) {
      const auto a = Sender(i);
      d.ExpIp = a;
      (void)rx->handleRxPacket(d);
    }
  }
  ~TenThousandExporters() {
    (void)rx->Stop();
    while (auto b = sink.ch.TryRecv()) pool->Put(*b);
  }
};

TenThousandExporters& Fixture() {
  static TenThousandExporters* f = new TenThousandExporters();  // shared by both benchmarks
  return *f;
}

// Wall-clock milliseconds per call (the main loop is blocked that long), and the JSON size.
void ReportMs(benchmark::State& state, std::chrono::steady_clock::duration spent, size_t bytes) {
  const double n = state.iterations() > 0 ? static_cast<double>(state.iterations()) : 1.0;
  state.counters["ms_per_call"] = std::chrono::duration<double, std::milli>(spent).count() / n;
  state.counters["json_bytes"] = static_cast<double>(bytes);
}

void BM_ExportersStatsTask(benchmark::State& state) {
  auto& f = Fixture();
  if (f.rx->Exporters() != kExporters) {
    state.SkipWithError("the receiver does not hold 10,000 exporters");
    return;
  }
  size_t bytes = 0;
  size_t devices = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vexa::TenantsStatsMap m;
    f.rx->GetExportersStats(m);
    const std::string text = emu::JsonMarshal(emu::ToJson(m));
    bytes = text.size();
    devices = 0;
    for (const auto& [t, s] : m) devices += s.ExportersStats.size();
    benchmark::DoNotOptimize(text.data());
  }
  const auto spent = std::chrono::steady_clock::now() - t0;
  if (devices != kExporters) state.SkipWithError("the statistics do not list 10,000 devices");
  state.counters["devices"] = static_cast<double>(devices);
  ReportMs(state, spent, bytes);
}
BENCHMARK(BM_ExportersStatsTask)->Unit(benchmark::kMillisecond);

void BM_ExportersListTask(benchmark::State& state) {
  auto& f = Fixture();
  size_t bytes = 0;
  size_t entries = 0;
  const auto t0 = std::chrono::steady_clock::now();
  for (auto _ : state) {
    vexa::ExportersList l;
    f.filter.GetExportersList(l, false);
    const std::string text = emu::JsonMarshal(emu::ToJson(l));
    bytes = text.size();
    entries = l.Exporters.size();
    benchmark::DoNotOptimize(text.data());
  }
  const auto spent = std::chrono::steady_clock::now() - t0;
  if (entries != kExporters)
    state.SkipWithError("the exporters list does not hold 10,000 addresses");
  state.counters["exporters"] = static_cast<double>(entries);
  ReportMs(state, spent, bytes);
}
BENCHMARK(BM_ExportersListTask)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
