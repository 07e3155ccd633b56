// The buffered tick source: a thread that puts one tick on a bounded queue every `interval`.
#pragma once

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "emu/util/chan.h"
#include "emu/util/error.h"

namespace emu {

// The wall-clock time at which a tick's timer fired. The main loop does not use it.
using TickTime = std::chrono::system_clock::time_point;

// Thread-safe. Owns the tick thread. The thread waits for a one-shot deadline on the monotonic
// clock, re-arms it for `interval` from that moment, then puts the firing time on the tick queue,
// waiting while the queue is full. Ticks are therefore spaced by `interval` plus the thread's own
// latency (the schedule drifts; it is not fixed-rate). While the queue is full one deadline passes
// at most once: its tick follows as soon as there is room, so at most `capacity` + 1 ticks are
// pending and a longer stall of the receiver loses the ticks beyond them.
//
// In this program the tick thread lives until the process exits; Stop (also run by the destructor)
// is the way to end it elsewhere.
class BufferedTimer {
 public:
  // A capacity of 0 or less is refused with "invalid parameter".
  static Result<std::unique_ptr<BufferedTimer>> NewBufferedTimer(std::chrono::nanoseconds interval,
                                                                 int capacity);
  ~BufferedTimer();
  BufferedTimer(const BufferedTimer&) = delete;
  BufferedTimer& operator=(const BufferedTimer&) = delete;

  // The tick queue. Its single receiver (the main loop) selects on it.
  Chan<TickTime>& GetC() { return ticksChan_; }

  // Ends the tick thread and waits for it, then closes the tick queue: a receiver takes what is
  // queued and then sees the queue closed. Idempotent.
  void Stop();

  std::chrono::nanoseconds Interval() const { return interval_; }
  int Capacity() const { return capacity_; }

 private:
  BufferedTimer(std::chrono::nanoseconds interval, int capacity);
  void Run(std::stop_token st);

  std::mutex mu_;
  std::condition_variable_any cv_;  // wakes the thread from its deadline wait on Stop
  Chan<TickTime> ticksChan_;
  std::chrono::nanoseconds interval_;
  int capacity_;
  std::jthread thread_;  // last: started once everything above exists
};

}  // namespace emu
