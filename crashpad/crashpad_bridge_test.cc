// The bridge end to end: a child installs the handler through it and crashes for real; the fake
// uploader (installed at /usr/local/bin, needs root) sees the program's command line.
#include "crashpad/crashpad_bridge.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "mayday/uploader_fixture.h"

namespace crashpad {
namespace {

namespace mt = kiv::rc::testing;

TEST(CrashpadBridge, CrashRunsTheUploaderForVexaWithTheGivenTexts) {
  const std::string why = mt::FakeUploader::whyNotInstallable();
  if (!why.empty()) GTEST_SKIP() << why;
  mt::FakeUploader uploader;

  const mt::ChildResult c = mt::runInChild([] {
    {
      // The bridge copies the texts: these go away before the crash.
      std::string logger = "STDOUT", url = "http://127.0.0.1:9/crash", version = "3.4.5",
                  commit = "feedbee";
      SetupBreakpadHandler(logger, url, version, commit, 10000);
      logger.assign(6, 'x');
      url.assign(24, 'x');
    }
    raise(SIGSEGV);
  });
  ASSERT_TRUE(WIFSIGNALED(c.status)) << c.status << " " << c.err;
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);

  const auto runs = uploader.runs();
  ASSERT_EQ(runs.size(), 1u);
  const auto& a = runs[0].argv;
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], "kiv-minidump-uploader");
  EXPECT_EQ(a[1], "-pvexa");
  EXPECT_EQ(a[2], "-v3.4.5");
  EXPECT_EQ(a[3], "-agit=feedbee");
  EXPECT_EQ(a[4], "-6");
  EXPECT_EQ(a[5].rfind("-aCrashTime=", 0), 0u);
  EXPECT_EQ(a[7], "http://127.0.0.1:9/crash");
  EXPECT_EQ(a[8], "STDOUT");
  const mt::Stackwalk sw = mt::stackwalk(a[6]);
  EXPECT_EQ(sw.exitCode, 0);
  EXPECT_NE(sw.out.find("Crash reason:"), std::string::npos) << sw.out;
  unlink(a[6].c_str());
}

}  // namespace
}  // namespace crashpad
