// Cost of log entries: below the logger's level (the level check alone) and written (encoding plus
// the destination's write).
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <filesystem>
#include <string>

#include "emu/log/logger.h"
#include "emu/log/rotating_file.h"

namespace {

// Discards entries.
class NullSink : public emu::LogSink {
 public:
  void Write(std::string_view line) override { benchmark::DoNotOptimize(line.data()); }
  void Sync() override {}
};

NullSink g_null;

void BM_LogBelowLevelMacro(benchmark::State& state) {
  emu::Logger log("bench", emu::Level::Warn, &g_null);
  int port = 4511;
  for (auto _ : state) {
    EMU_LOG_DEBUG(log, "datagram", {"port", port}, {"len", 1400});
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_LogBelowLevelMacro);

void BM_LogBelowLevelEnabledCheck(benchmark::State& state) {
  emu::Logger log("bench", emu::Level::Warn, &g_null);
  for (auto _ : state) {
    benchmark::DoNotOptimize(log.Enabled(emu::Level::Info));
  }
}
BENCHMARK(BM_LogBelowLevelEnabledCheck);

// A plain call builds its fields before the level is checked: what the macros avoid.
void BM_LogBelowLevelPlainCallWithFields(benchmark::State& state) {
  emu::Logger log("bench", emu::Level::Warn, &g_null);
  for (auto _ : state) {
    log.Debug("datagram", {{"port", 4511}, {"exporter", "router-1"}});
  }
}
BENCHMARK(BM_LogBelowLevelPlainCallWithFields);

void BM_LogEncodeToNull(benchmark::State& state) {
  emu::Logger log("bench", emu::Level::Info, &g_null);
  for (auto _ : state) {
    EMU_LOG_INFO(log, "batch posted", {"tenant", "t1"}, {"bytes", 65536}, {"dur", 0.0125});
  }
}
BENCHMARK(BM_LogEncodeToNull);

void BM_LogToRotatingFile(benchmark::State& state) {
  // Each benchmark thread writes its own file: the threads run this body at the same time.
  std::string dir = "/tmp/emu_log_bench_" + std::to_string(::getpid()) + "_" +
                    std::to_string(state.thread_index());
  std::filesystem::remove_all(dir);
  {
    emu::RotatingFile file({.filename = dir + "/bench.log", .max_bytes = 64LL * 1024 * 1024});
    emu::Logger log("bench", emu::Level::Info, &file);
    for (auto _ : state) {
      EMU_LOG_INFO(log, "batch posted", {"tenant", "t1"}, {"bytes", 65536}, {"dur", 0.0125});
    }
    file.WaitIdle(std::chrono::seconds(60));
  }
  std::filesystem::remove_all(dir);
}
BENCHMARK(BM_LogToRotatingFile)->Threads(1)->Threads(2);

}  // namespace

BENCHMARK_MAIN();
