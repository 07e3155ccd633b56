/*
 * Checks loggers first against a capturing sink, then through registries that write to real files
 * or standard output. A fixed clock makes whole entries comparable as text, while other tests
 * parse the JSON and look at single keys. Registry tests build their own instance in a temporary
 * directory, so they share no loggers; only the last one touches the process-wide registry. Cases
 * that end the process run in a child, and the parent examines the exit status and what the child
 * left on disk.
 */
#include "emu/log/logger.h"

#include <gtest/gtest.h>

#include <ctime>
#include <regex>

#include "emu/log/log_entry.h"
#include "emu/log/log_test_util.h"
#include "emu/log/logger_registry.h"

namespace emu {
namespace {

using logtest::ReadFile;
using logtest::SplitLines;
using logtest::TempDir;

// Builds the instant from local calendar fields, so an entry stamped in local time reads "Mar  3
// 14:22:15.123456" in whichever time zone the test runs. Months count from 0, hence 2 for March,
// and tm_isdst = -1 lets mktime work out daylight saving itself.
std::chrono::system_clock::time_point FixedClock() {
  std::tm tm{};
  tm.tm_year = 2024 - 1900;
  tm.tm_mon = 2;
  tm.tm_mday = 3;
  tm.tm_hour = 14;
  tm.tm_min = 22;
  tm.tm_sec = 15;
  tm.tm_isdst = -1;
  return std::chrono::system_clock::from_time_t(std::mktime(&tm)) +
         std::chrono::microseconds(123456);
}

// Pins the key order: level, ts, caller when enabled, msg, service, then the entry's own fields in
// the order given. The two spaces in "Mar  3" are part of the format, as a one-digit day is padded
// to two columns.
TEST(Logger, EntryByteForByte) {
  logtest::CaptureSink sink;
  Logger log("udp_veth", Level::Debug, &sink, FixedClock);
  log.Info("socket open", {{"port", 4511}, {"rcvbuf", 2097152}});
  log.Debug("idle");
  // A duration is logged as a number of seconds, so 250 ms must come out as 0.25.
  EMU_LOG_WARN(log, "batch dropped", {"queue", "rx"},
               {"wait", LogSeconds(std::chrono::milliseconds(250))});
  log.SetCaller(true);
  // Must stay directly above the logging call, since the expected caller text is computed from
  // this line plus one.
  const int line = __LINE__ + 1;  // the line of the call below
  log.Error("boom");
  ASSERT_EQ(sink.Lines().size(), 4u);
  EXPECT_EQ(sink.Lines()[0],
            "{\"level\":\"info\",\"ts\":\"Mar  3 14:22:15.123456\",\"msg\":\"socket open\","
            "\"service\":\"udp_veth\",\"port\":4511,\"rcvbuf\":2097152}\n");
  EXPECT_EQ(sink.Lines()[1],
            "{\"level\":\"debug\",\"ts\":\"Mar  3 14:22:15.123456\",\"msg\":\"idle\","
            "\"service\":\"udp_veth\"}\n");
  EXPECT_EQ(sink.Lines()[2],
            "{\"level\":\"warn\",\"ts\":\"Mar  3 14:22:15.123456\",\"msg\":\"batch dropped\","
            "\"service\":\"udp_veth\",\"queue\":\"rx\",\"wait\":0.25}\n");
  EXPECT_EQ(
      sink.Lines()[3],
      "{\"level\":\"error\",\"ts\":\"Mar  3 14:22:15.123456\",\"caller\":\"log/logger_test.cc:" +
          std::to_string(line) + "\",\"msg\":\"boom\",\"service\":\"udp_veth\"}\n");
}

// Both the macro and a direct Log call must report the line they are written on, not a line inside
// the logger.
TEST(Logger, CallerOfMacroIsTheCallSite) {
  logtest::CaptureSink sink;
  Logger log("Proxy", Level::Debug, &sink, FixedClock);
  log.SetCaller(true);
  const int line = __LINE__ + 1;
  EMU_LOG_INFO(log, "m");
  const int line2 = __LINE__ + 1;
  log.Log(Level::Warn, "w");
  ASSERT_EQ(sink.Lines().size(), 2u);
  EXPECT_NE(sink.Lines()[0].find("\"caller\":\"log/logger_test.cc:" + std::to_string(line) +
                                 "\",\"msg\":\"m\""),
            std::string::npos)
      << sink.Lines()[0];
  EXPECT_NE(sink.Lines()[1].find("\"caller\":\"log/logger_test.cc:" + std::to_string(line2) + "\""),
            std::string::npos)
      << sink.Lines()[1];
}

TEST(Logger, LevelFiltering) {
  // Fatal is left out because logging it ends the process.
  const Level all[] = {Level::Debug, Level::Info, Level::Warn, Level::Error, Level::DPanic};
  for (Level set : all) {
    logtest::CaptureSink sink;
    Logger log("x", set, &sink);
    std::vector<std::string> want;
    for (Level entry : all) {
      // Relies on the enumerators rising with severity. With `set` at Warn, the entries expected
      // are warn, error and dpanic.
      bool on = static_cast<int>(entry) >= static_cast<int>(set);
      EXPECT_EQ(log.Enabled(entry), on);
      log.Log(entry, "m");
      if (on) want.push_back(std::string(LevelName(entry)));
    }
    std::vector<std::string> got;
    for (const auto& l : sink.Lines()) got.push_back(nlohmann::json::parse(l)["level"]);
    EXPECT_EQ(got, want) << "logger level " << LevelName(set);
  }
}

// The same logger object drops an info entry at Warn and writes it after SetLevel, with no new
// lookup or rebuild.
TEST(Logger, LevelChangeTakesEffectAtOnce) {
  logtest::CaptureSink sink;
  Logger log("udp_veth", Level::Warn, &sink);
  log.Info("hidden");
  EXPECT_TRUE(sink.Lines().empty());
  log.SetLevel(Level::Debug);
  EXPECT_EQ(log.GetLevel(), Level::Debug);
  log.Info("shown");
  log.Debug("shown too");
  EXPECT_EQ(sink.Lines().size(), 2u);
}

TEST(Logger, DisabledMacroEvaluatesNothing) {
  logtest::CaptureSink sink;
  Logger log("x", Level::Error, &sink);
  int evaluated = 0;
  // Counts its own calls, which shows whether the macro evaluated its arguments.
  auto cost = [&] { return ++evaluated; };
  EMU_LOG_INFO(log, std::to_string(cost()), {"k", cost()});
  EMU_LOG_DEBUG(log, "m", {"k", cost()});
  EXPECT_EQ(evaluated, 0);
  // An enabled level evaluates the message and the field value once each, which takes the count
  // from 0 to 2.
  EMU_LOG_ERROR(log, std::to_string(cost()), {"k", cost()});
  EXPECT_EQ(evaluated, 2);
  EXPECT_EQ(sink.Lines().size(), 1u);
}

// Names match in either case and empty text means Info. There is no trimming and no alias: " info"
// and "warning" are both rejected.
TEST(Logger, ParseLevel) {
  const std::pair<const char*, Level> good[] = {{"debug", Level::Debug},   {"INFO", Level::Info},
                                                {"WARN", Level::Warn},     {"Error", Level::Error},
                                                {"dpanic", Level::DPanic}, {"PANIC", Level::Panic},
                                                {"fatal", Level::Fatal},   {"", Level::Info}};
  for (auto [text, l] : good) {
    auto r = ParseLevelOrError(text);
    ASSERT_TRUE(r.ok()) << text;
    EXPECT_EQ(*r, l) << text;
  }
  for (const char* bad : {"loud", "warning", " info", "trace"})
    EXPECT_FALSE(ParseLevel(bad)) << bad;
  EXPECT_EQ(ParseLevelOrError("loud").error().What(), "unrecognized level: \"loud\"");
  // The rejected text is quoted with escapes, so a quote or newline in it cannot break up the
  // message.
  EXPECT_EQ(ParseLevelOrError("a\"b\n").error().What(), "unrecognized level: \"a\\\"b\\n\"");
}

TEST(Logger, FatalWritesTheEntryThenExitsWithStatusOne) {
  TempDir dir;
  std::string path = dir / "fatal.log";
  // The file and logger are built inside the child because the writer's background thread would
  // not survive a fork. The directory belongs to the parent, which reads the entry after the child
  // has exited.
  EXPECT_EXIT(
      {
        RotatingFile file({.filename = path});
        Logger log("Proxy", Level::Info, &file);
        log.Log(Level::Fatal, "cannot go on", {{"code", 7}});
      },
      testing::ExitedWithCode(1), "");
  auto lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  auto j = nlohmann::json::parse(lines[0]);
  EXPECT_EQ(j["level"], "fatal");
  EXPECT_EQ(j["msg"], "cannot go on");
  EXPECT_EQ(j["code"], 7);
}

// ---- Registry ----

TEST(LoggerRegistry, ExistingLoggerKeepsItsLevel) {
  TempDir dir;
  LoggerRegistry reg({.default_dir = dir.path()});
  Logger& a = reg.GetOrCreate("Proxy", Level::Warn);
  Logger& b = reg.GetOrCreate("Proxy", Level::Debug);
  EXPECT_EQ(&a, &b);
  EXPECT_EQ(b.GetLevel(), Level::Warn);
  EXPECT_EQ(reg.Find("Proxy"), &a);
  EXPECT_EQ(reg.Find("nobody"), nullptr);
  // Info must report the level in force now, debug, rather than the warn given at creation.
  reg.GetOrCreate("udp_veth", Level::Warn).SetLevel(Level::Debug);
  auto info = reg.Info();
  std::map<std::string, std::string> got;
  for (const auto& i : info) got[i.service] = i.level;
  EXPECT_EQ(got, (std::map<std::string, std::string>{{"Proxy", "warn"}, {"udp_veth", "debug"}}));
  // info[0] is Proxy because the registry's map is sorted by name and 'P' sorts before 'u'. The
  // two dumps differ since nlohmann::json sorts keys, while ordered_json keeps insertion order.
  EXPECT_EQ(nlohmann::json(info[0]).dump(), "{\"level\":\"warn\",\"service\":\"Proxy\"}");
  EXPECT_EQ(nlohmann::ordered_json(info[0]).dump(), "{\"service\":\"Proxy\",\"level\":\"warn\"}");
}

TEST(LoggerRegistry, DefaultIsOneTimeStampedFileInTheDirectory) {
  TempDir dir;
  std::string sub = dir / "veltro";  // created on first write
  LoggerRegistry reg({.default_dir = sub});
  reg.SetOutput("");  // keeps the default
  // Taken before the first GetOrCreate, which is what names the file; with `after` it brackets the
  // stamp.
  auto before = std::chrono::system_clock::now();
  Logger& a = reg.GetOrCreate("HttpJsonRpc2", Level::Info);
  Logger& b = reg.GetOrCreate("udp_veth", Level::Warn);
  a.Info("one");
  b.Warn("two");
  // Dropped by the Warn level of this logger, which is why two lines are expected below and not
  // three.
  b.Info("filtered");
  reg.Sync();
  ASSERT_NE(reg.File(), nullptr);
  std::string name = std::filesystem::path(reg.File()->Filename()).filename().string();
  EXPECT_TRUE(std::regex_match(name, std::regex(R"(\d{4}-\d\d-\d\dT\d\d-\d\d-\d\d\.\d{3}\.log)")))
      << name;
  // Named by the local time at which the first logger was made.
  auto after = std::chrono::system_clock::now();
  // The first 23 characters are the stamp without ".log". Its fields have fixed width and run from
  // year to millisecond, so comparing the strings compares the times.
  std::string stamp = name.substr(0, 23);
  EXPECT_LE(FormatFileTime(before, false), stamp);
  EXPECT_GE(FormatFileTime(after, false), stamp);
  std::vector<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(sub)) files.push_back(e.path().string());
  // Two loggers, yet one file: the second GetOrCreate reuses the writer made by the first.
  ASSERT_EQ(files.size(), 1u);
  auto lines = SplitLines(ReadFile(files[0]));
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["service"], "HttpJsonRpc2");
  EXPECT_EQ(nlohmann::json::parse(lines[1])["service"], "udp_veth");
}

// The missing "logs" directory is created by the first write. The file can be read without a Sync
// because the writer buffers nothing in the process, and the default directory must not appear at
// all.
TEST(LoggerRegistry, NamedFileOutput) {
  TempDir dir;
  std::string path = dir / "logs/proxy.log";
  LoggerRegistry reg({.default_dir = dir / "unused"});
  reg.SetOutput(path);
  reg.GetOrCreate("Proxy", Level::Info).Info("hello");
  auto lines = SplitLines(ReadFile(path));
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(lines[0])["msg"], "hello");
  EXPECT_FALSE(std::filesystem::exists(dir / "unused"));
}

TEST(LoggerRegistry, StdoutInAnyCase) {
  TempDir dir;
  LoggerRegistry reg({.default_dir = dir / "unused", .clock = FixedClock});
  reg.SetOutput("Stdout");
  // Capturing starts before the entry is written and ends after Sync, so the whole output is in
  // the captured text.
  testing::internal::CaptureStdout();
  reg.GetOrCreate("Prometheus", Level::Debug).Debug("scrape", {{"n", 3}});
  reg.Sync();
  std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out,
            "{\"level\":\"debug\",\"ts\":\"Mar  3 14:22:15.123456\",\"msg\":\"scrape\","
            "\"service\":\"Prometheus\",\"n\":3}\n");
  // Choosing standard output makes no file writer, so the default directory is never created
  // either.
  EXPECT_EQ(reg.File(), nullptr);
  EXPECT_FALSE(std::filesystem::exists(dir / "unused"));
}

TEST(LoggerRegistry, OutputAfterALoggerExistsIsFatal) {
  TempDir dir;
  EXPECT_EXIT(
      {
        LoggerRegistry reg({.default_dir = dir.path()});
        reg.GetOrCreate("Proxy", Level::Info);
        reg.SetOutput("stdout");
      },
      testing::ExitedWithCode(1), "");
  // The message goes to standard output; check it from a child that writes it to a file.
  std::string out = dir / "fatal_out";
  // Reopening stdout happens in the child only, leaving the parent's output alone. A failed reopen
  // exits with 3, so it can't pass for the expected status 1.
  EXPECT_EXIT(
      {
        if (!std::freopen(out.c_str(), "w", stdout)) std::_Exit(3);
        LoggerRegistry reg({.default_dir = dir.path()});
        reg.GetOrCreate("Proxy", Level::Info);
        reg.SetOutput("/tmp/x.log");
      },
      testing::ExitedWithCode(1), "");
  EXPECT_EQ(ReadFile(out), "Logger created before setting output\n");
}

TEST(LoggerRegistry, ProcessWideFunctions) {
  // The process registry: only names no other test of this program uses, and standard output
  // so that no file appears in /tmp/veltro.
  SetLoggerOutput("stdout");
  // The output had to be chosen first: creating this logger fixes the destination for the whole
  // process.
  Logger& l = GetOrCreateLogger("test_registry_fn", Level::Warn);
  EXPECT_EQ(&GetLogger("test_registry_fn"), &l);
  EXPECT_EQ(FindLogger("test_registry_fn"), &l);
  EXPECT_EQ(FindLogger("test_registry_none"), nullptr);
  bool listed = false;
  // Looks for one name instead of comparing the full list, since the process-wide registry may
  // hold other loggers.
  for (const auto& i : GetLoggersInfo()) {
    if (i.service == "test_registry_fn") listed = i.level == "warn";
  }
  EXPECT_TRUE(listed);
  SyncLoggers();
}

}  // namespace
}  // namespace emu
