// Adding, finding and removing the groups of one counter tree, as the per-exporter dispatcher does
// with one group per exporter. `CCounterDbVec` against the same operations on plain vectors with
// linear look-ups, the way the tree kept its names and groups before (a name check per add, a
// search and an erase per removal): side by side in one run.
//
// The 125,000-group case of the vector baseline takes about a minute per iteration; it runs only
// with VEXA_BENCH_LARGE=1 set. Without it, the baseline runs with 1,000 and 10,000 groups.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include "emu/core/counters.h"

namespace {

// The tree's former bookkeeping: every name in one vector, the groups in another.
struct VectorTree {
  std::vector<std::string> names;
  std::vector<emu::CCounterDb*> vec;

  bool HasName(const std::string& n) const {
    return std::find(names.begin(), names.end(), n) != names.end();
  }
  void Add(emu::CCounterDb* db) {
    if (HasName(db->Name)) std::abort();
    names.push_back(db->Name);
    vec.push_back(db);
  }
  void Remove(const std::string& n) {
    auto it = std::find(names.begin(), names.end(), n);
    if (it == names.end()) return;
    names.erase(it);
    for (auto g = vec.begin(); g != vec.end(); ++g) {
      if ((*g)->Name == n) {
        vec.erase(g);
        return;
      }
    }
  }
};

// Groups named like exporters in allow-all mode: their address texts.
std::vector<std::unique_ptr<emu::CCounterDb>> MakeGroups(size_t n) {
  std::vector<std::unique_ptr<emu::CCounterDb>> g;
  g.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    const uint32_t a = 0x0A000000u + static_cast<uint32_t>(i);
    g.push_back(std::make_unique<emu::CCounterDb>(
        std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 255) + "." +
        std::to_string((a >> 8) & 255) + "." + std::to_string(a & 255)));
  }
  return g;
}

// One iteration: add n groups (each add checks the name), look each name up once, then remove
// them in the order they came (the oldest exporters go idle first).
template <class Tree>
void AddFindRemove(benchmark::State& state) {
  const size_t n = static_cast<size_t>(state.range(0));
  auto groups = MakeGroups(n);
  for (auto _ : state) {
    Tree t{"UDPReceiver"};
    for (auto& g : groups) t.Add(g.get());
    size_t found = 0;
    for (auto& g : groups) found += t.HasName(g->Name) ? 1 : 0;
    if (found != n) state.SkipWithError("a name was not found");
    for (auto& g : groups) t.Remove(g->Name);
    benchmark::DoNotOptimize(t.Vec.size());
  }
  state.SetItemsProcessed(static_cast<int64_t>(state.iterations() * 3 * n));
}

struct VectorTreeNamed : VectorTree {
  explicit VectorTreeNamed(const char*) {}
  std::vector<emu::CCounterDb*>& Vec = vec;
};

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  const bool large = std::getenv("VEXA_BENCH_LARGE") != nullptr;
  for (int64_t n : {1000, 10000, 125000}) {
    benchmark::RegisterBenchmark("BM_CounterTree_AddFindRemove", AddFindRemove<emu::CCounterDbVec>)
        ->Arg(n)
        ->Unit(benchmark::kMillisecond);
    if (n < 125000 || large) {
      auto* b = benchmark::RegisterBenchmark("BM_VectorTree_AddFindRemove",
                                             AddFindRemove<VectorTreeNamed>);
      b->Arg(n)->Unit(benchmark::kMillisecond);
      if (n >= 125000) b->Iterations(1);
    }
  }
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
