// The time formats the proxy writes: a batch's file-name time and a span's short text.
#pragma once

#include <chrono>
#include <cstdint>
#include <string>

namespace vexa {

// Thread-safe. "20240301120000": UTC, zero-padded, no separators.
std::string FileTimeText(std::chrono::system_clock::time_point t);

// Thread-safe. A span of nanoseconds in the usual short form: "1s", "1.5ms", "1m30s", "1h0m0s",
// "-2µs", "0s".
std::string DurationText(int64_t ns);

}  // namespace vexa
