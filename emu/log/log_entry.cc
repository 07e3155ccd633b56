#include "emu/log/log_entry.h"

#include <fmt/format.h>

#include <charconv>
#include <cmath>
#include <ctime>

namespace emu {
namespace {

constexpr char kHex[] = "0123456789abcdef";
constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};

// Length of the valid UTF-8 sequence starting at s[i], or 0 when the bytes there are not one.
size_t Utf8SeqLen(std::string_view s, size_t i) {
  auto b = [&](size_t k) -> unsigned { return static_cast<unsigned char>(s[i + k]); };
  auto cont = [&](size_t k) { return i + k < s.size() && (b(k) & 0xC0) == 0x80; };
  unsigned c = b(0);
  if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
  if (c >= 0xE0 && c <= 0xEF) {
    if (!cont(1) || !cont(2)) return 0;
    if (c == 0xE0 && b(1) < 0xA0) return 0;  // overlong
    if (c == 0xED && b(1) > 0x9F) return 0;  // surrogate
    return 3;
  }
  if (c >= 0xF0 && c <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return 0;
    if (c == 0xF0 && b(1) < 0x90) return 0;  // overlong
    if (c == 0xF4 && b(1) > 0x8F) return 0;  // beyond U+10FFFF
    return 4;
  }
  return 0;
}

void AppendDouble(std::string& out, double d) {
  if (std::isnan(d)) {
    out += "\"NaN\"";
    return;
  }
  if (std::isinf(d)) {
    out += d > 0 ? "\"+Inf\"" : "\"-Inf\"";
    return;
  }
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof buf, d, std::chars_format::fixed);
  out.append(buf, r.ptr);
}

}  // namespace

void AppendJsonString(std::string& out, std::string_view s) {
  out += '"';
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 0xF];
          } else {
            out += static_cast<char>(c);
          }
      }
      ++i;
      continue;
    }
    size_t n = Utf8SeqLen(s, i);
    if (n == 0) {
      out += "\\ufffd";
      ++i;
    } else {
      out.append(s.data() + i, n);
      i += n;
    }
  }
  out += '"';
}

void AppendJsonValue(std::string& out, const nlohmann::ordered_json& v) {
  using T = nlohmann::ordered_json::value_t;
  switch (v.type()) {
    case T::null:
      out += "null";
      break;
    case T::boolean:
      out += v.get<bool>() ? "true" : "false";
      break;
    case T::number_integer:
      out += fmt::format_int(v.get<int64_t>()).c_str();
      break;
    case T::number_unsigned:
      out += fmt::format_int(v.get<uint64_t>()).c_str();
      break;
    case T::number_float:
      AppendDouble(out, v.get<double>());
      break;
    case T::string:
      AppendJsonString(out, v.get_ref<const std::string&>());
      break;
    case T::array: {
      out += '[';
      bool first = true;
      for (const auto& e : v) {
        if (!first) out += ',';
        first = false;
        AppendJsonValue(out, e);
      }
      out += ']';
      break;
    }
    case T::object: {
      out += '{';
      bool first = true;
      for (const auto& [k, e] : v.items()) {
        if (!first) out += ',';
        first = false;
        AppendJsonString(out, k);
        out += ':';
        AppendJsonValue(out, e);
      }
      out += '}';
      break;
    }
    default:  // binary and discarded values have no JSON text of their own
      out += v.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
  }
}

void EncodeLogEntry(std::string& out, Level level, std::chrono::system_clock::time_point ts,
                    std::string_view caller, std::string_view msg, std::string_view service,
                    std::initializer_list<LogField> fields) {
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
  return fmt::format("{:04}-{:02}-{:02}T{:02}-{:02}-{:02}.{:03}", tm.tm_year + 1900, tm.tm_mon + 1,
                     tm.tm_mday, tm.tm_hour, tm.tm_min, tm.tm_sec, us / 1000);
}

std::string FormatCaller(const emu::SourceLocation& loc) {
  std::string_view path = loc.file_name();
  size_t last = path.rfind('/');
  if (last != std::string_view::npos && last > 0) {
    size_t prev = path.rfind('/', last - 1);
    path = prev == std::string_view::npos ? path : path.substr(prev + 1);
  }
  return fmt::format("{}:{}", path, loc.line());
}

}  // namespace emu
