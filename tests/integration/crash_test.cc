// ctest-lock: kiv-minidump-uploader
// The real vexa-proxy with a crash-report URL: SIGSEGV writes a minidump that Breakpad's reader
// takes and runs the uploader with the exact command line (needs root for the fake uploader).
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>

#include "mayday/uploader_fixture.h"
#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using kiv::rc::testing::FakeUploader;

// Starts the proxy as a child process, waits until it answers a ping, sends it SIGSEGV and then
// reads what the fake uploader recorded. The recorded arguments are checked by position, and the
// dump file named among them goes through the stackwalk helper to show that it is readable and
// names the crash. Where the fake uploader cannot be installed, the test is skipped.
TEST(CrashReport, SegvOfTheRunningProgramDumpsAndRunsTheUploader) {
  const std::string why = FakeUploader::whyNotInstallable();
  if (!why.empty()) GTEST_SKIP() << why;
  FakeUploader uploader;
  TempDir dir;
  const uint16_t rpc = FreePort(SOCK_STREAM);
  const std::string log = dir.path() + "/proxy.log";
  const std::string url = "https://crash.example/upload";
  nlohmann::json cfg = {
      {"rpc_port", rpc},
      {"logger", log},
      {"udp_proxy", {{"tx_http_addr", "127.0.0.1"}, {"rx_udp_port", FreePort(SOCK_DGRAM)}}},
      {"control_cfg", {{"enabled", false}, {"agent_config_file_name", ""}}},
      {"mayday", {{"service_url", url}}}};
  const std::string path = dir.Write("c.json", cfg.dump());
  BackgroundProcess proc({VEXA_PROXY_BIN, "-config-file", path}, dir.path() + "/out",
                         dir.path() + "/err");
  // Running: the JSON-RPC port answers.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // A proxy that has already exited also ends the wait, so a failed start is reported by the
        // Running() check below at once, not after ten seconds.
        return RunProcess({VEXA_CTL_BIN, "--port", std::to_string(rpc), "ping"}).status == 0 ||
               !proc.Running();
      },
      10s))
      << proc.Out();
  ASSERT_TRUE(proc.Running()) << proc.Out() << proc.Err();
  // Read before the signal, as `to` is read after the exit. Both are whole seconds, so a crash
  // within the same second gives from == to, and the bounds must be inclusive.
  const int64_t from = time(nullptr);
  proc.Signal(SIGSEGV);
  ASSERT_TRUE(proc.Wait(20s));
  const int64_t to = time(nullptr);
  EXPECT_EQ(proc.TermSignal(), SIGSEGV);

  const auto runs = uploader.runs();
  ASSERT_EQ(runs.size(), 1u) << proc.Err();
  const std::vector<std::string>& a = runs[0].argv;
  ASSERT_EQ(a.size(), 9u);
  EXPECT_EQ(a[0], "kiv-minidump-uploader");
  EXPECT_EQ(a[1], "-pvexa");
  EXPECT_EQ(a[2], std::string("-v") + VEXA_VERSION);
  EXPECT_EQ(a[3], std::string("-agit=") + VEXA_GIT_COMMIT);
  EXPECT_EQ(a[4], "-6");
  std::smatch m;
  ASSERT_TRUE(std::regex_match(a[5], m, std::regex("-aCrashTime=([0-9]+)"))) << a[5];
  EXPECT_GE(std::stoll(m[1]), from);
  EXPECT_LE(std::stoll(m[1]), to);
  EXPECT_EQ(a[7], url);
  EXPECT_EQ(a[8], log);
  const auto sw = kiv::rc::testing::stackwalk(a[6]);
  // The checks below need only the captured output, so the dump is removed first and does not stay
  // behind when one fails.
  unlink(a[6].c_str());
  EXPECT_EQ(sw.exitCode, 0);
  EXPECT_NE(sw.out.find("Crash reason:"), std::string::npos) << sw.out;
  EXPECT_NE(sw.out.find("SIGSEGV"), std::string::npos) << sw.out;
  EXPECT_TRUE(std::regex_search(sw.out, std::regex("Thread [0-9]+ \\(crashed\\)"))) << sw.out;
}

}  // namespace
}  // namespace vexatest
