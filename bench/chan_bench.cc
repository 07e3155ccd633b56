// Chan<T>: items per second from a producer thread to a receiver that waits with Select, through a
// capacity-16 queue and through a hand-over (capacity 0).
#include <benchmark/benchmark.h>

#include <thread>

#include "emu/util/chan.h"

namespace {

void BM_ChanSelect(benchmark::State& state) {
  emu::Chan<uint64_t> c(static_cast<size_t>(state.range(0)));
  emu::Chan<uint64_t> idle(16);  // a second source, never ready, as the main loop has several
  emu::Select sel;
  c.SetWaker(sel.waker());
  idle.SetWaker(sel.waker());
  std::jthread producer([&] {
    for (uint64_t i = 0;; i++)
      if (!c.Send(i)) return;
  });
  const std::vector<emu::ChanBase*> chans{&idle, &c};
  uint64_t sum = 0;
  for (auto _ : state) {
    int k = sel.Wait(chans);
    auto v = c.TryRecv();
    sum += *v + static_cast<uint64_t>(k);
  }
  c.Close();
  producer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanSelect)->Arg(16)->Arg(0)->UseRealTime();

// The same with a blocking Recv instead of Select.
void BM_ChanRecv(benchmark::State& state) {
  emu::Chan<uint64_t> c(static_cast<size_t>(state.range(0)));
  std::jthread producer([&] {
    for (uint64_t i = 0;; i++)
      if (!c.Send(i)) return;
  });
  uint64_t sum = 0;
  for (auto _ : state) sum += *c.Recv();
  c.Close();
  producer.join();
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanRecv)->Arg(16)->Arg(0)->UseRealTime();

// The cost of one item without a second thread: Send, Select, TryRecv on one thread.
void BM_ChanSameThread(benchmark::State& state) {
  emu::Chan<uint64_t> c(16);
  emu::Select sel;
  c.SetWaker(sel.waker());
  const std::vector<emu::ChanBase*> chans{&c};
  uint64_t sum = 0;
  for (auto _ : state) {
    (void)c.Send(1);
    sum += static_cast<uint64_t>(sel.Wait(chans));
    sum += *c.TryRecv();
  }
  benchmark::DoNotOptimize(sum);
  state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ChanSameThread);

}  // namespace

BENCHMARK_MAIN();
