#include "emu/core/res_monitor.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>

namespace emu {
namespace {

using namespace std::chrono_literals;

// A stat line with the given fields 13..16 (times) and 23 (resident pages).
std::string StatLine(const std::string& utime, const std::string& ktime, const std::string& rss,
                     const std::string& name = "(vexa)") {
  return "42 " + name + " S 1 42 42 0 -1 4194560 100 0 0 0 " + utime + " " + ktime +
         " 3 4 20 0 1 0 100 1000000 " + rss + " 18446744073709551615 1 1 0 0 0 0 0 0 0 0 0 17 0\n";
}

class TempStat {
 public:
  TempStat() {
    char tmpl[] = "/tmp/res_monitor_test_XXXXXX";
    int fd = mkstemp(tmpl);
    close(fd);
    path = tmpl;
  }
  ~TempStat() { std::remove(path.c_str()); }
  void Write(const std::string& s) { std::ofstream(path, std::ios::trunc) << s; }
  std::string path;
};

TEST(ResMonitor, ReadsOwnProcessStat) {
  ResMonitor m;
  ASSERT_TRUE(m.Init().ok());
  EXPECT_EQ(m.StatFilename(), "/proc/" + std::to_string(getpid()) + "/stat");
  // Burn CPU until the kernel has counted some of it, with a deadline.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  double cpu = 0;
  volatile uint64_t sink = 0;
  while (std::chrono::steady_clock::now() < deadline) {
    for (int i = 0; i < 1000000; ++i) sink = sink + i;
    auto t = m.GetUsageTotal();
    ASSERT_TRUE(t.ok()) << t.error().What();
    EXPECT_GT(t->rssBytes, 0);
    EXPECT_EQ(t->rssBytes % sysconf(_SC_PAGESIZE), 0);
    cpu = t->cpuSeconds;
    if (cpu > 0) break;
  }
  EXPECT_GT(cpu, 0);
  auto r = m.GetUsageRelative();
  ASSERT_TRUE(r.ok());
  EXPECT_GT(r->cpuPercent, 0);
  EXPECT_GT(r->rssBytes, 0);
}

TEST(ResMonitor, RelativeAndTotalArithmetic) {
  TempStat f;
  f.Write(StatLine("100", "50", "10"));  // 100 + 50 + 3 + 4 = 157 ticks
  auto now = std::chrono::steady_clock::time_point{} + 1000s;
  ResMonitor m([&] { return now; });
  ASSERT_TRUE(m.InitWithPath(f.path).ok());

  // Same instant: 0, 0, no error, nothing changes.
  f.Write(StatLine("120", "50", "10"));
  auto r0 = m.GetUsageRelative();
  ASSERT_TRUE(r0.ok());
  EXPECT_EQ(r0->cpuPercent, 0);
  EXPECT_EQ(r0->rssBytes, 0);

  // 300 ticks (3 CPU seconds) over 2 s: 150 %, i.e. one and a half CPUs.
  f.Write(StatLine("400", "50", "10"));
  now += 2s;
  auto r1 = m.GetUsageRelative();
  ASSERT_TRUE(r1.ok());
  EXPECT_DOUBLE_EQ(r1->cpuPercent, 150.0);
  EXPECT_EQ(r1->rssBytes, 10 * sysconf(_SC_PAGESIZE));

  // Relative to the previous reading: 50 ticks over 1 s.
  f.Write(StatLine("450", "50", "10"));
  now += 1s;
  EXPECT_DOUBLE_EQ(m.GetUsageRelative()->cpuPercent, 50.0);

  // Total: since Init, unchanged by the call.
  for (int i = 0; i < 2; ++i) {
    auto t = m.GetUsageTotal();
    ASSERT_TRUE(t.ok());
    EXPECT_DOUBLE_EQ(t->cpuSeconds, 3.5);
    EXPECT_DOUBLE_EQ(t->elapsedSeconds, 3.0);
  }

  // A failed read leaves the state alone.
  f.Write("1 2 3");
  now += 1s;
  EXPECT_FALSE(m.GetUsageRelative().ok());
  EXPECT_FALSE(m.GetUsageTotal().ok());
  f.Write(StatLine("550", "50", "10"));
  now += 1s;
  EXPECT_DOUBLE_EQ(m.GetUsageRelative()->cpuPercent, 50.0);  // 100 ticks over 2 s
}

TEST(ResMonitor, ParseErrors) {
  struct Case {
    std::string content;
    std::string want;
  } cases[] = {
      {"1 (a) S 2 3", "expected at least 25 parts in stat file, got: 5"},
      {"", "expected at least 25 parts in stat file, got: 1"},
      {StatLine("x", "1", "1"),
       "could not parse utime, error: strconv.ParseInt: parsing \"x\": invalid syntax"},
      {StatLine("1", "", "1"),
       "could not parse ktime, error: strconv.ParseInt: parsing \"\": invalid syntax"},
      {StatLine("1", "1", "99999999999999999999"),
       "could not parse rssPages, error: strconv.ParseInt: parsing \"99999999999999999999\": "
       "value out of range"},
      // A process name with a blank shifts the parts by one; a text field then fails to parse.
      {"42 (a b) S 1 42 42 0 -1 4194560 100 0 0 x 1 1 3 4 20 0 1 0 100 1000000 1 2 3 4\n",
       "could not parse utime, error: strconv.ParseInt: parsing \"x\": invalid syntax"},
  };
  for (const auto& c : cases) {
    auto r = ParseProcStat(c.content, 4096);
    ASSERT_FALSE(r.ok()) << c.content;
    EXPECT_EQ(r.error().What(), c.want);
  }
  // With a blank in the name the numbers come from the neighbouring fields.
  auto shifted = ParseProcStat(StatLine("1", "1", "1", "(a b)"), 4096);
  ASSERT_TRUE(shifted.ok());
  EXPECT_EQ(shifted->cpuTicks, 0 + 1 + 1 + 3);
  EXPECT_EQ(shifted->rssBytes, int64_t{1000000} * 4096);
  // The 25th part keeps the rest of the line; parts are split at single blanks.
  auto ok = ParseProcStat(StatLine("7", "8", "2"), 4096);
  ASSERT_TRUE(ok.ok());
  EXPECT_EQ(ok->cpuTicks, 7 + 8 + 3 + 4);
  EXPECT_EQ(ok->rssBytes, 2 * 4096);
  auto twoBlanks = ParseProcStat(StatLine("7", " 8", "2"), 4096);
  EXPECT_EQ(twoBlanks.error().What(),
            "could not parse ktime, error: strconv.ParseInt: parsing \"\": invalid syntax");
}

TEST(ResMonitor, MissingFile) {
  ResMonitor m;
  Error e = m.InitWithPath("/nonexistent/stat");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(),
            "could not read stats file /nonexistent/stat, errort: open /nonexistent/stat: no such "
            "file or directory");
  EXPECT_EQ(e.Message(), "could not read stats file /nonexistent/stat, errort");
}

}  // namespace
}  // namespace emu
