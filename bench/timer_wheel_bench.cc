// Timer wheel: Start+Stop pair and firing, per timer, with 1,000,000 timers running.
#include <benchmark/benchmark.h>

#include <memory>
#include <random>
#include <vector>

#include "emu/core/timer_wheel.h"

namespace {

struct Nop : emu::CHTimerOnEvent {
  uint64_t n = 0;
  void OnEvent(void*, void*) override { n++; }
};

// A wheel of the program's geometry holding `running` timers spread over every level.
struct Loaded {
  emu::CNATimerWheel w;
  Nop cb;
  std::vector<emu::CHTimerObj> timers;
  explicit Loaded(size_t running) : timers(running) {
    if (w.InitTW(1024, 16, 3) != emu::RCtw::RC_HTW_OK) std::abort();
    std::mt19937 rng(1);
    std::uniform_int_distribution<uint32_t> d(1, 5000000);
    for (auto& t : timers) {
      t.SetCB(&cb, nullptr, nullptr);
      (void)w.Start(&t, d(rng));
    }
  }
};

// Start then Stop of one timer among 1,000,000 running ones; the tick count varies over all levels.
void BM_StartStopPair(benchmark::State& state) {
  Loaded l(static_cast<size_t>(state.range(0)));
  std::vector<emu::CHTimerObj> mine(1024);
  for (auto& t : mine) t.SetCB(&l.cb, nullptr, nullptr);
  std::mt19937 rng(2);
  std::vector<uint32_t> ticks(4096);
  for (auto& t : ticks) t = rng() % 5000000;
  size_t i = 0;
  for (auto _ : state) {
    emu::CHTimerObj* t = &mine[i & 1023];
    (void)l.w.Start(t, ticks[i & 4095]);
    (void)l.w.Stop(t);
    i++;
  }
  state.SetItemsProcessed(state.iterations());
  state.counters["active"] = static_cast<double>(l.w.ActiveTimers());
}
BENCHMARK(BM_StartStopPair)->Arg(1000)->Arg(1000000);

// Firing, per timer: 1,000,000 running timers, of which a batch is due on level 0 at each tick and
// restarted by the loop after the tick (as periodic timers are).
void BM_FirePerTimer(benchmark::State& state) {
  Loaded l(1000000);
  const size_t perTick = static_cast<size_t>(state.range(0));
  std::vector<emu::CHTimerObj> due(perTick * 1000);
  for (auto& t : due) t.SetCB(&l.cb, nullptr, nullptr);
  // Spread the due timers over 1000 consecutive ticks.
  for (size_t k = 0; k < due.size(); k++)
    (void)l.w.Start(&due[k], static_cast<uint32_t>(k / perTick));
  size_t tick = 0;
  uint64_t fired0 = l.cb.n;
  for (auto _ : state) {
    l.w.OnTick(32);
    tick++;
    if (tick % 1000 == 0) {
      state.PauseTiming();
      for (size_t k = 0; k < due.size(); k++)
        if (!due[k].IsRunning()) (void)l.w.Start(&due[k], static_cast<uint32_t>(k / perTick));
      state.ResumeTiming();
    }
  }
  const uint64_t fired = l.cb.n - fired0;
  state.SetItemsProcessed(static_cast<int64_t>(fired));
  state.counters["fired_per_tick"] = static_cast<double>(fired) / static_cast<double>(tick);
  state.counters["ns_per_fire"] = benchmark::Counter(
      static_cast<double>(fired), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
}
BENCHMARK(BM_FirePerTimer)->Arg(1000)->Arg(10000);

// Periodic timers restarting themselves from their callback (the common use), 1,000,000 running.
struct Periodic : emu::CHTimerOnEvent {
  emu::CNATimerWheel* w;
  uint64_t n = 0;
  void OnEvent(void* a, void*) override {
    n++;
    (void)w->Start(static_cast<emu::CHTimerObj*>(a), 100);
  }
};

void BM_FireAndRestart(benchmark::State& state) {
  Loaded l(1000000 - 100000);
  Periodic p;
  p.w = &l.w;
  std::vector<emu::CHTimerObj> ts(100000);
  for (size_t k = 0; k < ts.size(); k++) {
    ts[k].SetCB(&p, &ts[k], nullptr);
    (void)l.w.Start(&ts[k], static_cast<uint32_t>(k % 101));
  }
  for (auto _ : state) l.w.OnTick(32);
  state.SetItemsProcessed(static_cast<int64_t>(p.n));
  state.counters["ns_per_fire"] = benchmark::Counter(
      static_cast<double>(p.n), benchmark::Counter::kIsRate | benchmark::Counter::kInvert);
  state.counters["active"] = static_cast<double>(l.w.ActiveTimers());
}
BENCHMARK(BM_FireAndRestart);

}  // namespace

BENCHMARK_MAIN();
