// The Prometheus metrics path of the real vexa-proxy binary: with ENABLE_PROMETHEUS=true the
// JSON-RPC listener serves the counter trees in the text exposition format, which promtool must
// parse (its naming-lint remarks are expected and accepted).
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>

#include "emu/core/http_server.h"
#include "tests/integration/process.h"
#include "tests/integration/proxy_process.h"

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

// The value of the sample "<series> <value>" (series with its labels), or -1 when absent.
double Sample(const std::string& text, const std::string& series) {
  const std::string key = "\n" + series + " ";
  const size_t at = text.find(key);
  return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
}

// Exporters of the filter: sender address, exporter name, tenant.
struct Exp {
  const char* ip;
  const char* name;
  const char* tenant;
};
// Two tenants; one exporter's name holds a double quote and a backslash, which its label escapes.
const Exp kExporters[] = {
    {"127.0.0.2", "r-a", "ta"}, {"127.0.0.3", "r-b", "ta"}, {"127.0.0.4", "r\"q\\x", "tb"}};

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
    ASSERT_TRUE(collector_.Start("127.0.0.1", 0).ok());
  }
  // Starts the proxy with the filter of kExporters; `udpProxy` is merged into its section.
  void Start(const Json& udpProxy = Json::object()) {
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    Json ipList = Json::array();
    for (const Exp& e : kExporters) {
      ipList.push_back({{"ip", std::string(e.ip) + "/32"}, {"name", e.name}, {"tenant", e.tenant}});
    }
    Json cfg = ProxyConfig(rpcPort_, udpPort_, dir_.path() + "/proxy.log", collector_.Port());
    cfg["device_id"] = "metrics-proxy";
    cfg["traffic_filter"] = {{"enable_whitelist", true}, {"ip_list", ipList}};
    cfg["udp_proxy"].merge_patch(udpProxy);
    ASSERT_TRUE(StartProxy(dir_, cfg, &proc_, {"ENABLE_PROMETHEUS=true"}));
  }
  void TearDown() override {
    if (proc_ && proc_->Running()) {
      (void)Ctl({"shutdown"});
      (void)proc_->Wait(10s);
    }
    collector_.Stop(std::chrono::seconds(2));
  }

  ProcessResult Ctl(std::vector<std::string> args) { return VexaCtl(rpcPort_, std::move(args)); }
  // The plugin's counters, zeros included.
  Json Counters() {
    ProcessResult r = Ctl({"vexa_proxy_get_cntrs", R"({"zero":true})"});
    Json j = Json::parse(r.out, nullptr, false);
    return j.is_discarded() ? Json::object() : j;
  }
  uint64_t TenantPosts(const std::string& tenant) {
    Json c = Counters();
    const Json* g = &c["UdpProxy"]["HTTPTransmitter"];
    return g->contains(tenant) ? (*g)[tenant].value("httpTxPosts", uint64_t{0}) : 0;
  }
  // GET of the metrics path: the body, with the status code appended on a line "HTTP <code>".
  ProcessResult Scrape() {
    return RunProcess(
        {curl_, "-sS", "-w", "\nHTTP %{http_code}",
         "http://127.0.0.1:" + std::to_string(rpcPort_) + "/api/services/vexa-proxy/metrics"});
  }
  // The page of a scrape answered with 200.
  std::string Page() {
    ProcessResult r = Scrape();
    EXPECT_EQ(r.status, 0) << r.err;
    const std::string tail = "\nHTTP 200";
    if (r.out.size() < tail.size() || r.out.substr(r.out.size() - tail.size()) != tail) {
      ADD_FAILURE() << r.out;
      return "";
    }
    return r.out.substr(0, r.out.size() - tail.size());
  }
  // promtool's findings on the page: a parse error fails; the lines it returns are its lint
  // remarks ("" when it has none).
  std::string Promtool(const std::string& text) {
    const std::string promtool = Which("promtool");
    if (promtool.empty()) return "";
    const std::string file = dir_.Write("metrics.txt", text);
    ProcessResult lint =
        RunProcess({"/bin/sh", "-c", "'" + promtool + "' check metrics < '" + file + "' 2>&1"});
    EXPECT_FALSE(lint.timedOut);
    EXPECT_TRUE(lint.status == 0 || lint.status == 1 || lint.status == 3)
        << lint.status << lint.out;
    EXPECT_EQ(lint.out.find("error while linting"), std::string::npos) << lint.out;
    EXPECT_EQ(lint.out.find("parsing error"), std::string::npos) << lint.out;
    return lint.out;
  }

  TempDir dir_;
  emu::HttpServer collector_;
  std::string curl_;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_F(Metrics, TheMetricsPathServesTheCounterTreesInTheTextFormatThatPromtoolParses) {
  Start();
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, "hello", 3));
  ASSERT_TRUE(SendUdpFrom("127.0.0.9", udpPort_, "blocked", 1));
  // The datagrams were taken in once the statistics count them.
  ASSERT_TRUE(WaitUntil(
      [&] {
        ProcessResult r = Ctl({"vexa_proxy_get_stats"});
        Json s = Json::parse(r.out, nullptr, false);
        return !s.is_discarded() && s["udp_proxy"]["proxy"]["udp_rx_pkts"] == 4;
      },
      10s));

  ProcessResult first = Scrape();
  ASSERT_EQ(first.status, 0) << first.err;
  const std::string text = Page();
  ASSERT_FALSE(text.empty());

  // The thread context's tree under the plugin's namespace ("vexa" + "Proxy" in camel case), each
  // counter with its TYPE line; the main loop's timer wheel has ticked.
  EXPECT_NE(text.find("# TYPE VexaProxy_Ctx:Timerw_Ticks counter\n"), std::string::npos) << text;
  EXPECT_GT(Sample(text, "VexaProxy_Ctx:Timerw_Ticks"), 0) << text;
  // The plugin's own counters are exported too: the proxy-wide group saw the four datagrams.
  EXPECT_EQ(Sample(text, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxPkts"), 4) << text;
  EXPECT_GE(Sample(text, "VexaProxy_Ctx:Timerw_ActiveTimer"), 0) << text;
  // Every sample line of a counter tree carries the namespace (or the families' prefix); the rest
  // are the standard process and handler metrics.
  std::istringstream in(text);
  std::string line;
  int ours = 0;
  const std::regex sampleLine(
      R"(^[A-Za-z_:][A-Za-z0-9_:]*(\{[^}]*\})? [-+0-9.eE]+(e[+-]?[0-9]+)?$)");
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    EXPECT_TRUE(std::regex_match(line, sampleLine)) << line;
    if (line.rfind("VexaProxy_", 0) == 0 || line.rfind("vexa_proxy_", 0) == 0) {
      ours++;
    } else {
      EXPECT_TRUE(line.rfind("process_", 0) == 0 || line.rfind("promhttp_metric_handler_", 0) == 0)
          << line;
    }
  }
  EXPECT_GE(ours, 3);
  EXPECT_GT(Sample(text, "process_start_time_seconds"), 0);
  // The first scrape was answered with 200 and is counted by the second.
  EXPECT_NE(text.find("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"),
            std::string::npos)
      << text;

  // promtool: lint remarks (names in camel case, ':' and counters without "_total") are expected
  // for the names the trees have always had; an exposition it cannot parse is a failure.
  const std::string lint = Promtool(text);
  if (!lint.empty()) {
    EXPECT_NE(lint.find("VexaProxy_Ctx:Timerw_Ticks"), std::string::npos) << lint;
  }

  ProcessResult down = Ctl({"shutdown"});
  EXPECT_EQ(down.status, 0) << down.out << down.err;
  ASSERT_TRUE(proc_->Wait(10s));
  EXPECT_EQ(proc_->ExitStatus(), 0) << proc_->Err();
}

// The families follow the service: per-tenant and per-exporter series with their labels and the
// values the counters command gives; a tenant's first post after start-up shows at the next scrape.
TEST_F(Metrics, TenantAndExporterFamiliesFollowTheCountersAsTheyAppear) {
  Start();
  // Tenant "ta" posts, "tb" has not yet.
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, "ipfix-a", 3));
  ASSERT_TRUE(SendUdpFrom("127.0.0.3", udpPort_, "ipfix-b", 2));
  ASSERT_TRUE(WaitUntil([&] { return TenantPosts("ta") == 2; }, 10s)) << Counters().dump();
  std::string text = Page();
  EXPECT_EQ(text.find("tenant=\"tb\""), std::string::npos) << text;

  // Then "tb" posts for the first time.
  ASSERT_TRUE(SendUdpFrom("127.0.0.4", udpPort_, "ipfix-c", 4));
  ASSERT_TRUE(WaitUntil([&] { return TenantPosts("tb") == 1; }, 10s)) << Counters().dump();
  text = Page();
  const Json c = Counters();
  EXPECT_EQ(Sample(text, R"(vexa_proxy_tenant_http_posts_total{tenant="tb"})"), 1) << text;

  // Every tenant's and every exporter's sample equals its counter.
  const Json& tx = c["UdpProxy"]["HTTPTransmitter"];
  ASSERT_EQ(tx.size(), 2u) << c.dump();
  for (const auto& [tenant, g] : tx.items()) {
    const std::string l = "{tenant=\"" + tenant + "\"}";
    EXPECT_EQ(Sample(text, "vexa_proxy_tenant_http_posts_total" + l), g["httpTxPosts"]) << text;
    EXPECT_EQ(Sample(text, "vexa_proxy_tenant_http_posts_failed_total" + l),
              g["httpTxPostsFailed"]);
    EXPECT_EQ(Sample(text, "vexa_proxy_tenant_http_status_2xx_total" + l), g["httpTxStatus2xx"]);
    EXPECT_EQ(Sample(text, "vexa_proxy_tenant_http_status_5xx_total" + l), g["httpTxStatus5xx"]);
  }
  const Json& rx = c["UdpProxy"]["UDPReceiver"];
  ASSERT_EQ(rx.size(), 3u) << c.dump();
  const std::pair<const char*, int> want[] = {{R"(exporter="r-a",tenant="ta")", 3},
                                              {R"(exporter="r-b",tenant="ta")", 2},
                                              {R"(exporter="r\"q\\x",tenant="tb")", 4}};
  for (size_t i = 0; i < 3; ++i) {
    const Json& g = rx[kExporters[i].name];
    const std::string l = std::string("{") + want[i].first + "}";
    EXPECT_EQ(g["UdpRxPkts"], want[i].second);
    EXPECT_EQ(Sample(text, "vexa_proxy_exporter_rx_datagrams_total" + l), g["UdpRxPkts"]) << text;
    EXPECT_EQ(Sample(text, "vexa_proxy_exporter_batches_sent_total" + l), g["PktBatchSent"])
        << text;
  }
  // Types: the families are counters named "_total"; values that go down are gauges.
  EXPECT_NE(text.find("# TYPE vexa_proxy_exporter_rx_datagrams_total counter\n"),
            std::string::npos);
  for (const char* gauge :
       {"VexaProxy_Ctx:Timerw_ActiveTimer", "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxExporters",
        "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxChanPeak",
        "VexaProxy_VexaProxy:UdpProxy_UdpVeth_UdpVeth_RxPps"}) {
    EXPECT_NE(text.find(std::string("# TYPE ") + gauge + " gauge\n"), std::string::npos) << gauge;
  }
  EXPECT_EQ(Sample(text, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxExporters"), 3);
  // Every metric has a help text.
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("# HELP ", 0) != 0) continue;
    EXPECT_NE(line.find(' ', 7), std::string::npos) << line;
    EXPECT_NE(line.back(), ' ') << line;
  }
  // promtool parses the page, and its lint has nothing to say about the families.
  const std::string lint = Promtool(text);
  EXPECT_EQ(lint.find("vexa_proxy_"), std::string::npos) << lint;
}

// An evicted exporter's series leave the page at the next scrape; the proxy-wide counters stay.
TEST_F(Metrics, AnEvictedExportersSeriesGoAway) {
  Start({{"exporter_idle_timeout_sec", 1}});
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, "ipfix-a", 2));
  const std::string series =
      R"(vexa_proxy_exporter_rx_datagrams_total{exporter="r-a",tenant="ta"})";
  auto evicted = [&] {
    Json c = Counters();
    return c["UdpProxy"]["Proxy"].value("udpRxExportersEvicted", uint64_t{0}) == 1;
  };
  ASSERT_TRUE(WaitUntil(
      [&] { return Counters()["UdpProxy"]["Proxy"].value("udpRxPkts", uint64_t{0}) == 2; }, 10s));
  // The scrape sees the exporter, unless a slow machine let it be evicted already.
  const std::string before = Page();
  if (!evicted()) {
    EXPECT_EQ(Sample(before, series), 2) << before;
  }
  ASSERT_TRUE(WaitUntil(evicted, 10s)) << Counters().dump();
  const std::string after = Page();
  EXPECT_EQ(after.find("vexa_proxy_exporter_"), std::string::npos) << after;
  EXPECT_EQ(Sample(after, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxExportersEvicted"), 1) << after;
  EXPECT_EQ(Sample(after, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxExporters"), 0) << after;
}

// "exporter_metrics": false keeps the exporter family off the page (the counters command still
// has the groups); the tenant family stays.
TEST_F(Metrics, ExporterFamiliesCanBeTurnedOff) {
  Start({{"exporter_metrics", false}});
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, "ipfix-a", 2));
  ASSERT_TRUE(WaitUntil([&] { return TenantPosts("ta") == 1; }, 10s)) << Counters().dump();
  const std::string text = Page();
  EXPECT_EQ(text.find("vexa_proxy_exporter_"), std::string::npos) << text;
  EXPECT_EQ(Sample(text, R"(vexa_proxy_tenant_http_posts_total{tenant="ta"})"), 1) << text;
  EXPECT_EQ(Counters()["UdpProxy"]["UDPReceiver"]["r-a"]["UdpRxPkts"], 2);
}

// A parse error must fail the check above: promtool reports a malformed exposition differently
// from lint remarks.
TEST(PromtoolCheck, AParseErrorIsReportedAsSuch) {
  const std::string promtool = Which("promtool");
  if (promtool.empty()) GTEST_SKIP() << "promtool is not installed";
  TempDir dir;
  const std::string bad = dir.Write("bad.txt", "# TYPE a counter\na{ 1\n");
  ProcessResult r =
      RunProcess({"/bin/sh", "-c", "'" + promtool + "' check metrics < '" + bad + "' 2>&1"});
  EXPECT_NE(r.status, 0);
  EXPECT_NE(r.out.find("error"), std::string::npos) << r.out;
}

}  // namespace
}  // namespace vexatest
