#include "emu/core/rate_measurer.h"

#include <cmath>
#include <limits>

namespace emu {

namespace {

// Drops the fraction; negative and out-of-range values are clamped to the unsigned range.
uint64_t TruncU64(double v) {
  if (!(v > 0)) return 0;
  if (v >= 18446744073709551615.0) return std::numeric_limits<uint64_t>::max();
  return static_cast<uint64_t>(v);
}

}  // namespace

RateMeasurer::RateMeasurer(RateMeasureUser* u, TimerCtx* t, const RateMeasurerConfig* c,
                           std::function<Clock::time_point()> now)
    : user(u), timerw(t), config(c), now_(std::move(now)) {
  timer.SetCB(this, nullptr, nullptr);
  lastTime = Now();
  timerw->StartTicks(&timer, kFirstSampleTicks);
}

RateMeasurer::~RateMeasurer() {
  OnRemove();
}

void RateMeasurer::OnEvent(void* /*a*/, void* /*b*/) {
  uint64_t v = user->GetMeasuredValueNow();
  auto now = Now();
  if (firstEvent) {
    firstEvent = false;
    lastMeasuredValue = v;
  } else if (v < lastMeasuredValue) {
    // The counter went back (it was cleared): take a new baseline instead of reporting a rate
    // from a wrapped difference.
    lastMeasuredValue = v;
  } else {
    double elapsed = std::chrono::duration<double>(now - lastTime).count();
    if (elapsed > 0) {
      double sample = static_cast<double>(v - lastMeasuredValue) / elapsed;
      uint64_t rate = TruncU64(static_cast<double>(lastRate) * (1 - config->Alpha)) +
                      TruncU64(config->Alpha * sample);
      user->UpdateRate(rate);
      lastMeasuredValue = v;
      lastRate = rate;
    } else {
      // No time has passed: keep the previous sample point.
      now = lastTime;
    }
  }
  lastTime = now;
  auto ticks = config->Duration / TimerCtx::kTick;
  if (ticks < 0) ticks = 0;
  timerw->StartTicks(&timer, static_cast<uint32_t>(std::min<int64_t>(ticks, UINT32_MAX)));
}

void RateMeasurer::OnRemove() {
  if (timer.IsRunning()) timerw->Stop(&timer);
}

std::unique_ptr<RateMeasurer> NewRateMeasurer(RateMeasureUser* user, TimerCtx* timerCtx,
                                              const RateMeasurerConfig* config) {
  return std::make_unique<RateMeasurer>(user, timerCtx, config);
}

}  // namespace emu
