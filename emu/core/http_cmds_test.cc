// ctest-labels: unit;threads
// "/ping", "/helloworld" and the metrics path with ENABLE_PROMETHEUS=true, served by a real thread
// context over real HTTP.
#include "emu/core/http_cmds.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <functional>
#include <nlohmann/json.hpp>
#include <regex>
#include <string>
#include <thread>

#include "emu/core/counter_observers.h"
#include "emu/core/metrics_export.h"
#include "emu/core/metrics_test_util.h"
#include "emu/core/prometheus.h"
#include "emu/log/logger.h"

namespace emu {
namespace {

using testing::Curl;
using namespace std::chrono_literals;

const std::string kMetricsPath = "/api/services/vexa-proxy/metrics";

// The start-up of the program, in the order it runs: switches from the environment, then the
// service's namespace and metrics path, before any thread context exists.
class HttpCmds : public testing::LiveCtx {
 protected:
  static void SetUpTestSuite() {
    static bool done = [] {
      SetLoggerOutput("stdout");
      ::setenv("ENABLE_PROMETHEUS", "true", 1);
      ::unsetenv("ENABLE_INFLUX");
      InitMetricsExport();
      if (PrometheusEnabled()) GetPrometheusRegisterer().SetNamespace("vexa", "Proxy");
      RegisterPrometheusService("vexa-proxy");
      return true;
    }();
    (void)done;
  }
};

double SampleValue(const std::string& text, const std::string& series) {
  size_t p = 0;
  while ((p = text.find(series + " ", p)) != std::string::npos) {
    if (p == 0 || text[p - 1] == '\n')
      return std::strtod(text.c_str() + p + series.size() + 1, nullptr);
    ++p;
  }
  return -1;
}

TEST_F(HttpCmds, SwitchesComeFromTheEnvironment) {
  EXPECT_TRUE(PrometheusEnabled());
  EXPECT_FALSE(InfluxEnabled());
  EXPECT_EQ(GetPrometheusRegisterer().Namespace(), "VexaProxy");
}

TEST_F(HttpCmds, PingAnswersPongAndTicks) {
  // Wait until the main loop has counted some ticks.
  auto deadline = std::chrono::steady_clock::now() + 10s;
  while (ctx->GetTickSim() < 3 && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::yield();
  }
  for (const char* method : {"POST", "GET", "PUT"}) {
    auto r = Request(method, "/ping", R"({"ping":7})");
    ASSERT_TRUE(r.ok) << method;
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.headers["content-type"], "application/json");
    ASSERT_FALSE(r.body.empty());
    EXPECT_EQ(r.body.back(), '\n');
    auto j = nlohmann::ordered_json::parse(r.body);
    std::vector<std::string> keys;
    for (auto it = j.begin(); it != j.end(); ++it) keys.push_back(it.key());
    EXPECT_EQ(keys, (std::vector<std::string>{"timestamp", "pong", "ticks"}));
    EXPECT_EQ(j["pong"], 7);
    EXPECT_GE(j["ticks"].get<uint64_t>(), 3u);
    EXPECT_LE(j["ticks"].get<uint64_t>(), ctx->GetTickSim());
    std::regex ts(R"(^\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2}(\.\d{1,9})? [+-]\d{4} \S+$)");
    EXPECT_TRUE(std::regex_match(j["timestamp"].get<std::string>(), ts)) << j["timestamp"];
  }
  // Only the first JSON value is read.
  auto r = Request("POST", "/ping", R"({"ping":-8} and more)");
  EXPECT_EQ(r.status, 200);
  EXPECT_EQ(nlohmann::json::parse(r.body)["pong"], -8);
}

TEST_F(HttpCmds, PingWithABadBodyIs400WithTheDecodersMessage) {
  struct Case {
    std::string body;
    std::string want;  // the body's start
  } cases[] = {
      {"", "EOF\n"},
      {"  \n", "EOF\n"},
      {R"({"ping":"x"})", "json: cannot unmarshal string into field ping of type int64\n"},
      {R"({"ping":7.5})", "json: cannot unmarshal number 7.5 into field ping of type int64\n"},
      {"[1]", "json: cannot unmarshal array"},
      {"{\"ping\":", "json: "},
  };
  for (const auto& c : cases) {
    auto r = Request("POST", "/ping", c.body);
    ASSERT_TRUE(r.ok) << c.body;
    EXPECT_EQ(r.status, 400) << c.body;
    EXPECT_EQ(r.body.rfind(c.want, 0), 0u) << c.body << " -> " << r.body;
    EXPECT_EQ(r.headers["content-type"], "text/plain; charset=utf-8");
  }
  // A body without a length (chunked) is read the same way.
  std::string out =
      Curl("-s -H 'Transfer-Encoding: chunked' --data-binary '{\"ping\":9}' " + Url("/ping"));
  EXPECT_EQ(nlohmann::json::parse(out)["pong"], 9) << out;
  // A body larger than the limit is refused, not buffered.
  auto big = Request("POST", "/ping", std::string(kMaxPingBody + 10, ' '));
  EXPECT_EQ(big.status, 400);
}

TEST_F(HttpCmds, HelloWorldForEveryMethod) {
  for (const char* method : {"GET", "POST", "DELETE"}) {
    auto r = Request(method, "/helloworld", method == std::string("POST") ? "ignored" : "");
    ASSERT_TRUE(r.ok) << method;
    EXPECT_EQ(r.status, 200) << method;
    EXPECT_EQ(r.body, "Hello World!") << method;
  }
  int rc = -1;
  EXPECT_EQ(Curl("-s " + Url("/helloworld"), &rc), "Hello World!");
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(Curl("-s -d x=1 " + Url("/helloworld"), &rc), "Hello World!");
}

// Writes `text` to a file and runs `promtool check metrics` on it; lint findings (counters
// without "_total") are accepted, parse errors are not.
void ExpectPromtoolParses(const std::string& text) {
  char path[] = "/tmp/prom_http_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  FILE* p = ::popen((std::string("promtool check metrics < ") + path + " 2>&1").c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = ::pclose(p);
  ::unlink(path);
  ASSERT_TRUE(WIFEXITED(rc));
  EXPECT_TRUE(WEXITSTATUS(rc) == 0 || WEXITSTATUS(rc) == 3) << out << "\n" << text;
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
}

TEST_F(HttpCmds, ScrapeOverHttpListsTheContextCounters) {
  int rc = -1;
  std::string first = Curl("-s -i " + Url(kMetricsPath), &rc);
  ASSERT_EQ(rc, 0) << first;
  EXPECT_NE(first.find("Content-Type: text/plain; version=0.0.4; charset=utf-8"), std::string::npos)
      << first;
  std::string text = first.substr(first.find("\r\n\r\n") + 4);
  EXPECT_NE(text.find("# HELP VexaProxy_Ctx:Timerw_Ticks ticks\n"
                      "# TYPE VexaProxy_Ctx:Timerw_Ticks counter\n"),
            std::string::npos)
      << text;
  EXPECT_GE(SampleValue(text, "VexaProxy_Ctx:Timerw_ActiveTimer"), 0);
  EXPECT_GE(SampleValue(text, "VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_SentToMain"), 0) << text;
  EXPECT_GE(SampleValue(text, "process_cpu_seconds_total"), 0);
  // The scrape in progress counts itself in flight.
  EXPECT_EQ(SampleValue(text, "promhttp_metric_handler_requests_in_flight"), 1);
  ExpectPromtoolParses(text);

  // The tick counter is read at every scrape: it grows while the main loop runs.
  double ticks0 = SampleValue(text, "VexaProxy_Ctx:Timerw_Ticks");
  ASSERT_GE(ticks0, 0);
  double ticks = ticks0;
  std::string later;
  auto deadline = std::chrono::steady_clock::now() + 20s;
  while (ticks < ticks0 + 20 && std::chrono::steady_clock::now() < deadline) {
    later = Curl("-s " + Url(kMetricsPath));
    ticks = SampleValue(later, "VexaProxy_Ctx:Timerw_Ticks");
  }
  EXPECT_GE(ticks, ticks0 + 20);
  EXPECT_GE(SampleValue(later, "promhttp_metric_handler_requests_total{code=\"200\"}"), 1);

  // Several scrapes at once while the loop counts (run under TSan).
  std::vector<std::jthread> th;
  std::atomic<int> ok{0};
  for (int i = 0; i < 4; ++i) {
    th.emplace_back([&] {
      for (int k = 0; k < 5; ++k) {
        auto r = Request("GET", kMetricsPath);
        if (r.status == 200 && r.body.find("VexaProxy_Ctx:Timerw_Ticks ") != std::string::npos)
          ok++;
      }
    });
  }
  th.clear();
  EXPECT_EQ(ok.load(), 20);
}

// A group the main loop adds while it runs is on the next scrape, and gone once the loop removed
// it: the scrape reads the tree on the main loop.
TEST_F(HttpCmds, AGroupAddedOnTheMainLoopIsOnTheNextScrape) {
  std::atomic<uint64_t> rx{41};
  CCounterDb db("late exporter");
  db.Add({.Counter = &rx, .Name = "UdpRxPkts", .Help = "received", .MetricName = "rx_datagrams"});
  db.MetricFamily = "exporter";
  db.MetricLabels = {{"exporter", "r1"}, {"tenant", "t1"}};
  auto onLoop = [&](std::function<void()> f) {
    auto r = ctx->GetTasksMgr()->RunFuncWithResult([&](std::any) {
      f();
      return std::any();
    });
    ASSERT_TRUE(r.ok());
  };
  const std::string series = R"(vexa_proxy_exporter_rx_datagrams_total{exporter="r1",tenant="t1"})";
  onLoop([&] { ctx->GetCounterDbVec()->Add(&db); });
  rx.fetch_add(1);
  auto r = Request("GET", kMetricsPath);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(SampleValue(r.body, series), 42) << r.body;
  onLoop([&] { ctx->GetCounterDbVec()->Remove("late exporter"); });
  r = Request("GET", kMetricsPath);
  ASSERT_EQ(r.status, 200);
  EXPECT_EQ(SampleValue(r.body, series), -1) << r.body;
}

TEST_F(HttpCmds, ASecondTreeOfTheSameNameIsRefusedButNotAnError) {
  // Prometheus failures are logged by the registerer and otherwise ignored.
  CCounterDbVec other("ctx");
  EXPECT_TRUE(RegisterObserversCounters(other).ok());
  EXPECT_NE(GetPrometheusRegisterer().Gather().find("VexaProxy_Ctx:Timerw_Ticks "),
            std::string::npos);
}

TEST_F(HttpCmds, UnknownPathIs404) {
  auto r = Request("GET", "/api/services/other/metrics");
  EXPECT_EQ(r.status, 404);
}

TEST(PingTimeText, LocalTimeWithZone) {
  // Only the zone of this test program's own process is changed.
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  using std::chrono::system_clock;
  auto t = system_clock::time_point(std::chrono::seconds(1700000000));
  EXPECT_EQ(PingTimeText(t), "2023-11-14 22:13:20 +0000 UTC");
  EXPECT_EQ(PingTimeText(t + std::chrono::milliseconds(500)), "2023-11-14 22:13:20.5 +0000 UTC");
  EXPECT_EQ(PingTimeText(t + std::chrono::microseconds(1)), "2023-11-14 22:13:20.000001 +0000 UTC");
  ::setenv("TZ", "EST5EDT", 1);
  ::tzset();
  EXPECT_EQ(PingTimeText(t), "2023-11-14 17:13:20 -0500 EST");
  ::unsetenv("TZ");
  ::tzset();
}

}  // namespace
}  // namespace emu
