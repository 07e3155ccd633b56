// The operator tool vexa-ctl against a real JSON-RPC server over HTTP: a thread context with the
// base commands, its RPC listener on a free port and its main loop, all in this process; the tool
// runs as a real process.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <regex>
#include <string>
#include <thread>
#include <vector>

#include "emu/core/base_cmds.h"
#include "emu/core/thread_ctx.h"
#include "emu/util/json_text.h"
#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;

const std::string kCtl = VEXA_CTL_BIN;

// A port nobody listens on (bound, then released).
uint16_t UnusedPort() {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof(a);
  if (bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof(a)) != 0 ||
      getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
    close(fd);
    return 0;
  }
  close(fd);
  return ntohs(a.sin_port);
}

// The server: thread context with the base commands, the RPC listener on a free port, and the main
// loop on a thread of its own (it is the only thread that touches the context once started).
class VexaCtl : public testing::Test {
 protected:
  void SetUp() override {
    emu::RegisterBaseCommands();
    ctx = emu::NewThreadCtx(0, 0);
    ctx->WithDummyVeth();
    ctx->StartRpcThread();
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ctx->GetRpcPort() == 0 && std::chrono::steady_clock::now() < deadline)
      std::this_thread::yield();
    port = ctx->GetRpcPort();
    ASSERT_NE(port, 0);
    loopDone = std::async(std::launch::async, [this] { ctx->MainLoop(); });
  }
  void TearDown() override {
    if (loopDone.valid() && loopDone.wait_for(0s) != std::future_status::ready) {
      // Shut the loop down the same way an operator would.
      Ctl({"shutdown"});
      EXPECT_EQ(loopDone.wait_for(20s), std::future_status::ready);
    }
    if (loopDone.valid()) loopDone.get();
    ctx->Delete();
    ctx.reset();
  }

  ProcessResult Ctl(std::vector<std::string> args, uint16_t p = 0) {
    std::vector<std::string> argv{kCtl, "--port", std::to_string(p != 0 ? p : port)};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }

  std::unique_ptr<emu::CThreadCtx> ctx;
  uint16_t port = 0;
  std::future<void> loopDone;
};

TEST_F(VexaCtl, PingVersionLoggersCounters) {
  ProcessResult r = Ctl({"ping"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("\\{\n  \"ts\": \\d+\n\\}\n"))) << r.out;

  r = Ctl({"get_version"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto v = emu::JsonParse(r.out);
  ASSERT_TRUE(v.ok()) << r.out;
  EXPECT_EQ((*v)["version"], "0.3.0");
  EXPECT_EQ((*v)["mode"], "emulation");
  EXPECT_NE(r.out.find("\n  \"built_by\": \"\",\n"), std::string::npos) << r.out;  // indented

  r = Ctl({"logger_get_info"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto info = emu::JsonParse(r.out);
  ASSERT_TRUE(info.ok()) << r.out;
  bool found = false;
  for (const auto& e : *info) found |= e["service"] == "HttpJsonRpc2";
  EXPECT_TRUE(found) << r.out;

  r = Ctl({"logger_set_level", R"({"service":"HttpJsonRpc2","level":"warn"})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");

  // Counters: one header line per group, one line per counter with its value.
  r = Ctl({"ctx_cnt", R"({"zero":true})"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_search(r.out, std::regex("(^|\n)timerw\n(  \\w+ +\\d+\n)+"))) << r.out;
  // ... and as JSON on request.
  r = Ctl({"--json", "ctx_cnt", R"({"zero":true,"mask":["timerw"]})"});
  EXPECT_EQ(r.status, 0) << r.err;
  auto cnt = emu::JsonParse(r.out);
  ASSERT_TRUE(cnt.ok()) << r.out;
  EXPECT_TRUE(cnt->contains("timerw")) << r.out;
}

TEST_F(VexaCtl, ErrorsGoToStandardErrorWithNonZeroStatus) {
  ProcessResult r = Ctl({"logger_set_level", R"({"service":"HttpJsonRpc2","level":"loud"})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "vexa-ctl: logger_set_level: error -32602: unrecognized level: \"loud\"\n");

  r = Ctl({"no_such_method"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err, "vexa-ctl: no_such_method: error -32601: Method not found\n");

  // The tool's own sync uses minor 1; a client asking for minor 2 is refused.
  r = Ctl({"api_sync_v2", R"({"name":"EMU","major":1,"minor":2})"});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.err,
            "vexa-ctl: api_sync_v2: error -32600: Server API EMU:(1:1) does not match the client "
            "API EMU:(1:2) \n");

  r = Ctl({"ping", "{not json"});
  EXPECT_EQ(r.status, 2);
  EXPECT_NE(r.err.find("parameters are not valid JSON"), std::string::npos) << r.err;
  r = Ctl({"ping", "[1]"});
  EXPECT_EQ(r.status, 2);

  uint16_t closed = UnusedPort();
  ASSERT_NE(closed, 0);
  r = Ctl({"ping"}, closed);
  EXPECT_EQ(r.status, 3);
  EXPECT_NE(r.err.find("http://127.0.0.1:" + std::to_string(closed) + "/rpc"), std::string::npos)
      << r.err;
}

TEST_F(VexaCtl, ShutdownEndsTheMainLoop) {
  ProcessResult r = Ctl({"shutdown"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
  EXPECT_EQ(loopDone.wait_for(20s), std::future_status::ready);
}

TEST_F(VexaCtl, DelayedShutdown) {
  ProcessResult r = Ctl({"shutdown", "3"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "true\n");
  // The loop goes on until the delay is over (300 ticks of 10 ms), then ends.
  EXPECT_NE(loopDone.wait_for(0s), std::future_status::ready);
  EXPECT_EQ(loopDone.wait_for(20s), std::future_status::ready);
  EXPECT_GE(ctx->GetTickSim(), 300u);
}

}  // namespace
}  // namespace vexatest
