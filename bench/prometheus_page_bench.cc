// The Prometheus page of a large fleet: a tree shaped like the proxy's, with one receiver group
// per exporter (the exporter family, two counters each) and one transmitter group per tenant (the
// tenant family, seven counters each), beside a few fixed groups under their tree names.
//
//   TreesText - the part built on the main loop (the walk of the trees and their text)
//   Gather    - the whole page (the trees and the process metrics)
//
// The target is a page for 10,000 exporters within 50 ms.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/counters.h"
#include "emu/core/prometheus.h"
#include "emu/log/logger.h"

namespace {

struct Fleet {
  explicit Fleet(int exporters, int tenants) {
    fixed.Add(
        {{.Counter = &fixedVals[0], .Name = "udpRxPkts", .Help = "received"},
         {.Counter = &fixedVals[1], .Name = "udpRxExporters", .Help = "exporters", .Gauge = true},
         {.Counter = &fixedVals[2], .Name = "httpTxPosts", .Help = "posts"}});
    root.Add(&fixed);
    for (int t = 0; t < tenants; ++t) {
      auto& g = tx.emplace_back(std::make_unique<Group>("tenant-" + std::to_string(t), 7));
      g->db.MetricFamily = "tenant";
      g->db.MetricLabels = {{"tenant", g->db.Name}};
      txVec.Add(&g->db);
    }
    for (int e = 0; e < exporters; ++e) {
      const std::string name =
          "10.1." + std::to_string(e / 250) + "." + std::to_string(e % 250 + 1);
      auto& g = rx.emplace_back(std::make_unique<Group>(name, 2));
      g->db.MetricFamily = "exporter";
      g->db.MetricLabels = {{"exporter", name},
                            {"tenant", "tenant-" + std::to_string(e % tenants)}};
      rxVec.Add(&g->db);
    }
    root.AddVec(&txVec);
    root.AddVec(&rxVec);
  }
  ~Fleet() {
    for (auto& g : rx) rxVec.Remove(g->db.Name);
    for (auto& g : tx) txVec.Remove(g->db.Name);
  }

  // One group with `n` counters that count from a different start each.
  struct Group {
    Group(const std::string& name, int n) : db(name), vals(n) {
      static const char* kNames[] = {"httpTxPosts",     "httpTxPostsFailed", "httpStatusFailed",
                                     "httpTxStatus2xx", "httpTxStatus3xx",   "httpTxStatus4xx",
                                     "httpTxStatus5xx"};
      static const char* kRx[] = {"UdpRxPkts", "PktBatchSent"};
      for (int i = 0; i < n; ++i) {
        vals[i] = 1000003u * static_cast<uint64_t>(i + 1) + name.size();
        db.Add({.Counter = &vals[i], .Name = n == 2 ? kRx[i] : kNames[i], .Help = "a counter"});
      }
    }
    emu::CCounterDb db;
    std::vector<uint64_t> vals;
  };

  uint64_t fixedVals[3] = {1, 2, 3};
  emu::CCounterDb fixed{"Proxy"};
  emu::CCounterDbVec txVec{"HTTPTransmitter"};
  emu::CCounterDbVec rxVec{"UDPReceiver"};
  emu::CCounterDbVec root{"VexaProxy"};
  std::vector<std::unique_ptr<Group>> tx, rx;
};

class NullSink : public emu::LogSink {
 public:
  void Write(std::string_view) override {}
  void Sync() override {}
};

template <bool kWholePage>
void BM_Page(benchmark::State& state) {
  NullSink sink;
  emu::Logger log("Prometheus", emu::Level::Warn, &sink);
  emu::PrometheusRegisterer reg(&log);
  reg.SetNamespace("vexa", "Proxy");
  Fleet fleet(static_cast<int>(state.range(0)), 100);
  if (!reg.Register(fleet.root, {}).ok()) state.SkipWithError("registration failed");
  size_t bytes = 0;
  for (auto _ : state) {
    std::string page = kWholePage ? reg.Gather() : reg.TreesText();
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["page_bytes"] = static_cast<double>(bytes);
  state.counters["exporters"] = static_cast<double>(state.range(0));
}

BENCHMARK_TEMPLATE(BM_Page, false)
    ->Name("TreesText")
    ->Arg(1000)
    ->Arg(10000)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_TEMPLATE(BM_Page, true)->Name("Gather")->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
