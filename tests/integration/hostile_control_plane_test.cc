// ctest-labels: slow
// The real vexa-proxy binary against a control plane that sends what it should not: an answer past
// the size limit, a million tenants, a jwt with a line break, a tenant whose name climbs out of its
// URL segment. The proxy stays up, keeps its configuration, takes the next good answer and stops
// when told to.
#include <gtest/gtest.h>
#include <strings.h>
#include <sys/socket.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emu/core/http_server.h"
#include "tests/integration/process.h"
#include "tests/integration/proxy_process.h"
#include "tests/integration/recording_peer.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;
using Peer = RecordingPeer;

// {"tenants":{"0":{},"1":{},...}} with `n` tenants.
std::string ManyTenants(size_t n) {
  std::string s = R"({"udp_proxy":{"enabled":true},"tenants":{)";
  s.reserve(n * 9 + 64);
  for (size_t i = 0; i < n; i++) {
    if (i > 0) s += ',';
    s += '"';
    s += std::to_string(i);
    s += "\":{}";
  }
  return s + "}}";
}

class HostileControlPlane : public ::testing::Test {
 protected:
  // Starts vexa-proxy polling `cp` every second, with `controlExtra` merged into "control_cfg".
  void Start(const Peer& cp, const Json& controlExtra = Json::object()) {
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    const std::string agent = dir_.Write(
        "agent.json",
        Json{{"agent_id", 5},
             {"agent_token", "agent-tok"},
             {"control_plane", {{"method", "http"}, {"host", "127.0.0.1"}, {"port", cp.Port()}}}}
            .dump());
    Json control = {{"enabled", true}, {"poll_period_sec", 1}, {"agent_config_file_name", agent}};
    control.merge_patch(controlExtra);
    Json cfg = ProxyConfig(rpcPort_, udpPort_, dir_.path() + "/proxy.log", collector_.Port());
    cfg["control_cfg"] = control;
    ASSERT_TRUE(StartProxy(dir_, cfg, &proc_));
  }
  ProcessResult Ctl(std::vector<std::string> args) { return VexaCtl(rpcPort_, std::move(args)); }
  Json Control() {
    ProcessResult r = Ctl({"vexa_proxy_get_stats"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    Json j = Json::parse(r.out, nullptr, false);
    return j.is_object() ? j["control"] : Json();
  }
  // Asks for the end and waits for it, well past the usual few seconds.
  void ShutdownCompletes() { EXPECT_TRUE(ShutdownProxy(rpcPort_, *proc_, 30s)); }

  TempDir dir_;
  Peer collector_;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

constexpr char kEvilTenant[] = "x/../../../../evil?x=";

// Poll by poll: a good answer (a tenant named to climb out of its URL segment), an answer past the
// 16 MiB limit, a million tenants (past the tenant limit), a jwt with a line break, then good
// answers with a new jwt. Bad answers are counted and change nothing; the next good one applies.
TEST_F(HostileControlPlane, BadAnswersAreRefusedAndTheNextGoodOneApplies) {
  const std::string good =
      Json{{"jwt", "J1"},
           {"traffic_filter",
            {{"enable_whitelist", true},
             {"ip_list", {{{"ip", "127.0.0.5/32"}, {"name", "r-e"}, {"tenant", kEvilTenant}}}}}},
           {"udp_proxy", {{"enabled", true}}},
           {"tenants", {{kEvilTenant, {{"jwt", "tok-e"}}}}}}
          .dump();
  const std::string oversize = R"({"pad":")" + std::string((16u << 20) + 1, 'p') + R"("})";
  const std::string million = ManyTenants(1000000);
  const std::string badJwt = R"({"jwt":"J\r\nX-Injected: 1","udp_proxy":{"enabled":true}})";
  std::string next = good;
  next.replace(next.find("\"J1\""), 4, "\"J2\"");
  Peer cp([&](const Peer::Req& r, size_t i) -> std::string {
    if (r.method != "GET") return "";
    const std::string* answers[] = {&good, &oversize, &million, &badJwt};
    return i < 4 ? *answers[i] : next;
  });
  Start(cp);

  // The good answer's tenant: its batches go to a path inside its own segment.
  ASSERT_TRUE(WaitUntil([&] { return cp.Reqs("POST").size() >= 1; }, 15s)) << proc_->Err();
  ASSERT_TRUE(SendUdpFrom("127.0.0.5", udpPort_, "flow"));
  ASSERT_TRUE(WaitUntil([&] { return !collector_.Reqs().empty(); }, 10s));
  const auto post = collector_.Reqs()[0];
  EXPECT_EQ(
      post.target,
      "/api/ipfixfilecollector/udp_proxy/x%2F..%2F..%2F..%2F..%2Fevil%3Fx=/0/it-proxy/post_file");
  EXPECT_EQ(post.Header("Authorization"), "Bearer tok-e");

  // The answer after the bad ones applies: its jwt is carried by the next requests.
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (const auto& r : cp.Reqs("GET")) {
          if (r.Header("Authorization") == "Bearer J2") return true;
        }
        return false;
      },
      30s))
      << proc_->Err();
  const auto gets = cp.Reqs("GET");
  ASSERT_GE(gets.size(), 5u);
  for (size_t i = 1; i <= 4; i++) EXPECT_EQ(gets[i].Header("Authorization"), "Bearer J1") << i;
  for (const auto& g : gets) EXPECT_EQ(g.Header("X-Injected"), "");

  Json control = Control();
  EXPECT_GE(control.value("request_failed", 0), 1) << control.dump();
  EXPECT_GE(control.value("response_parse_failed", 0), 2) << control.dump();
  EXPECT_GE(control.value("stats_posts", 0), 2) << control.dump();
  EXPECT_EQ(control.value("stats_posts_failed", -1), 0) << control.dump();

  // The forwarding configured by the first answer held through the bad ones.
  EXPECT_TRUE(SendUdpFrom("127.0.0.5", udpPort_, "flow-2"));
  EXPECT_TRUE(WaitUntil([&] { return collector_.Reqs().size() >= 2; }, 10s));
  ShutdownCompletes();
}

// With the tenant limit raised, a million tenants are decoded (in seconds, not hours) and applied;
// a stop while the control plane keeps sending such answers completes.
TEST_F(HostileControlPlane, AMillionTenantsDecodeAndShutdownCompletes) {
  const std::string million = ManyTenants(1000000);
  std::atomic<size_t> served{0};
  Peer cp([&](const Peer::Req& r, size_t) -> std::string {
    if (r.method != "GET") return "";
    served++;
    return million;
  });
  Start(cp, {{"max_tenants", 2000000}});
  // A statistics post follows only an answer that was decoded and applied.
  ASSERT_TRUE(WaitUntil([&] { return cp.Reqs("POST").size() >= 1; }, 60s)) << proc_->Err();
  EXPECT_EQ(Control().value("response_parse_failed", -1), 0);
  ASSERT_TRUE(WaitUntil([&] { return served.load() >= 2; }, 30s));
  ShutdownCompletes();
}

}  // namespace
}  // namespace vexatest
