// The Prometheus metrics path of the real vexa-proxy binary: with ENABLE_PROMETHEUS=true the
// JSON-RPC listener serves the counter trees in the text exposition format, which promtool must
// parse (its naming-lint remarks are expected and accepted).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <regex>
#include <sstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "emu/core/http_server.h"
#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The full path of a program on PATH, or "" when it is not installed.
std::string Which(const std::string& prog) {
  ProcessResult r = RunProcess({"/bin/sh", "-c", "command -v " + prog});
  if (r.status != 0) return "";
  std::string p = r.out;
  while (!p.empty() && (p.back() == '\n' || p.back() == '\r')) p.pop_back();
  return p;
}

// The value of the sample line "<name> <value>" (no labels), or -1 when absent.
double Sample(const std::string& text, const std::string& name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind(name + " ", 0) == 0) return std::stod(line.substr(name.size() + 1));
  }
  return -1;
}

class Metrics : public ::testing::Test {
 protected:
  void SetUp() override {
    curl_ = Which("curl");
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
    // A collector that accepts every batch, so that forwarding runs as in production.
    collector_.SetDefault([](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      std::string body;
      (void)r.ReadAll(&body);
      (void)w.Respond(200, "ok");
    });
    ASSERT_FALSE(collector_.Start("127.0.0.1", 0));
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    Json cfg = {
        {"device_id", "metrics-proxy"},
        {"rpc_port", rpcPort_},
        {"logger", dir_.path() + "/proxy.log"},
        {"udp_proxy", {{"rx_udp_port", udpPort_}, {"tx_http_addr", "127.0.0.1"},
                       {"tx_http_port", collector_.Port()}}},
        {"control_cfg", {{"enabled", false}, {"agent_config_file_name", ""}}},
        {"traffic_filter",
         {{"enable_whitelist", true},
          {"ip_list", {{{"ip", "127.0.0.2/32"}, {"name", "r-a"}, {"tenant", "ta"}}}}}},
    };
    const std::string path = dir_.Write("c.json", cfg.dump());
    proc_ = std::make_unique<BackgroundProcess>(std::vector<std::string>{VEXA_PROXY_BIN, "-config-file", path},
                                                dir_.path() + "/out", dir_.path() + "/err",
                                                std::vector<std::string>{"ENABLE_PROMETHEUS=true"});
    ASSERT_TRUE(WaitUntil([&] { return Ctl({"ping"}).status == 0 || !proc_->Running(); }, 10s))
        << proc_->Out() << proc_->Err();
    ASSERT_TRUE(proc_->Running()) << proc_->Out() << proc_->Err();
  }
  void TearDown() override { collector_.Stop(std::chrono::seconds(2)); }

  ProcessResult Ctl(std::vector<std::string> args) {
    std::vector<std::string> argv{VEXA_CTL_BIN, "--port", std::to_string(rpcPort_), "--json"};
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }
  // GET of the metrics path: the body, with the status code appended on a line "HTTP <code>".
  ProcessResult Scrape() {
    return RunProcess({curl_, "-sS", "-w", "\nHTTP %{http_code}",
                       "http://127.0.0.1:" + std::to_string(rpcPort_) + "/api/services/vexa-proxy/metrics"});
  }

  TempDir dir_;
  emu::HttpServer collector_;
  std::string curl_;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_F(Metrics, TheMetricsPathServesTheCounterTreesInTheTextFormatThatPromtoolParses) {
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, "hello", 3));
  ASSERT_TRUE(SendUdpFrom("127.0.0.9", udpPort_, "blocked", 1));
  // The datagrams were taken in once the statistics count them.
  ASSERT_TRUE(WaitUntil([&] {
    ProcessResult r = Ctl({"vexa_proxy_get_stats"});
    Json s = Json::parse(r.out, nullptr, false);
    return !s.is_discarded() && s["udp_proxy"]["proxy"]["udp_rx_pkts"] == 4;
  }, 10s));

  ProcessResult first = Scrape();
  ASSERT_EQ(first.status, 0) << first.err;
  ProcessResult r = Scrape();
  ASSERT_EQ(r.status, 0) << r.err;
  const std::string tail = "\nHTTP 200";
  ASSERT_GE(r.out.size(), tail.size());
  ASSERT_EQ(r.out.substr(r.out.size() - tail.size()), tail) << r.out;
  const std::string text = r.out.substr(0, r.out.size() - tail.size());

  // The thread context's tree under the plugin's namespace ("vexa" + "Proxy" in camel case), each
  // counter with its TYPE line; the main loop's timer wheel has ticked.
  EXPECT_NE(text.find("# TYPE VexaProxy_Ctx:Timerw_Ticks counter\n"), std::string::npos) << text;
  EXPECT_GT(Sample(text, "VexaProxy_Ctx:Timerw_Ticks"), 0) << text;
  // The plugin's own counters are exported too: the proxy-wide group saw the four datagrams.
  EXPECT_EQ(Sample(text, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxPkts"), 4) << text;
  EXPECT_GE(Sample(text, "VexaProxy_Ctx:Timerw_ActiveTimer"), 0) << text;
  // Every sample line of a counter tree carries the namespace; the rest are the standard
  // process and handler metrics.
  std::istringstream in(text);
  std::string line;
  int ours = 0;
  const std::regex sampleLine(R"(^[A-Za-z_:][A-Za-z0-9_:]*(\{[^}]*\})? [-+0-9.eE]+(e[+-]?[0-9]+)?$)");
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_TRUE(std::regex_match(line, sampleLine)) << line;
    if (line.rfind("VexaProxy_", 0) == 0) {
      ours++;
    } else {
      EXPECT_TRUE(line.rfind("process_", 0) == 0 || line.rfind("promhttp_metric_handler_", 0) == 0) << line;
    }
  }
  EXPECT_GE(ours, 3);
  EXPECT_GT(Sample(text, "process_start_time_seconds"), 0);
  // The first scrape was answered with 200 and is counted by the second.
  EXPECT_NE(text.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"), std::string::npos) << text;

  // promtool: lint remarks (names in camel case, ':' and counters without "_total") are expected;
  // an exposition it cannot parse is a failure. It exits non-zero in both cases, so the output
  // decides.
  const std::string promtool = Which("promtool");
  if (promtool.empty()) {
    Ctl({"shutdown"});
    (void)proc_->Wait(10s);
    GTEST_SKIP() << "promtool is not installed";
  }
  const std::string file = dir_.Write("metrics.txt", text);
  ProcessResult lint = RunProcess({"/bin/sh", "-c", "'" + promtool + "' check metrics < '" + file + "' 2>&1"});
  EXPECT_FALSE(lint.timedOut);
  EXPECT_TRUE(lint.status == 0 || lint.status == 1 || lint.status == 3) << lint.status << lint.out;
  EXPECT_EQ(lint.out.find("error while linting"), std::string::npos) << lint.out;
  EXPECT_EQ(lint.out.find("parsing error"), std::string::npos) << lint.out;
  if (lint.status != 0) {
    EXPECT_NE(lint.out.find("VexaProxy_Ctx:Timerw_Ticks"), std::string::npos) << lint.out;
  }

  ProcessResult down = Ctl({"shutdown"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  ASSERT_TRUE(proc_->Wait(10s));
  EXPECT_EQ(proc_->ExitStatus(), 0) << proc_->Err();
}

// A parse error must fail the check above: promtool reports a malformed exposition differently
// from lint remarks.
TEST(PromtoolCheck, AParseErrorIsReportedAsSuch) {
  const std::string promtool = Which("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed";
  TempDir dir;
  const std::string bad = dir.Write("bad.txt", "# TYPE a counter\na{ 1\n");
  ProcessResult r = RunProcess({"/bin/sh", "-c", "'" + promtool + "' check metrics < '" + bad + "' 2>&1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("error"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexatest
