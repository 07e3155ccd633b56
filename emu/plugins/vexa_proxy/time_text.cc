/*
 * Formats instants and nanosecond spans as text and keeps no state between calls. Spans are split
 * with integer arithmetic alone, so no digit is lost to rounding.
 */
#include "emu/plugins/vexa_proxy/time_text.h"

#include <fmt/format.h>

#include <ctime>

namespace vexa {
namespace {

// `v` / 10^prec with the fraction's trailing zeros left out ("1.5", "2").
std::string FracText(uint64_t v, int prec) {
  uint64_t div = 1;
  for (int i = 0; i < prec; i++) div *= 10;
  // The zero padding keeps a fraction's leading zeros: v = 1050 with prec 3 gives "050", trimmed
  // to "05", so the result is "1.05".
  std::string frac = fmt::format("{:0{}}", v % div, prec);
  while (!frac.empty() && frac.back() == '0') frac.pop_back();
  std::string out = std::to_string(v / div);
  if (!frac.empty()) out += "." + frac;
  return out;
}

}  // namespace

std::string FileTimeText(std::chrono::system_clock::time_point t) {
  const std::time_t s = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  gmtime_r(&s, &tm);
  return fmt::format("{:04}{:02}{:02}{:02}{:02}{:02}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec);
}

std::string DurationText(int64_t d) {
  if (d == 0) return "0s";
  const bool neg = d < 0;
  // Negating as unsigned is defined even for INT64_MIN, whose magnitude does not fit int64_t.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(d) : static_cast<uint64_t>(d);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = FracText(u, 3) + "µs";
  } else if (u < 1000000000) {
    out = FracText(u, 6) + "ms";
  } else {
    constexpr uint64_t kMinute = 60ULL * 1000000000ULL;
    // Built from the right: 90 s gives "30s", then "1m" goes in front.
    out = FracText(u % kMinute, 9) + "s";
    u /= kMinute;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

}  // namespace vexa
