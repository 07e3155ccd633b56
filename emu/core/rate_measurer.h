// Rate measurement: turns a growing counter of a user into a smoothed rate per second, sampled by
// a wheel timer on the main loop. The first sample (the baseline) is taken 5 s after creation;
// each later sample, one `Duration` after the previous one, reports
//   rate = trunc(lastRate * (1 - Alpha)) + trunc(Alpha * (delta / elapsed seconds)).
// Elapsed time is measured on a clock, not in ticks, so a late timer does not distort the rate.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>

#include "emu/core/timer_ctx.h"
#include "emu/core/timer_wheel.h"

namespace emu {

// Main loop only. The owner of the measured counter.
class RateMeasureUser {
 public:
  virtual ~RateMeasureUser() = default;
  // The current value of a counter that only grows.
  virtual uint64_t GetMeasuredValueNow() = 0;
  // Receives the new smoothed rate, per second.
  virtual void UpdateRate(uint64_t rate) = 0;
};

struct RateMeasurerConfig {
  double Alpha = 0.5;  // weight of the newest sample, 0 to 1
  std::chrono::nanoseconds Duration = std::chrono::seconds(1);  // time between samples
};

// Main loop only. Runs from creation until the user calls OnRemove; its timer re-arms itself
// after every sample. The user, the timer context and the config must outlive it.
class RateMeasurer : public CHTimerOnEvent {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr uint32_t kFirstSampleTicks = 500;  // 5 s

  // Starts the timer for 5 s. `now` replaces the clock (tests).
  RateMeasurer(RateMeasureUser* user, TimerCtx* timerCtx, const RateMeasurerConfig* config,
               std::function<Clock::time_point()> now = nullptr);
  ~RateMeasurer() override;
  RateMeasurer(const RateMeasurer&) = delete;
  RateMeasurer& operator=(const RateMeasurer&) = delete;

  // The timer callback: one sample, then the timer is started again for floor(Duration / 10 ms)
  // ticks.
  void OnEvent(void* a, void* b) override;
  // Stops the timer if it is running.
  void OnRemove();
  uint64_t GetLastRate() const { return lastRate; }
  bool IsRunning() const { return timer.IsRunning(); }

 private:
  Clock::time_point Now() const { return now_ ? now_() : Clock::now(); }

  RateMeasureUser* user;
  TimerCtx* timerw;
  CHTimerObj timer;
  const RateMeasurerConfig* config;
  bool firstEvent = true;
  uint64_t lastMeasuredValue = 0;
  uint64_t lastRate = 0;
  Clock::time_point lastTime;
  std::function<Clock::time_point()> now_;
};

// Creates a measurer whose timer fires first 5 s from now.
std::unique_ptr<RateMeasurer> NewRateMeasurer(RateMeasureUser* user, TimerCtx* timerCtx,
                                              const RateMeasurerConfig* config);

}  // namespace emu
