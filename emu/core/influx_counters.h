// Influx export of counter trees: the registerer records the trees handed to it so that they can
// be pushed in Influx line protocol. This program records trees but never pushes them: nothing
// fills the configuration or starts the timer.
#pragma once

#include <atomic>
#include <chrono>
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "emu/core/counters.h"
#include "emu/core/timer_wheel.h"
#include "emu/util/error.h"
#include "emu/util/mutex.h"

namespace emu {

class Logger;
class TimerCtx;

// Configuration of a push in Influx line protocol.
struct InfluxConf {
  std::string ContainerName;
  std::chrono::nanoseconds Interval{0};
  std::string Namespace;
  std::map<std::string, std::string> Tags;
  TimerCtx* Timerw = nullptr;
  std::string Url;
};

// Thread-safe. One per process (`GetInfluxRegisterer`); tests may build their own. Records trees by
// name; a recorded tree must be unregistered before it is destroyed.
class InfluxRegisterer {
 public:
  // `logger` (not owned) is for tests; by default the logger "InfluxCounters" at level debug,
  // created on first use.
  explicit InfluxRegisterer(Logger* logger = nullptr);
  InfluxRegisterer(const InfluxRegisterer&) = delete;
  InfluxRegisterer& operator=(const InfluxRegisterer&) = delete;

  // Records the tree; fails with "influx cdbv '<name>' already registered" when a tree of that
  // name is recorded.
  Error Register(CCounterDbVec& vec);
  // Forgets the tree of that name (a debug log line when there is none).
  void Unregister(const std::string& name);

  // The recorded tree of that name, or null.
  CCounterDbVec* Find(const std::string& name) const;
  // Names of the recorded trees, sorted.
  std::vector<std::string> Names() const;

  InfluxConf Conf;

 private:
  Logger& Log();

  mutable Mutex mutex_;
  std::map<std::string, CCounterDbVec*> cntrs_ VEXA_GUARDED_BY(mutex_);
  std::atomic<Logger*> logger_{nullptr};
  std::string prefix_;
  CHTimerObj timer_;
};

// The process-wide registerer, created on first use (the program creates it at start-up).
InfluxRegisterer& GetInfluxRegisterer();

}  // namespace emu
