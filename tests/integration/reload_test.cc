// Reloading the configuration of the running binary, with collector-sink as the collector: a new
// filter and a new token apply to the next datagrams and posts while traffic flows and nothing is
// lost; keys that need a restart are reported and kept; a bad file is refused whole and the
// running configuration stays; SIGHUP reloads and does not end the process.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

class Reload : public ::testing::Test {
 protected:
  void SetUp() override {
    sink_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{COLLECTOR_SINK_BIN, "--port", "0", "--port-file",
                                 dir_.path() + "/sink-port"},
        dir_.path() + "/sink-out", dir_.path() + "/sink-err");
    ASSERT_TRUE(WaitUntil([&] { return !ReadFile(dir_.path() + "/sink-port").empty(); }, 10s));
    sinkPort_ = static_cast<uint16_t>(std::stoi(ReadFile(dir_.path() + "/sink-port")));
    udp_ = FreePort(SOCK_DGRAM);
    rpc_ = FreePort(SOCK_STREAM);
    path_ = dir_.Write("c.json", Config("tok-A", "", udp_));
    proxy_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{VEXA_PROXY_BIN, "-config-file", path_}, dir_.path() + "/out",
        dir_.path() + "/err");
    ASSERT_TRUE(WaitUntil([&] { return Ctl("ping").status == 0; }, 10s)) << proxy_->Out();
  }
  void TearDown() override {
    if (proxy_->Running()) {
      proxy_->Signal(SIGTERM);
      EXPECT_TRUE(proxy_->Wait(10s));
    }
    sink_->Signal(SIGTERM);
    EXPECT_TRUE(sink_->Wait(10s));
  }

  // Allow-list mode with 127.0.0.2 under tenant acme, plus `extraEntry`.
  std::string Config(const std::string& token, const std::string& extraEntry, uint16_t udp) const {
    return fmt::format(R"({{"logger": "stdout", "rpc_port": {}, "verbose": false,
        "udp_proxy": {{"tx_http_addr": "127.0.0.1", "tx_http_port": {}, "rx_udp_port": {}}},
        "control_cfg": {{"enabled": false, "agent_config_file_name": ""}},
        "tenants": {{"acme": {{"jwt": "{}"}}}},
        "traffic_filter": {{"ip_list": [{{"ip": "127.0.0.2/32", "name": "r1", "tenant": "acme"}}{}]}}}})",
                       rpc_, sinkPort_, udp, token, extraEntry);
  }
  ProcessResult Ctl(const std::string& method) const {
    return RunProcess({VEXA_CTL_BIN, "--port", std::to_string(rpc_), "--json", method});
  }
  Json SinkStats() const {
    ProcessResult r = RunProcess({"/usr/bin/curl", "-sS", "--noproxy", "*",
                                  fmt::format("http://127.0.0.1:{}/stats", sinkPort_)});
    return Json::parse(r.out, nullptr, false);
  }
  uint64_t Records(const std::string& authorization) const {
    Json s = SinkStats();
    if (!s.contains("authorization") || !s["authorization"].contains("acme")) return 0;
    return s["authorization"]["acme"].value(authorization, uint64_t{0});
  }
  uint64_t AllRecords() const { return SinkStats().value("records", uint64_t{0}); }

  TempDir dir_;
  std::unique_ptr<BackgroundProcess> sink_, proxy_;
  uint16_t sinkPort_ = 0, udp_ = 0, rpc_ = 0;
  std::string path_;
};

TEST_F(Reload, FilterAndTokenChangeWhileTrafficFlows) {
  const std::string payload(200, 'x');
  // 127.0.0.3 is not in the allow list yet: blocked.
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udp_, payload, 100));
  ASSERT_TRUE(SendUdpFrom("127.0.0.3", udp_, payload, 50));
  ASSERT_TRUE(WaitUntil([&] { return Records("Bearer tok-A") == 100; }, 10s)) << SinkStats();

  // A sender keeps 127.0.0.2's datagrams coming across the reload.
  std::atomic<int> sent{0};
  std::atomic<bool> stop{false};
  std::thread flow([&] {
    for (int i = 0; i < 400 && !stop.load(); ++i) {
      if (SendUdpFrom("127.0.0.2", udp_, payload)) sent.fetch_add(1);
      struct timespec ts = {0, 2 * 1000 * 1000};  // pacing: about 500 datagrams a second
      nanosleep(&ts, nullptr);
    }
  });
  ASSERT_TRUE(WaitUntil([&] { return sent.load() >= 100; }, 10s));
  // New token, 127.0.0.3 allowed, and a new UDP port, which needs a restart.
  dir_.Write("c.json",
             Config("tok-B", R"(, {"ip": "127.0.0.3/32", "name": "r2", "tenant": "acme"})",
                    static_cast<uint16_t>(udp_ + 1)));
  ProcessResult r = Ctl("vexa_proxy_reload");
  ASSERT_EQ(r.status, 0) << r.out << r.err;
  Json outcome = Json::parse(r.out, nullptr, false);
  EXPECT_EQ(outcome["restart_needed"], Json::array({"udp_proxy.rx_udp_port"})) << r.out;
  EXPECT_EQ(outcome["changed"], Json::array({"tenants.acme.jwt", "traffic_filter.ip_list"}))
      << r.out;
  EXPECT_EQ(outcome["set_by_control_plane"], Json::array());
  flow.join();
  ASSERT_TRUE(SendUdpFrom("127.0.0.3", udp_, payload, 50));  // the old port is kept

  // Every datagram of an allowed sender arrives: 100 before, the flow, and 127.0.0.3's 50 after.
  const uint64_t want = 100 + static_cast<uint64_t>(sent.load()) + 50;
  ASSERT_TRUE(WaitUntil([&] { return AllRecords() == want; }, 15s))
      << SinkStats() << " want " << want;
  // The posts after the reload carry the new token; none went without one.
  EXPECT_GT(Records("Bearer tok-B"), 50u);
  EXPECT_EQ(Records("Bearer tok-A") + Records("Bearer tok-B"), want);
  EXPECT_EQ(Records(""), 0u);
  EXPECT_TRUE(proxy_->Running());
}

TEST_F(Reload, BadFileIsRefusedAndSighupReloads) {
  const std::string payload(100, 'y');
  // A file with errors: refused whole, nothing of it applies.
  dir_.Write("c.json", R"({"udp_proxy": {"tx_http_addr": "127.0.0.1", "rx_udp_port": "x"},
                          "tenants": {"acme": {"jwt": "tok-bad"}}})");
  ProcessResult r = Ctl("vexa_proxy_reload");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("configuration refused"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find(R"(udp_proxy.rx_udp_port: \"x\" is a string)"), std::string::npos) << r.err;
  // SIGHUP with the same bad file: logged, and the process goes on.
  proxy_->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil(
      [&] { return proxy_->Out().find("configuration reload refused") != std::string::npos; }, 10s))
      << proxy_->Out();
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udp_, payload, 20));
  ASSERT_TRUE(WaitUntil([&] { return Records("Bearer tok-A") == 20; }, 10s)) << SinkStats();

  // SIGHUP with a good file applies it.
  dir_.Write("c.json", Config("tok-C", "", udp_));
  proxy_->Signal(SIGHUP);
  ASSERT_TRUE(WaitUntil(
      [&] { return proxy_->Out().find("\"msg\":\"configuration reloaded\"") != std::string::npos; },
      10s))
      << proxy_->Out();
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udp_, payload, 20));
  ASSERT_TRUE(WaitUntil([&] { return Records("Bearer tok-C") == 20; }, 10s)) << SinkStats();
  EXPECT_EQ(Records("Bearer tok-bad"), 0u);
  EXPECT_TRUE(proxy_->Running());
}

// A FIFO put in the configuration's place is refused at once: the reload does not wait on it for a
// writer, and the process goes on serving (a secret in a refused file is not shown back either).
TEST_F(Reload, AFifoInTheFilesPlaceIsRefusedWithoutWaiting) {
  ASSERT_EQ(unlink(path_.c_str()), 0);
  ASSERT_EQ(mkfifo(path_.c_str(), 0600), 0);
  ProcessResult r = Ctl("vexa_proxy_reload");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("not a regular file"), std::string::npos) << r.err;
  EXPECT_EQ(Ctl("ping").status, 0);

  ASSERT_EQ(unlink(path_.c_str()), 0);
  dir_.Write("c.json", R"({"tenants": {"acme": {"jwt": "s3cr3t-tok)");
  r = Ctl("vexa_proxy_reload");
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(r.err.find("missing closing quote"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("s3cr3t"), std::string::npos) << r.err;
  EXPECT_EQ(proxy_->Out().find("s3cr3t"), std::string::npos) << proxy_->Out();
  EXPECT_TRUE(proxy_->Running());
}

}  // namespace
}  // namespace vexatest
