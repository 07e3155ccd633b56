/*
 * Pins the exact texts of both formatters, including each unit, the sign and the lowest int64_t.
 */
#include "emu/plugins/vexa_proxy/time_text.h"

#include <gtest/gtest.h>

namespace vexa {
namespace {

// INT64_MIN is the case that a plain signed negation could not handle; its nine fraction digits
// also show that nothing is rounded.
TEST(TimeText, DurationsInShortForm) {
  constexpr int64_t kS = 1'000'000'000;
  const struct {
    int64_t ns;
    const char* want;
  } cases[] = {
      {0, "0s"},
      {999, "999ns"},
      {1500, "1.5µs"},
      {-2000, "-2µs"},
      {1'500'000, "1.5ms"},
      {kS, "1s"},
      {kS + 250'000'000, "1.25s"},
      {90 * kS, "1m30s"},
      {3600 * kS, "1h0m0s"},
      {INT64_MIN, "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(DurationText(c.ns), c.want) << c.ns;
}

TEST(TimeText, FileTimeIsUtcWithoutSeparators) {
  // 2024-03-01 12:00:05 UTC.
  const auto t = std::chrono::system_clock::time_point(std::chrono::seconds(1709294405));
  EXPECT_EQ(FileTimeText(t), "20240301120005");
  // Milliseconds are cut off, not rounded up to the next second.
  EXPECT_EQ(FileTimeText(t + std::chrono::milliseconds(999)), "20240301120005");
}

}  // namespace
}  // namespace vexa
