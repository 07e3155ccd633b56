/*
 * Builds the text of a log line by appending to a caller-owned string, and formats the times and
 * source positions used in logging. EncodeLogEntry fixes the order of the leading keys and sends
 * caller, message, service and fields through the two JSON append helpers, which share one set of
 * options. Both time formats rest on BreakDown, which splits a time point into calendar parts and
 * microseconds.
 */
#include "emu/log/log_entry.h"

#include <fmt/format.h>

#include <ctime>

#include "emu/util/json_text.h"

namespace emu {
namespace {

constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// The rules of log lines: not HTML-safe, plain decimal numbers, NaN and infinities as text.
constexpr JsonWriteOptions kLogJson{
    .htmlSafe = false, .floatExponent = false, .nonFinite = JsonNonFinite::kText};

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  JsonAppendString(out, s, kLogJson.htmlSafe);
}

void AppendJsonValue(std::string& out, const nlohmann::ordered_json& v) {
  (void)JsonAppend(out, v, kLogJson);  // these rules refuse nothing
}

void EncodeLogEntry(std::string& out, Level level, std::chrono::system_clock::time_point ts,
                    std::string_view caller, std::string_view msg, std::string_view service,
                    std::initializer_list<LogField> fields) {
  // Level name and time are appended unescaped, since neither text contains a character that JSON
  // must escape.
  out += "{\"level\":\"";
  out += LevelName(level);
  out += "\",\"ts\":\"";
  out += FormatEntryTime(ts);
  out += '"';
  if (!caller.empty()) {
    out += ",\"caller\":";
    AppendJsonString(out, caller);
  }
  out += ",\"msg\":";
  AppendJsonString(out, msg);
  out += ",\"service\":";
  AppendJsonString(out, service);
  for (const auto& f : fields) {
    out += ',';
    AppendJsonString(out, f.key);
    out += ':';
    AppendJsonValue(out, f.value);
  }
  out += "}\n";
}

namespace {
// Splits a time point into broken-down time and the microseconds within the second.
std::tm BreakDown(std::chrono::system_clock::time_point tp, bool utc, int64_t* micros) {
  using namespace std::chrono;
  auto us = duration_cast<microseconds>(tp.time_since_epoch()).count();
  int64_t secs = us / 1000000;
  int64_t frac = us % 1000000;
  // Division truncates toward zero, so times before 1970 need a borrow: -1 microsecond gives secs
  // 0 and frac -1, corrected to secs -1 and frac 999999.
  if (frac < 0) {
    frac += 1000000;
    --secs;
  }
  *micros = frac;
  std::time_t t = static_cast<std::time_t>(secs);
  std::tm tm{};
  if (utc) {
    gmtime_r(&t, &tm);
  } else {
    localtime_r(&t, &tm);
  }
  return tm;
}
}  // namespace

std::string FormatEntryTime(std::chrono::system_clock::time_point tp) {
  int64_t us = 0;
  std::tm tm = BreakDown(tp, false, &us);
  return fmt::format("{} {:>2} {:02}:{:02}:{:02}.{:06}", kMonths[tm.tm_mon % 12], tm.tm_mday,
                     tm.tm_hour, tm.tm_min, tm.tm_sec, us);
}

std::string FormatFileTime(std::chrono::system_clock::time_point tp, bool utc) {
  int64_t us = 0;
  std::tm tm = BreakDown(tp, utc, &us);
  // Milliseconds are cut, not rounded: 123999 microseconds print as 123.
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us / 1000);
}

std::string FormatCaller(const emu::SourceLocation& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  // With the only slash at index 0, `last - 1` would wrap around, so such a path stays whole.
  // Otherwise "src/log/a.cc" becomes "log/a.cc", and "log/a.cc" has no earlier slash and is kept.
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    path = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

}  // namespace emu
