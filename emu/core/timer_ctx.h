// The timer context: the timer wheel joined to the 10 ms buffered tick source.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "emu/core/buffered_timer.h"
#include "emu/core/counters.h"
#include "emu/core/timer_wheel.h"
#include "emu/util/thread_owner.h"

namespace emu {

// One counter of the group "timerw": its name, help, unit and the value it refers to.
struct TimerCounterRef {
  const char* name;
  const char* help;
  const char* unit;
  std::atomic<uint64_t>* value;
  bool gauge = false;  // the value goes down as well (exported as a gauge)
};

// Main loop only, except GetC (the tick queue is Thread-safe) and the counter values (atomics,
// readable from any thread). Owns the tick thread, the wheel and the tick count.
//
// The main loop selects on GetC(); for each tick it takes, it calls HandleTicks(), which counts the
// tick and advances the wheel. Ticks counts ticks handled, not wall-clock time: it stands still
// while the loop is busy and catches up, within the queue's capacity, when the loop returns.
class TimerCtx {
 public:
  static constexpr std::chrono::milliseconds kTick{10};
  static constexpr int kTickQueueCapacity = 50;
  static constexpr uint32_t kMinPerTick = 32;

  // Starts the tick thread (10 ms, queue of 50) and builds the wheel InitTW(1024, 16, 3); a wheel
  // that cannot be built is the fatal error "can't init timew".
  TimerCtx();
  static std::unique_ptr<TimerCtx> NewTimerCtx() { return std::make_unique<TimerCtx>(); }
  TimerCtx(const TimerCtx&) = delete;
  TimerCtx& operator=(const TimerCtx&) = delete;

  // Starts an idle timer for floor(d / 10 ms) ticks (a duration below 10 ms fires at the next
  // tick). A negative duration is a fatal error whose message is the duration ("-5ms").
  void Start(CHTimerObj* tmr, std::chrono::nanoseconds d);
  void StartTicks(CHTimerObj* tmr, uint32_t ticks) {
    owner.Check();
    (void)timerw.Start(tmr, ticks);
  }
  void Stop(CHTimerObj* tmr) {
    owner.Check();
    (void)timerw.Stop(tmr);
  }
  bool IsRunning(const CHTimerObj* tmr) const { return tmr->IsRunning(); }

  uint64_t ActiveTimers() const { return timerw.ActiveTimers(); }
  uint64_t ProcessedEvents() const { return timerw.ProcessedEvents(); }

  // The tick queue, capacity 50. Thread-safe. The main loop registers its waker on it.
  Chan<TickTime>& GetC() { return timer->GetC(); }

  // One tick: count it, then OnTick(32) of the wheel.
  void HandleTicks() {
    owner.Check();
    Ticks.store(Ticks.load(std::memory_order_relaxed) + 1, std::memory_order_relaxed);
    timerw.OnTick(kMinPerTick);
  }

  uint64_t GetTicks() const { return Ticks.load(std::memory_order_relaxed); }
  // Ticks x 10 ms, in seconds.
  double TicksInSec() const { return static_cast<double>(GetTicks()) * 0.01; }

  CNATimerWheel& GetTimerWheel() { return timerw; }
  BufferedTimer& GetBufferedTimer() { return *timer; }

  // The counters of the group "timerw" in their order: "activeTimer", "processedEvents", "ticks".
  // The counters unit registers them as unsigned 64-bit references, information level 18, neither
  // no_clear nor zero; a clear stores 0 into them on the main loop and the wheel keeps working.
  std::array<TimerCounterRef, 3> CounterRefs();

  // Go-style text of a duration ("10ms", "-1.5s", "1h0m0s"), used in the fatal message.
  static std::string DurationString(std::chrono::nanoseconds d);

 private:
  std::unique_ptr<BufferedTimer> timer;
  CNATimerWheel timerw;
  std::atomic<uint64_t> Ticks{0};

 public:
  // The thread that runs the wheel: the main loop binds it while it runs; starting, stopping and
  // advancing timers from another thread then ends the process in debug and sanitizer builds.
  ThreadOwner owner;
  // The counter group "timerw", filled from CounterRefs(); the thread context adds it first to its
  // tree "ctx".
  CCounterDb Cdb{"timerw"};
};

}  // namespace emu
