/*
 * Reads the wall clock or the monotonic clock in microseconds through one helper; the millisecond
 * functions divide that reading and drop the remainder.
 */
#include "mayday/time_util.h"

#include <time.h>

namespace kiv::rc::util {
namespace {

int64_t readUs(clockid_t clock) {
  timespec ts{};
  clock_gettime(clock, &ts);
  // The cast comes before the multiplication so that the product is computed in 64 bits.
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

}  // namespace

int64_t TimeUtil::getTimestampMs() {
  return readUs(CLOCK_REALTIME) / 1000;
}

int64_t TimeUtil::getMonotonicClockUs() {
  return readUs(CLOCK_MONOTONIC);
}

int64_t TimeUtil::getMonotonicClockMs() {
  return getMonotonicClockUs() / 1000;
}

}  // namespace kiv::rc::util
