// Process resource monitor: the process's own CPU time and resident memory, read from its
// statistics file /proc/<pid>/stat, and CPU usage as a share of one CPU (100 = one CPU fully
// busy), relative to the previous reading or to Init.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>

#include "emu/util/error.h"

namespace emu {

struct ResUsageRelative {
  double cpuPercent = 0;  // CPU share since the previous relative reading, 100 per busy CPU
  int64_t rssBytes = 0;
};

struct ResUsageTotal {
  double cpuSeconds = 0;      // CPU time since Init
  double elapsedSeconds = 0;  // time since Init
  int64_t rssBytes = 0;
};

// One reading of the statistics file.
struct ProcStatSample {
  int64_t cpuTicks = 0;  // user + system + children's user + children's system, clock ticks
  int64_t rssBytes = 0;
};

// Parses the content of a /proc/<pid>/stat file. Errors: "expected at least 25 parts in stat
// file, got: %d", "could not parse utime, error: ..." (also ktime, cutime, cktime, rssPages).
Result<ProcStatSample> ParseProcStat(const std::string& content, int64_t pageSize);

// Any one thread at a time (no lock). The interface of the resource monitor.
class ResMonitorIf {
 public:
  virtual ~ResMonitorIf() = default;
  virtual Result<ResUsageRelative> GetUsageRelative() = 0;
  virtual Result<ResUsageTotal> GetUsageTotal() = 0;
};

// Any one thread at a time (no lock). Each call reads the statistics file once; an error leaves
// the state unchanged.
class ResMonitor : public ResMonitorIf {
 public:
  using Clock = std::chrono::steady_clock;

  ResMonitor() = default;
  // Tests inject the clock.
  explicit ResMonitor(std::function<Clock::time_point()> now) : now_(std::move(now)) {}

  // Reads "/proc/" + pid + "/stat" and takes the start point. Error: "could not read stats file
  // %s, errort: ..." or a parse error.
  Error Init();
  // As Init, with another statistics file (tests).
  Error InitWithPath(std::string statFilename);

  // CPU share since the previous relative reading (or Init). A second reading at the same instant
  // answers 0, 0 with no error and changes nothing.
  Result<ResUsageRelative> GetUsageRelative() override;
  // CPU seconds and elapsed seconds since Init, and the resident bytes. Changes nothing.
  Result<ResUsageTotal> GetUsageTotal() override;

  const std::string& StatFilename() const { return statFilename; }

 private:
  Result<ProcStatSample> Read() const;
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  int64_t prevCpuTicks = 0;
  Clock::time_point prevTime;
  int64_t startCpuTicks = 0;
  Clock::time_point startTime;
  std::string statFilename;
  std::function<Clock::time_point()> now_;
};

}  // namespace emu
