#pragma once
// Clock readings for the crash-report library.
//
// Thread-safe and async-signal-safe: each function is one clock_gettime call.

#include <cstdint>

namespace kiv::rc::util {

class TimeUtil {
 public:
  // Wall-clock time in milliseconds since the Unix epoch (a microsecond reading divided by 1000).
  static int64_t getTimestampMs();
  // The monotonic clock in microseconds.
  static int64_t getMonotonicClockUs();
  // The monotonic clock in milliseconds.
  static int64_t getMonotonicClockMs();
};

}  // namespace kiv::rc::util
