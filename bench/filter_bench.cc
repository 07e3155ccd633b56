// Exporter filter decision per datagram: from the warm cache (an address already seen) and from the
// prefix tree (each address seen once), with 10,000 IPv4 prefixes in the list.
#include <benchmark/benchmark.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"

namespace {

constexpr int kPrefixes = 10000;

// 10,000 /24 prefixes 10.a.b.0/24, each with its own tenant.
vexa::IpsFilterList TenThousand(bool allowMode) {
  vexa::IpsFilterList l;
  l.EnableWhiteList = allowMode;
  for (int i = 0; i < kPrefixes; ++i) {
    vexa::IpsFilterData e;
    e.Ip = "10." + std::to_string(i / 256) + "." + std::to_string(i % 256) + ".0/24";
    e.Tenant = "tenant-" + std::to_string(i % 50);
    l.IpConfigList.push_back(std::move(e));
  }
  return l;
}

std::array<uint8_t, 4> Addr(uint32_t n) {  // 10.(n>>16).(n>>8).n within the listed range
  return {10, static_cast<uint8_t>((n >> 16) % (kPrefixes / 256)), static_cast<uint8_t>(n >> 8),
          static_cast<uint8_t>(n)};
}

// Decision for senders already in the cache: 100 exporters sending in turn.
void BM_FilterDecisionCached(benchmark::State& state) {
  vexa::TrafficFilterManagerS m;
  m.Init(TenThousand(true));
  std::vector<std::array<uint8_t, 4>> senders;
  for (uint32_t i = 0; i < 100; ++i) senders.push_back(Addr(i * 2654435761u));
  for (auto& s : senders) (void)m.ProcessIp(s, vexa::TrafficTypeUdp);
  size_t i = 0;
  for (auto _ : state) {
    auto d = m.ProcessIp(senders[i], vexa::TrafficTypeUdp);
    benchmark::DoNotOptimize(d);
    if (++i == senders.size()) i = 0;
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterDecisionCached);

// Decision through the prefix tree: every address is new to the filter, and the cache is bounded
// at 0 so that nothing is cached (the path taken by the first datagram of each sender, and by every
// datagram once the cache is full).
void BM_FilterDecisionUncached(benchmark::State& state) {
  vexa::TrafficFilterManagerS m;
  m.Init(TenThousand(true), nullptr, 0);
  uint32_t n = 0;
  for (auto _ : state) {
    auto a = Addr(n++ * 2654435761u);
    auto d = m.ProcessIp(a, vexa::TrafficTypeUdp);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterDecisionUncached);

// First appearance of each address with caching on: tree lookup plus cache insertion.
void BM_FilterDecisionFirstSeen(benchmark::State& state) {
  auto m = std::make_unique<vexa::TrafficFilterManagerS>();
  m->Init(TenThousand(true));
  uint32_t n = 0;
  for (auto _ : state) {
    if (n == 500000) {  // a fresh filter before the cache becomes large
      state.PauseTiming();
      m = std::make_unique<vexa::TrafficFilterManagerS>();
      m->Init(TenThousand(true));
      n = 0;
      state.ResumeTiming();
    }
    const uint32_t v = n++;
    std::array<uint8_t, 16> a{};  // ::ffff:10.x.y.z, the form a dual-stack socket reports
    a[10] = a[11] = 0xFF;
    a[12] = 10;
    a[13] = static_cast<uint8_t>((v >> 16) % 39);
    a[14] = static_cast<uint8_t>(v >> 8);
    a[15] = static_cast<uint8_t>(v);
    auto d = m->ProcessIp(a, vexa::TrafficTypeUdp);
    benchmark::DoNotOptimize(d);
  }
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_FilterDecisionFirstSeen);

}  // namespace

int main(int argc, char** argv) {
  // Filter warnings would go to the default log file; keep the benchmark quiet.
  emu::SetLoggerOutput("stdout");
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
