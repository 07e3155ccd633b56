/*
 * Pins the exact bytes of encoded entries, time texts, escaped strings and numbers. Local builds
 * time points from local calendar fields, and the formatter turns them back into local time, so
 * the expected texts do not depend on the machine's zone. Encode adds a fixed time and service
 * name, leaving each test to vary level, caller, message and fields.
 */
#include "emu/log/log_entry.h"

#include <gtest/gtest.h>

#include <ctime>

namespace emu {
namespace {

using Clock = std::chrono::system_clock;

// A local wall-clock time plus microseconds as a time point.
Clock::time_point Local(int year, int mon, int day, int h, int m, int s, int us) {
  std::tm tm{};
  // std::tm counts years from 1900 and months from 0, so March 2024 is stored as 124 and 2.
  tm.tm_year = year - 1900;
  tm.tm_mon = mon - 1;
  tm.tm_mday = day;
  tm.tm_hour = h;
  tm.tm_min = m;
  tm.tm_sec = s;
  // A negative value lets mktime work out whether daylight saving time applies; 0 would claim that
  // it does not and could shift the hour.
  tm.tm_isdst = -1;
  return Clock::from_time_t(std::mktime(&tm)) + std::chrono::microseconds(us);
}

std::string Encode(Level l, std::string_view caller, std::string_view msg,
                   std::initializer_list<LogField> fields) {
  std::string out;
  EncodeLogEntry(out, l, Local(2024, 3, 3, 14, 22, 15, 123456), caller, msg, "Proxy", fields);
  return out;
}

TEST(LogEntry, KeyOrderAndForm) {
  EXPECT_EQ(Encode(Level::Info, "", "started", {}),
            "{\"level\":\"info\",\"ts\":\"Mar  3 14:22:15.123456\",\"msg\":\"started\","
            "\"service\":\"Proxy\"}\n");
  // The object lists "z" before "a" to show that insertion order survives, where a sorting JSON
  // type would swap them.
  EXPECT_EQ(Encode(Level::Warn, "proxy/udp.cc:42", "dropped",
                   {{"port", 4511},
                    {"ok", false},
                    {"name", "r1"},
                    {"n", nullptr},
                    {"list", {1, "a"}},
                    {"obj", nlohmann::ordered_json{{"z", 1}, {"a", 2}}}}),
            "{\"level\":\"warn\",\"ts\":\"Mar  3 14:22:15.123456\",\"caller\":\"proxy/udp.cc:42\","
            "\"msg\":\"dropped\",\"service\":\"Proxy\",\"port\":4511,\"ok\":false,\"name\":\"r1\","
            "\"n\":null,\"list\":[1,\"a\"],\"obj\":{\"z\":1,\"a\":2}}\n");
}

TEST(LogEntry, LevelNames) {
  const std::pair<Level, const char*> cases[] = {{Level::Debug, "debug"},   {Level::Info, "info"},
                                                 {Level::Warn, "warn"},     {Level::Error, "error"},
                                                 {Level::DPanic, "dpanic"}, {Level::Panic, "panic"},
                                                 {Level::Fatal, "fatal"}};
  for (auto [l, name] : cases) {
    // The prefix {"level":" has 10 characters and the closing quote adds one, hence 11 plus the
    // name's length.
    EXPECT_EQ(Encode(l, "", "m", {}).substr(0, 11 + std::string(name).size()),
              std::string("{\"level\":\"") + name + "\"");
  }
}

TEST(LogEntry, TimeStamps) {
  EXPECT_EQ(FormatEntryTime(Local(2024, 3, 3, 14, 22, 15, 123456)), "Mar  3 14:22:15.123456");
  EXPECT_EQ(FormatEntryTime(Local(2023, 11, 13, 4, 5, 6, 7)), "Nov 13 04:05:06.000007");
  EXPECT_EQ(FormatEntryTime(Local(2023, 1, 31, 23, 59, 59, 999999)), "Jan 31 23:59:59.999999");
  // 2024-03-13T14:22:15.123Z
  auto utc = Clock::time_point(std::chrono::milliseconds(1710339735123LL));
  EXPECT_EQ(FormatFileTime(utc, true), "2024-03-13T14-22-15.123");
  // The 999 extra microseconds would round up to .124; the expected .123 shows that they are
  // dropped.
  EXPECT_EQ(FormatFileTime(Local(2024, 3, 13, 14, 22, 15, 123999), false),
            "2024-03-13T14-22-15.123");
}

TEST(LogEntry, StringEscaping) {
  // Each invalid byte yields its own replacement, so the three-byte surrogate gives three. Strings
  // with an explicit length matter where a NUL is embedded: built from a plain literal, the last
  // case would end at "nul".
  const std::pair<std::string, std::string> cases[] = {
      {"plain", "\"plain\""},
      {"q\"b\\", "\"q\\\"b\\\\\""},
      {"a\nb\rc\td", "\"a\\nb\\rc\\td\""},
      {std::string("\b\f\x01\x1f", 4), "\"\\u0008\\u000c\\u0001\\u001f\""},
      {"<a>&b", "\"<a>&b\""},
      {"\x7f", "\"\x7f\""},
      {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80",
       "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
      {"bad\xff\xc3", "\"bad\\ufffd\\ufffd\""},
      {"\xed\xa0\x80", "\"\\ufffd\\ufffd\\ufffd\""},  // a surrogate is not valid UTF-8
      {"\xc0\xaf", "\"\\ufffd\\ufffd\""},             // overlong
      {std::string("nul\0x", 5), "\"nul\\u0000x\""},
  };
  for (const auto& [in, want] : cases) {
    std::string out;
    AppendJsonString(out, in);
    EXPECT_EQ(out, want) << in;
  }
}

TEST(LogEntry, Numbers) {
  // Covers the points where a plain decimal form is easily lost: 1e21 and 0.00002 must show no
  // exponent, and 3.0 loses its fraction. The lowest int64_t is written as a subtraction because
  // 9223372036854775808 does not fit a signed literal.
  const std::pair<nlohmann::ordered_json, std::string> cases[] = {
      {1.5, "1.5"},
      {0.000001, "0.000001"},
      {1e21, "1000000000000000000000"},
      {-0.25, "-0.25"},
      {3.0, "3"},
      {LogSeconds(std::chrono::milliseconds(1500)), "1.5"},
      {LogSeconds(std::chrono::microseconds(20)), "0.00002"},
      {std::nan(""), "\"NaN\""},
      {HUGE_VAL, "\"+Inf\""},
      {-HUGE_VAL, "\"-Inf\""},
      {int64_t{-9223372036854775807LL - 1}, "-9223372036854775808"},
      {uint64_t{18446744073709551615ULL}, "18446744073709551615"},
  };
  for (const auto& [v, want] : cases) {
    std::string out;
    AppendJsonValue(out, v);
    EXPECT_EQ(out, want);
  }
}

// The raw newline in the message must come out as an escape, or the entry would break across two
// lines.
TEST(LogEntry, MessageAndKeysAreEscaped) {
  EXPECT_EQ(Encode(Level::Error, "", "a \"b\"\n", {{"k\"", "v\n"}}),
            "{\"level\":\"error\",\"ts\":\"Mar  3 14:22:15.123456\",\"msg\":\"a \\\"b\\\"\\n\","
            "\"service\":\"Proxy\",\"k\\\"\":\"v\\n\"}\n");
}

}  // namespace
}  // namespace emu
