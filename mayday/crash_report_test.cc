// Crashes and dumps in child processes with a fake uploader at /usr/local/bin (needs root).
#include <glob.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include "mayday/exception_manager.h"
#include "mayday/mayday.h"
#include "mayday/time_util.h"
#include "mayday/uploader_fixture.h"

namespace kiv::rc {
namespace {

using testing::ChildResult;
using testing::FakeUploader;
using testing::runInChild;
using testing::UploaderRun;

const std::string kUrl = "https://crash.example/api/v1/upload";

// A store to a page without access rights: a real SIGSEGV that no sanitizer intercepts first.
[[noreturn]] void crashForReal() {
  void* page = mmap(nullptr, 4096, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  // A failed mapping ends the child with status 11 rather than by a signal, so a test that expects
  // SIGSEGV fails instead of mistaking this for a crash.
  if (page == MAP_FAILED) _exit(11);
  *static_cast<volatile int*>(page) = 42;
  // Reached only if the store does not fault. The child then dies of SIGABRT, which the checks for
  // SIGSEGV reject.
  abort();
}

// An empty file counts as missing, so a dump that was created but never filled fails the check.
bool fileExists(const std::string& path) {
  struct stat st {};
  return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
}

// Taken before and after a dump, two of these sets differ by the files the dump added. With no
// match glob returns nonzero and the set stays empty.
std::set<std::string> dumpsInTmp() {
  std::set<std::string> out;
  glob_t g{};
  if (glob("/tmp/*.dmp", 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.insert(g.gl_pathv[i]);
  }
  globfree(&g);
  return out;
}

// Cuts to whole seconds just as dumpCallback does, so bounds taken around a child hold
// inclusively: a start at 7.2 s and a crash at 7.9 s both give 7.
int64_t nowSeconds() {
  return util::TimeUtil::getTimestampMs() / 1000;
}

class CrashReport : public ::testing::Test {
 protected:
  void SetUp() override {
    const std::string why = FakeUploader::whyNotInstallable();
    if (!why.empty()) GTEST_SKIP() << why;
    uploader_ = std::make_unique<FakeUploader>();
  }
  void TearDown() override {
    // googletest calls TearDown even when SetUp skipped the test, and uploader_ is still null
    // then.
    if (!uploader_) return;
    // The dump paths are known only from the recorded command lines, so they have to be read
    // before the uploader is reset. A dump whose uploader never started is not found here.
    for (const UploaderRun& r : uploader_->runs()) {
      for (const std::string& a : r.argv) {
        if (a.rfind("/tmp/", 0) == 0 && a.size() > 4 && a.compare(a.size() - 4, 4, ".dmp") == 0) {
          unlink(a.c_str());
        }
      }
    }
    uploader_.reset();
  }

  // Checks the crash-time argument and the dump file, and that Breakpad's reader takes the dump.
  static void expectDumpArgs(const UploaderRun& r, int64_t from, int64_t to) {
    ASSERT_GE(r.argv.size(), 7u);
    std::smatch m;
    const std::regex timeRe("-aCrashTime=([0-9]+)");
    ASSERT_TRUE(std::regex_match(r.argv[5], m, timeRe)) << r.argv[5];
    const int64_t t = std::stoll(m[1]);
    EXPECT_GE(t, from);
    EXPECT_LE(t, to);
    const std::regex pathRe(
        "/tmp/[0-9a-f]{8}-[0-9a-f]{4}-[0-9a-f]{4}-[0-9a-f]{8}-[0-9a-f]{8}\\.dmp");
    EXPECT_TRUE(std::regex_match(r.argv[6], pathRe)) << r.argv[6];
    ASSERT_TRUE(fileExists(r.argv[6])) << r.argv[6];
    EXPECT_EQ(r.openFds, "") << "descriptors above 2 reached the uploader";
    const testing::Stackwalk sw = testing::stackwalk(r.argv[6]);
    EXPECT_EQ(sw.exitCode, 0);
    EXPECT_NE(sw.out.find("Crash reason:"), std::string::npos) << sw.out;
    EXPECT_TRUE(std::regex_search(sw.out, std::regex("Thread [0-9]+ \\(crashed\\)"))) << sw.out;
  }

  std::unique_ptr<FakeUploader> uploader_;
};

TEST_F(CrashReport, SegvRunsTheUploaderWithTheExactCommandLine) {
  const int64_t from = nowSeconds();
  // The crash happens in a child so that the test process survives to inspect it. Descriptor 9 is
  // made with dup2, which leaves close-on-exec clear, so only closeFileDescriptors keeps it from
  // the uploader.
  const ChildResult c = runInChild([] {
    SetupBreakpadHandler("/var/log/vexa/proxy.log", kUrl.c_str(), "vexa", "1.2.3", "abc123");
    // A descriptor the uploader must not inherit.
    if (dup2(STDERR_FILENO, 9) != 9) _exit(10);
    crashForReal();
  });
  const int64_t to = nowSeconds();
  ASSERT_TRUE(WIFSIGNALED(c.status)) << "status " << c.status << " stderr: " << c.err;
  EXPECT_EQ(WTERMSIG(c.status), SIGSEGV);
  // An uploader that exits with 0 makes dumpCallback print nothing.
  EXPECT_EQ(c.err, "");

  const std::vector<UploaderRun> runs = uploader_->runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string>& a = runs[0].argv;
  // Five fixed arguments plus the four that dumpCallback appends: time, dump path, URL and logger.
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], "kiv-minidump-uploader");
  EXPECT_EQ(a[1], "-pvexa");
  EXPECT_EQ(a[2], "-v1.2.3");
  EXPECT_EQ(a[3], "-agit=abc123");
  EXPECT_EQ(a[4], "-6");
  EXPECT_EQ(a[7], kUrl);
  EXPECT_EQ(a[8], "/var/log/vexa/proxy.log");
  expectDumpArgs(runs[0], from, to);
  const testing::Stackwalk sw = testing::stackwalk(a[6]);
  EXPECT_NE(sw.out.find("SIGSEGV"), std::string::npos) << sw.out;
}

TEST_F(CrashReport, TwoDumpsRunTheUploaderTwiceWithTheirOwnFiles) {
  const int64_t from = nowSeconds();
  const ChildResult c = runInChild([] {
    auto* m = new ExceptionManager(true, true, "STDOUT", kUrl, "vexa", "2.0.1", "c0ffee");
    m->setCrashReportUrl("");  // empty: the URL stays
    m->dump();
    m->setCrashReportUrl("https://other.example/upload");
    m->dump();
  });
  const int64_t to = nowSeconds();
  // Unlike a crash, dump() returns to its caller, so the child ends by a normal exit.
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 0) << c.err;
  EXPECT_EQ(c.err, "");

  const std::vector<UploaderRun> runs = uploader_->runs();
  ASSERT_EQ(runs.size(), 2u);
  const std::vector<std::string> fixed = {"kiv-minidump-uploader", "-pvexa", "-v2.0.1",
                                          "-agit=c0ffee", "-6"};
  for (const UploaderRun& r : runs) {
    // The second run also has nine because dumpCallback puts the count back to five. Without that,
    // the second command line would still carry the first dump's time and path.
    ASSERT_EQ(r.argv.size(), 9u);
    EXPECT_EQ(std::vector<std::string>(r.argv.begin(), r.argv.begin() + 5), fixed);
    EXPECT_EQ(r.argv[8], "STDOUT");
    expectDumpArgs(r, from, to);
  }
  EXPECT_EQ(runs[0].argv[7], kUrl);
  EXPECT_EQ(runs[1].argv[7], "https://other.example/upload");
  // The paths differ because dump() sets a fresh descriptor after each delivery.
  EXPECT_NE(runs[0].argv[6], runs[1].argv[6]);
}

TEST_F(CrashReport, LongTextsAreCutTo255Bytes) {
  const ChildResult c = runInChild([] {
    auto* m = new ExceptionManager(true, true, std::string(400, 'l'), std::string(300, 'u'), "vexa",
                                   "1", std::string(300, 'c'));
    // Added after the constructor has placed "-6", so it lands at index 5 and moves the time,
    // path, URL and logger to 6 through 9.
    m->addAnnotation(ExceptionManager::AGENT_ID_FIELD, "agent-7");
    m->dump();
  });
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 0) << c.err;

  const std::vector<UploaderRun> runs = uploader_->runs();
  ASSERT_EQ(runs.size(), 1u);
  const std::vector<std::string>& a = runs[0].argv;
  ASSERT_EQ(a.size(), 10u);
  // The limit covers the whole argument, prefix included: "-agit=" takes 6 bytes, which leaves 249
  // of the 300 characters.
  EXPECT_EQ(a[3], "-agit=" + std::string(249, 'c'));
  EXPECT_EQ(a[3].size(), 255u);
  EXPECT_EQ(a[4], "-6");
  EXPECT_EQ(a[5], "-aagentId=agent-7");
  EXPECT_EQ(a[8], std::string(255, 'u'));
  EXPECT_EQ(a[9], std::string(255, 'l'));
  ASSERT_EQ(a[7].rfind("/tmp/", 0), 0u);
  EXPECT_TRUE(fileExists(a[7]));
  unlink(a[7].c_str());
}

// How the uploader ended and what the crashed (or dumping) process reports.
TEST_F(CrashReport, ReportsAnUploaderThatFails) {
  // The variable tells the fake uploader how to end. With realCrash the child dies of a real
  // SIGSEGV, otherwise it calls dump() and lives on; both take the same reporting path.
  struct Case {
    const char* env;
    const char* value;
    bool realCrash;
    const char* message;
  } cases[] = {
      {"MAYDAY_FAKE_EXIT", "3", true, "Failed to run minidump uploader, exit code 3\n"},
      {"MAYDAY_FAKE_EXIT", "3", false, "Failed to run minidump uploader, exit code 3\n"},
      {"MAYDAY_FAKE_SIGNAL", "9", false, "Minidump uploader didn't exit in a proper way\n"},
      {"MAYDAY_FAKE_SIGNAL", "15", true, "Minidump uploader didn't exit in a proper way\n"},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(std::string(k.env) + "=" + k.value + (k.realCrash ? " crash" : " dump"));
    // Runs add up over the cases because they share one fake uploader, so each case checks for one
    // more than before.
    const size_t before = uploader_->runs().size();
    const ChildResult c = runInChild([&k] {
      // Set inside the child, so it reaches the uploader through the environment but does not leak
      // into the next case.
      setenv(k.env, k.value, 1);
      if (k.realCrash) {
        SetupBreakpadHandler("STDOUT", kUrl.c_str(), "vexa", "1", "abc");
        // Does not return, so the dump() below runs only for the cases without a real crash.
        crashForReal();
      }
      (new ExceptionManager(true, true, "STDOUT", kUrl, "vexa", "1", "abc"))->dump();
    });
    EXPECT_EQ(c.err, k.message);
    if (k.realCrash) {
      EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV) << c.status;
    } else {
      EXPECT_TRUE(WIFEXITED(c.status) && WEXITSTATUS(c.status) == 0) << c.status;
    }
    EXPECT_EQ(uploader_->runs().size(), before + 1);
  }
}

// An uploader that never returns is killed after the bounded wait, and the crashed process ends
// with its crash's signal instead of waiting for good.
TEST_F(CrashReport, AnUploaderThatHangsIsKilledAndTheProcessEnds) {
  const ChildResult c = runInChild([] {
    setenv("MAYDAY_FAKE_HANG", "1", 1);
    // Replaces the default of 10000 ms to keep the test short. It has to be set before the crash,
    // since dumpCallback reads the limit when it starts to wait.
    SetMinidumpUploaderTimeoutMs(300);
    SetupBreakpadHandler("STDOUT", kUrl.c_str(), "vexa", "1", "abc");
    crashForReal();
  });
  // The exact match also shows that the kill is reported once, without the message for an uploader
  // ended by a signal.
  EXPECT_EQ(c.err, "Minidump uploader did not end within 300 ms; killed\n");
  EXPECT_TRUE(WIFSIGNALED(c.status) && WTERMSIG(c.status) == SIGSEGV) << c.status;
  EXPECT_EQ(uploader_->runs().size(), 1u) << "it was started";
}

TEST_F(CrashReport, MissingUploaderIsReportedWithTheErrorNumber) {
  // With a program at the fallback path, the child would run that one instead of failing to start
  // any.
  if (access(ExceptionManager::kUploaderFallback, F_OK) == 0) {
    GTEST_SKIP() << "an uploader is installed at " << ExceptionManager::kUploaderFallback;
  }
  // Must come before the child builds its manager, because the constructor picks the uploader path
  // once and keeps it.
  ASSERT_EQ(unlink(FakeUploader::kPath), 0);
  const std::set<std::string> before = dumpsInTmp();
  const ChildResult c = runInChild([] {
    auto* m = new ExceptionManager(true, true, "STDOUT", kUrl, "vexa", "1", "abc");
    // The fallback is chosen without a check that it exists. A wrong choice shows up as exit
    // status 10.
    if (m->context().uploaderPath != ExceptionManager::kUploaderFallback) _exit(10);
    m->dump();
  });
  ASSERT_TRUE(WIFEXITED(c.status)) << c.status;
  EXPECT_EQ(WEXITSTATUS(c.status), 0);
  EXPECT_EQ(c.err, "Failed to run minidump uploader, exit code 2\n");  // ENOENT
  EXPECT_TRUE(uploader_->runs().empty());
  std::set<std::string> written;
  // No run was recorded, so TearDown cannot find this dump. The test picks it out by comparing
  // with the earlier set and removes it itself.
  for (const std::string& d : dumpsInTmp()) {
    if (!before.count(d)) written.insert(d);
  }
  EXPECT_EQ(written.size(), 1u);
  for (const std::string& d : written) unlink(d.c_str());
}

}  // namespace
}  // namespace kiv::rc
