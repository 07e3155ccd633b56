#include "emu/core/policer.h"

namespace emu {

bool Policer::getTokens(uint64_t n) {
  const uint64_t ticks = ticks_ ? ticks_() : 0;
  if (lastTimeTicks_ == 0) {
    lastTimeTicks_ = ticks;
    level_ = maxBucket_;
  }
  if (cidr_ == 0) return true;
  if (ticks > lastTimeTicks_) {
    // Tokens per tick = cidr / 100: multiply by the 10 ms tick length, divide by 1000 ms.
    // The product wraps like any unsigned 64-bit product; the sum saturates at the bucket size.
    const uint64_t add = ((ticks - lastTimeTicks_) * cidr_ * 10) / 1000;
    level_ = (add > maxBucket_ || level_ > maxBucket_ - add) ? maxBucket_ : level_ + add;
    lastTimeTicks_ = ticks;
  }
  if (n > level_) return false;
  level_ -= n;
  return true;
}

}  // namespace emu
