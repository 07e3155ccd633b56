// ctest-labels: threads
// The real vexa-proxy binary end to end: UDP exporters on loopback addresses, a real HTTP collector
// and a real control plane run by the test, the operator's vexa-ctl for the JSON-RPC methods.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <mutex>
#include <nlohmann/json.hpp>

#include "emu/core/http_server.h"
#include "tests/integration/process.h"
#include "tests/integration/proxy_process.h"
#include "tests/integration/recording_peer.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Recorder = RecordingPeer;

// Each test gets its own directory, collector and ports. The proxy starts only when the test calls
// Start, which leaves room to prepare files or a control plane whose port goes into the
// configuration.
class Product : public ::testing::Test {
 protected:
  // Starts vexa-proxy with `extra` merged over a base configuration on free ports.
  void Start(const Json& extra) {
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    Json cfg = ProxyConfig(rpcPort_, udpPort_, dir_.path() + "/proxy.log", collector_.Port());
    // merge_patch merges objects key by key but replaces arrays whole. A test that passes its own
    // ip_list therefore loses both entries here, while one that passes http_proxy keeps everything
    // else.
    cfg.merge_patch({
        {"traffic_filter",
         {{"enable_whitelist", true},
          {"ip_list",
           {{{"ip", "127.0.0.2/32"},
             {"name", "r-a"},
             {"tenant", "ta"},
             {"exporter_info", {{"site", "x"}}}},
            {{"ip", "127.0.0.3/32"}, {"name", "r-b"}, {"tenant", "tb"}}}}}},
        {"tenants", {{"ta", {{"jwt", "tok-a"}}}}},
    });
    // Start({}) passes a JSON null, and merging a patch that is not an object would replace the
    // whole configuration with it.
    if (extra.is_object()) cfg.merge_patch(extra);
    ASSERT_TRUE(StartProxy(dir_, cfg, &proc_));
  }
  ProcessResult Ctl(std::vector<std::string> args) { return VexaCtl(rpcPort_, std::move(args)); }
  Json CtlJson(std::vector<std::string> args) {
    ProcessResult r = Ctl(std::move(args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    // With exceptions off, a reply that is not JSON gives a discarded value instead of throwing.
    return Json::parse(r.out, nullptr, false);
  }
  void Shutdown() { EXPECT_TRUE(ShutdownProxy(rpcPort_, *proc_)); }

  TempDir dir_;
  Recorder collector_;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  // Declared last so that it is destroyed first: a proxy still running after a failed check is
  // killed before its collector and its directory go away.
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_F(Product, ForwardsEachExporterToItsTenantAndAnswersTheOperator) {
  Start({});
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, "hello-a", 3));
  ASSERT_TRUE(SendUdpFrom("127.0.0.3", udpPort_, "hello-b"));
  ASSERT_TRUE(SendUdpFrom("127.0.0.9", udpPort_, "blocked"));
  ASSERT_TRUE(WaitUntil([&] { return collector_.Reqs().size() >= 2; }, 10s));
  std::map<std::string, Recorder::Req> byTenant;
  for (const auto& r : collector_.Reqs()) {
    EXPECT_EQ(r.method, "POST");
    // The two posts may come in either order, so they are found by path, which contains the
    // tenant. If one is missing, operator[] yields an empty request and the body size checks below
    // fail.
    byTenant[r.path] = r;
  }
  const auto& a = byTenant["/api/ipfixfilecollector/udp_proxy/ta/0/it-proxy/post_file"];
  const auto& b = byTenant["/api/ipfixfilecollector/udp_proxy/tb/0/it-proxy/post_file"];
  EXPECT_EQ(a.Header("Authorization"), "Bearer tok-a");
  // Tenant tb has no entry under "tenants" and so no token, yet its data is still forwarded.
  EXPECT_EQ(b.Header("Authorization"), "");
  EXPECT_EQ(a.Header("X-Exporter-Type"), "vexa-proxy");
  EXPECT_EQ(a.Header("X-Exporter-Metadata"),
            R"({"name":"r-a","ip":"127.0.0.2","info":{"site":"x"}})");
  // The 7 is the length of "hello-a". Three datagrams give 6 + 3 * 15 = 51 bytes and the single
  // one of the other tenant 6 + 15 = 21, so this also shows that the three travelled in one post.
  EXPECT_EQ(a.body.size(), 6u + 3 * (5 + 3 + 7));
  EXPECT_EQ(b.body.size(), 6u + (5 + 3 + 7));

  Json ex = CtlJson({"vexa_proxy_get_exporters"});
  EXPECT_EQ(ex["exporters"]["127.0.0.2"]["records_type"], (Json{{"udp", true}, {"http", false}}));
  // A blocked sender is still listed among the exporters, although nothing of it is forwarded.
  EXPECT_TRUE(ex["exporters"].contains("127.0.0.9"));
  // The control plane is disabled here, and the clock still runs: real times, not the epoch.
  const std::string seen = ex["exporters"]["127.0.0.2"]["last_received"];
  EXPECT_FALSE(seen.empty() || seen.starts_with("1970-")) << seen;

  Json conf = CtlJson({"vexa_proxy_get_conf"});
  // The configuration was started with "tok-a" here; the reply must not show it.
  EXPECT_EQ(conf["tenants"]["ta"]["jwt"], "");

  Json stats = CtlJson({"vexa_proxy_get_stats"});
  // 3 + 1 + 1 datagrams: the blocked one counts as received too, and once more as blocked.
  EXPECT_EQ(stats["udp_proxy"]["proxy"]["udp_rx_pkts"], 5);
  EXPECT_EQ(stats["udp_proxy"]["proxy"]["udp_rx_pkts_blocked"], 1);
  EXPECT_EQ(stats["udp_proxy"]["tenants"]["ta"]["devices"]["r-a"]["counters"]["udp_pkts_received"],
            3);
  EXPECT_EQ(stats["control"]["stats_posts"], 0);
  const std::string received =
      stats["udp_proxy"]["tenants"]["ta"]["devices"]["r-a"]["last_receive_time"];
  EXPECT_FALSE(received.empty() || received.starts_with("1970-")) << received;

  EXPECT_EQ(Ctl({"vexa_proxy_start"}).status, 0);
  // Starting again while forwarding already runs must succeed as well; both calls show up in the
  // rpcStart count of 2 below.
  EXPECT_EQ(Ctl({"vexa_proxy_start"}).status, 0);
  Json cnt = CtlJson({"vexa_proxy_get_cntrs", R"({"zero": true})"});
  // Searching the dumped text avoids depending on where the counter sits in the document. dump()
  // without arguments writes no spaces, so the pattern has none.
  EXPECT_EQ(cnt.dump().find("\"rpcStart\":2") != std::string::npos, true) << cnt.dump();
  Shutdown();
}

TEST_F(Product, TheControlPlaneEnablesForwardingAndReceivesStatistics) {
  Recorder cp([](const Recorder::Req& r, size_t) -> std::string {
    if (r.method != "GET") return "";
    return R"({"jwt": "cp-jwt",
               "traffic_filter": {"enable_whitelist": true,
                                  "ip_list": [{"ip": "127.0.0.4/32", "name": "r-c", "tenant": "tc"}]},
               "udp_proxy": {"enabled": true},
               "tenants": {"tc": {"jwt": "tok-c"}}})";
  });
  const std::string agent = dir_.Write(
      "agent.json",
      Json{{"agent_id", 42},
           {"agent_token", "agent-tok"},
           {"control_plane", {{"method", "http"}, {"host", "127.0.0.1"}, {"port", cp.Port()}}}}
          .dump());
  Start({{"control_cfg",
          {{"enabled", true}, {"poll_period_sec", 1}, {"agent_config_file_name", agent}}}});
  // Forwarding starts only once the control plane enabled it; its filter replaces the file's.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // The statistics post carries the token from the GET answer (checked below), so seeing one
        // shows that the answer was taken in. A datagram sent earlier could arrive before
        // forwarding is on.
        for (const auto& r : cp.Reqs())
          if (r.method == "POST") return true;
        return false;
      },
      15s));
  ASSERT_TRUE(SendUdpFrom("127.0.0.4", udpPort_, "via-cp"));
  ASSERT_TRUE(WaitUntil([&] { return !collector_.Reqs().empty(); }, 10s));
  auto post = collector_.Reqs()[0];
  EXPECT_EQ(post.path, "/api/ipfixfilecollector/udp_proxy/tc/0/it-proxy/post_file");
  EXPECT_EQ(post.Header("Authorization"), "Bearer tok-c");

  // Reqs() returns a copy, and the pointers below point into it, so it has to be kept in a named
  // variable.
  const auto reqs = cp.Reqs();
  const Recorder::Req* get = nullptr;
  const Recorder::Req* statsPost = nullptr;
  for (const auto& r : reqs) {
    // The control plane is polled repeatedly, so only the first request of each kind is kept.
    if (r.method == "GET" && get == nullptr) get = &r;
    if (r.method == "POST" && statsPost == nullptr) statsPost = &r;
  }
  ASSERT_NE(get, nullptr);
  ASSERT_NE(statsPost, nullptr);
  EXPECT_EQ(get->path, "/public/vexa-agent/control/config");
  EXPECT_EQ(get->Header("X_agent_id"), "42");
  EXPECT_EQ(get->Header("X_agent_token"), "agent-tok");
  EXPECT_EQ(statsPost->path, "/public/vexa-agent/control/stats");
  EXPECT_EQ(statsPost->Header("Authorization"), "Bearer cp-jwt");
  Json doc = Json::parse(statsPost->body, nullptr, false);
  ASSERT_FALSE(doc.is_discarded()) << statsPost->body;
  // The first post already counts itself; a later one would carry a higher number, so this check
  // depends on having picked the first.
  EXPECT_EQ(doc["stats"]["control"]["stats_posts"], 1);
  EXPECT_TRUE(doc.contains("exporters"));
  Shutdown();
}

// Devices post through the reverse proxy with the curl program, from a listed and a blocked
// loopback address; the collector sees the listed device's request with the tenant's token.
TEST_F(Product, DevicesPostThroughTheReverseProxy) {
  const uint16_t hp = FreePort(SOCK_STREAM);
  Start({{"http_proxy",
          {{"enabled", true},
           {"address", "127.0.0.1"},
           {"port", hp},
           {"target_url",
            {{"scheme", "http"}, {"host", "127.0.0.1"}, {"port", collector_.Port()}}}}}});
  const std::string url = "http://127.0.0.1:" + std::to_string(hp) + "/device/path?q=1";
  // --interface sets the source address the proxy sees, and --noproxy "*" ignores proxy settings
  // in the environment. -w adds a space and the status code after the body, so one string checks
  // both.
  auto post = [&](const std::string& from) {
    return RunProcess({"/usr/bin/curl", "-sS", "--noproxy", "*", "--interface", from, "-w",
                       " %{http_code}", "-H", "Content-Type: application/octet-stream",
                       "--data-binary", "export-file", url});
  };
  ProcessResult r;
  // The proxy starts on its own thread: wait until it listens.
  ASSERT_TRUE(WaitUntil(
      [&] {
        // While nothing listens, curl fails to connect and exits non-zero. No post is made then,
        // so the retries do not disturb the counts checked below.
        r = post("127.0.0.2");
        return r.status == 0;
      },
      10s))
      << r.status << " " << r.out << r.err << proc_->Out();
  // "ok" is the collector's default answer, passed back through the proxy to the device.
  EXPECT_EQ(r.out, "ok 200");
  r = post("127.0.0.9");
  // Without --fail curl exits with 0 on an HTTP error too, so the refusal shows only in the
  // output.
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "Unauthorized\n 401");

  std::vector<Recorder::Req> seen = collector_.Reqs();
  // One request for two posts: the blocked one was answered by the proxy itself and never reached
  // the collector.
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].method, "POST");
  // The device's own path and query, /device/path?q=1, are replaced by the collector's path for
  // the tenant.
  EXPECT_EQ(seen[0].path, "/api/ipfixfilecollector/udp_proxy/ta/0/it-proxy/post_file");
  EXPECT_EQ(seen[0].body, "export-file");
  EXPECT_EQ(seen[0].Header("Authorization"), "Bearer tok-a");
  EXPECT_EQ(seen[0].Header("Content-Type"), "application/octet-stream");
  EXPECT_EQ(seen[0].Header("X-Forwarded-For"), "127.0.0.2");
  EXPECT_EQ(seen[0].Header("X-Exporter-Metadata"),
            R"({"name":"r-a","ip":"127.0.0.2","info":{"site":"x"}})");

  Json stats = CtlJson({"vexa_proxy_get_stats"});
  // The listed and the blocked device made one post each; the blocked one is counted in both
  // totals but not under r-a.
  EXPECT_EQ(stats["http_proxy"]["posts_received"], 2) << stats["http_proxy"].dump();
  EXPECT_EQ(stats["http_proxy"]["posts_blocked"], 1) << stats["http_proxy"].dump();
  EXPECT_EQ(stats["http_proxy"]["tenants"]["ta"]["devices"]["r-a"]["counters"]["posts_received"], 1)
      << stats["http_proxy"].dump();
  Shutdown();
}

// Both runs should end by themselves with status 1. A proxy that kept running would be killed at
// RunProcess's default limit of 20 s and leave status -1, which fails the check.
TEST(ProductStart, ACollectorAddressIsRequiredAndPluginErrorsEndTheProgram) {
  TempDir dir;
  const uint16_t rpc = FreePort(SOCK_STREAM);
  // The control plane is off but its agent file is still read at creation.
  const std::string path = dir.Write(
      "c.json",
      Json{{"rpc_port", rpc},
           {"logger", dir.path() + "/l.log"},
           {"udp_proxy", {{"tx_http_addr", "127.0.0.1"}, {"rx_udp_port", FreePort(SOCK_DGRAM)}}},
           {"control_cfg",
            {{"enabled", false}, {"agent_config_file_name", dir.path() + "/missing"}}}}
          .dump());
  ProcessResult r = RunProcess({VEXA_PROXY_BIN, "-config-file", path});
  EXPECT_EQ(r.status, 1);
  // Both runs share this beginning; the second also checks the reason that follows it.
  const std::string want =
      "Failed to create vexa-proxy plugin! err: error initializing control plane thread: ";
  ASSERT_NE(r.out.find(want), std::string::npos) << r.out;

  // An enabled control plane with no poll schedule.
  const std::string zero = dir.Write(
      "z.json",
      Json{{"rpc_port", rpc},
           {"logger", dir.path() + "/l.log"},
           {"udp_proxy", {{"tx_http_addr", "127.0.0.1"}, {"rx_udp_port", FreePort(SOCK_DGRAM)}}},
           {"control_cfg",
            {{"enabled", true}, {"poll_period_sec", 0}, {"agent_config_file_name", ""}}}}
          .dump());
  // The first run has been reaped by now, so using the same RPC port number again does not clash
  // with it.
  r = RunProcess({VEXA_PROXY_BIN, "-config-file", zero});
  EXPECT_EQ(r.status, 1);
  EXPECT_NE(
      r.out.find(want + "poll_period_sec must be at least 1 when the control plane is enabled"),
      std::string::npos)
      << r.out;
}

}  // namespace
}  // namespace vexatest
