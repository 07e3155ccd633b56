/*
 * Checks the uploader's argument list, the closing of descriptors and the clock readings without
 * causing a crash. The argument tests build a list directly and look at its count and buffers. The
 * descriptor test does its work in a forked child, whose exit code says which expectation failed.
 */
#include "mayday/exception_manager.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>

#include "mayday/time_util.h"
#include "mayday/uploader_fixture.h"

namespace kiv::rc {
namespace {

using Args = ExceptionManager::MinidumpUploadArgs;

TEST(MinidumpUploadArgs, ConstructorFillsProgramProductAndVersion) {
  Args a("STDOUT", "https://crash.example/up", "vexa", "1.2.3");
  ASSERT_EQ(a.count, 3);
  EXPECT_STREQ(a.buffers[0], "kiv-minidump-uploader");
  EXPECT_STREQ(a.buffers[1], "-pvexa");
  EXPECT_STREQ(a.buffers[2], "-v1.2.3");
  EXPECT_EQ(a.logger, "STDOUT");
  EXPECT_EQ(a.serviceUrl, "https://crash.example/up");
  for (int i = 3; i < Args::kMaxArgs; ++i) EXPECT_STREQ(a.buffers[i], "") << i;
}

TEST(MinidumpUploadArgs, CutsEveryArgumentTo255Bytes) {
  struct Case {
    size_t len;
    size_t stored;
  } cases[] = {{0, 0}, {1, 1}, {254, 254}, {255, 255}, {256, 255}, {300, 255}, {5000, 255}};
  for (const Case& c : cases) {
    Args a("", "", "p", "v");
    const std::string text(c.len, 'x');
    a.addArg(text.c_str());
    a.addArg(std::string_view(text));
    // The constructor has filled slots 0 to 2, so the C-string overload lands in slot 3 and the
    // string_view overload in slot 4.
    ASSERT_EQ(a.count, 5);
    EXPECT_EQ(std::string(a.buffers[3]), std::string(c.stored, 'x')) << c.len;
    EXPECT_EQ(std::string(a.buffers[4]), std::string(c.stored, 'x')) << c.len;
  }
}

TEST(MinidumpUploadArgs, StoresAtMost31ArgumentsAndKeepsTheLastSlotFree) {
  Args a("", "", "p", "v");
  // Of the 40 values, 0 to 27 find a slot (3 + 28 = 31); 28 to 39 are dropped without an error.
  for (int i = 0; i < 40; ++i) a.addArg(std::to_string(i).c_str());
  EXPECT_EQ(a.count, 31);
  EXPECT_STREQ(a.buffers[30], "27");  // 3 fixed arguments, then 0..27
  EXPECT_STREQ(a.buffers[31], "");
}

// closeFileDescriptors runs in a child: it would close the test runner's own descriptors.
TEST(CloseFileDescriptors, ClosesEverythingAboveStandardError) {
  const testing::ChildResult r = testing::runInChild([] {
    const int a = open("/dev/null", O_RDONLY);
    int p[2];
    // The copy at 200 leaves a gap of unused numbers below it, so closing that stops at the first
    // unused descriptor would be caught. Exit code 10 means the set-up failed.
    if (a < 0 || pipe(p) != 0 || dup2(a, 200) != 200) _exit(10);
    closeFileDescriptors();
    for (int fd : {a, p[0], p[1], 200}) {
      if (fcntl(fd, F_GETFD) != -1) _exit(11);
    }
    for (int fd : {0, 1, 2}) {
      if (fcntl(fd, F_GETFD) == -1) _exit(12);
    }
  });
  ASSERT_TRUE(WIFEXITED(r.status));
  EXPECT_EQ(WEXITSTATUS(r.status), 0);
}

TEST(TimeUtil, TimestampIsWallClockMilliseconds) {
  using namespace std::chrono;
  const int64_t before =
      duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  const int64_t ts = util::TimeUtil::getTimestampMs();
  const int64_t after = duration_cast<milliseconds>(system_clock::now().time_since_epoch()).count();
  EXPECT_GE(ts, before);
  EXPECT_LE(ts, after);
  const int64_t us = util::TimeUtil::getMonotonicClockUs();
  const int64_t ms = util::TimeUtil::getMonotonicClockMs();
  // The milliseconds are read second, so they can't be behind the microseconds; the upper bound
  // leaves one second for a slow machine.
  EXPECT_GE(ms, us / 1000);
  EXPECT_LE(ms - us / 1000, 1000);
}

}  // namespace
}  // namespace kiv::rc
