// Token bucket that limits side-job submissions. It is driven by the tick count of the thread's
// timer context (100 ticks per second): every call first adds the tokens earned since the last
// refill, `cidr` per second, capped at `maxBucket`. Fractions of a token are lost at each refill.
// A `cidr` of 0 means no limit.
#pragma once

#include <cstdint>
#include <functional>
#include <utility>

namespace emu {

// Main loop only (it reads the tick count, which only the main loop writes).
class Policer {
 public:
  // Returns the current tick count.
  using TickSource = std::function<uint64_t()>;

  Policer(uint64_t cidr, uint64_t maxBucket, TickSource ticks)
      : cidr_(cidr), maxBucket_(maxBucket), ticks_(std::move(ticks)) {}

  // Takes `n` tokens when that many are available and returns true; otherwise takes nothing and
  // returns false. The first call (and every call while the tick count is still 0) fills the
  // bucket completely.
  bool getTokens(uint64_t n);

  uint64_t Level() const { return level_; }
  uint64_t LastTimeTicks() const { return lastTimeTicks_; }
  uint64_t Cidr() const { return cidr_; }
  uint64_t MaxBucket() const { return maxBucket_; }

 private:
  uint64_t cidr_;
  uint64_t maxBucket_;
  TickSource ticks_;
  uint64_t lastTimeTicks_ = 0;  // 0: not started
  uint64_t level_ = 0;
};

}  // namespace emu
