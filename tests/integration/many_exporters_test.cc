// ctest-labels: slow
// The real vexa-proxy binary in allow-all mode, where every sender address is an exporter of its
// own: thousands of loopback senders stay within max_exporters, the datagrams of the rest are
// counted as refused, idle exporters are evicted with their counter groups, and shutdown with
// thousands of exporters ends promptly.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>

#include "emu/core/http_server.h"
#include "tests/integration/process.h"
#include "tests/integration/proxy_process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// The address of sender i: 127.1.0.1 and up, leaving out the addresses that end in .0 and .255.
in_addr SenderAddr(uint32_t i) {
  const uint32_t a = 0x7F010000u + (i / 254) * 256 + i % 254 + 1;
  in_addr r{};
  r.s_addr = htonl(a);
  return r;
}

// Sends one datagram from each sender [first, first + n) to 127.0.0.1:port, from one socket that
// picks the source address of each datagram with IP_PKTINFO.
bool SendFromSenders(uint16_t port, uint32_t first, uint32_t n, const std::string& payload) {
  const int fd = socket(AF_INET, SOCK_DGRAM, 0);
  if (fd < 0) return false;
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = true;
  for (uint32_t i = first; ok && i < first + n; ++i) ok = SendUdpAs(fd, to, SenderAddr(i), payload);
  close(fd);
  return ok;
}

class ManyExporters : public ::testing::Test {
 protected:
  ManyExporters() {
    collector_.SetDefault([](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      std::string body;
      (void)r.ReadAll(&body);
      (void)w.Respond(200, "ok");
    });
    EXPECT_TRUE(collector_.Start("127.0.0.1", 0).ok());
  }

  void Start(const Json& udpProxy) {
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    Json cfg = ProxyConfig(rpcPort_, udpPort_, dir_.path() + "/proxy.log", collector_.Port());
    cfg["traffic_filter"] = {{"enable_whitelist", false}, {"ip_list", Json::array()}};
    cfg["udp_proxy"].merge_patch(udpProxy);
    ASSERT_TRUE(StartProxy(dir_, cfg, &proc_, {"ENABLE_PROMETHEUS=true"}));
  }
  ProcessResult Ctl(std::vector<std::string> args) { return VexaCtl(rpcPort_, std::move(args)); }
  Json Counters(const std::string& params) {
    ProcessResult r = Ctl({"vexa_proxy_get_cntrs", params});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return Json::parse(r.out, nullptr, false);
  }
  // The UDP proxy's "Proxy" group (zeros included).
  Json ProxyGroup() { return Counters(R"({"mask":["Proxy"],"zero":true})")["UdpProxy"]["Proxy"]; }
  // Sends from `n` senders starting at `first`, a few hundred at a time, each time waiting until
  // the proxy has taken them all, so that no datagram is lost in a full socket buffer.
  void SendPaced(uint32_t first, uint32_t n) {
    constexpr uint32_t kStep = 500;
    const uint64_t before = ProxyGroup()["udpRxPkts"].get<uint64_t>();
    for (uint32_t done = 0; done < n;) {
      const uint32_t k = std::min(kStep, n - done);
      ASSERT_TRUE(SendFromSenders(udpPort_, first + done, k, "ipfix")) << std::strerror(errno);
      done += k;
      ASSERT_TRUE(WaitUntil(
          [&] { return ProxyGroup()["udpRxPkts"].get<uint64_t>() == before + done; }, 20s))
          << ProxyGroup().dump();
    }
  }
  // The Prometheus page of the JSON-RPC listener, fetched with the curl program ("" without it).
  std::string Metrics() {
    ProcessResult r = RunProcess(
        {"/bin/sh", "-c",
         "command -v curl >/dev/null && curl -sS http://127.0.0.1:" + std::to_string(rpcPort_) +
             "/api/services/vexa-proxy/metrics"});
    return r.status == 0 ? r.out : "";
  }
  // The value of the sample line "<name> <value>", or -1 when absent.
  static double Sample(const std::string& text, const std::string& name) {
    const std::string key = "\n" + name + " ";
    const size_t at = text.find(key);
    return at == std::string::npos ? -1 : std::stod(text.substr(at + key.size()));
  }
  void ShutdownAndWait() {
    EXPECT_EQ(Ctl({"shutdown"}).status, 0);
    ASSERT_TRUE(proc_->Wait(30s)) << "shutdown did not end";
    EXPECT_EQ(proc_->ExitStatus(), 0) << proc_->Err();
  }

  TempDir dir_;
  emu::HttpServer collector_;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_F(ManyExporters, StayWithinTheLimitCountRefusalsAndShutDownPromptly) {
  constexpr uint32_t kLimit = 5000, kSenders = 6000;
  Start({{"max_exporters", kLimit}});
  SendPaced(0, kSenders);
  Json g = ProxyGroup();
  EXPECT_EQ(g["udpRxExporters"], kLimit) << g.dump();
  EXPECT_EQ(g["udpRxPktsRefused"], kSenders - kLimit) << g.dump();
  EXPECT_EQ(g["UdpRxPktsBlocked"], 0u);
  Json groups = Counters("{}")["UdpProxy"]["UDPReceiver"];
  EXPECT_EQ(groups.size(), kLimit);
  EXPECT_TRUE(groups.contains("127.1.0.1"));
  // The refusal is in the log with its numbers.
  EXPECT_TRUE(WaitUntil(
      [&] {
        return ReadFile(dir_.path() + "/proxy.log").find(R"("limit":5000,"exporters":5000)") !=
               std::string::npos;
      },
      5s));
  const std::string metrics = Metrics();
  if (!metrics.empty()) {
    EXPECT_EQ(Sample(metrics, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxPktsRefused"),
              kSenders - kLimit);
    EXPECT_EQ(Sample(metrics, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxExporters"), kLimit);
  }
  // Exporters with a receiver are still served at the limit.
  ASSERT_TRUE(SendFromSenders(udpPort_, 0, 1, "again"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Counters("{}")["UdpProxy"]["UDPReceiver"]["127.1.0.1"]["UdpRxPkts"] == 2; },
      10s));
  ShutdownAndWait();
}

TEST_F(ManyExporters, IdleExportersAreEvictedWithTheirCounterGroups) {
  constexpr uint32_t kSenders = 300;
  Start({{"exporter_idle_timeout_sec", 1}});
  SendPaced(0, kSenders);
  ASSERT_TRUE(WaitUntil([&] { return ProxyGroup()["udpRxExportersEvicted"] == kSenders; }, 20s))
      << ProxyGroup().dump();
  Json g = ProxyGroup();
  EXPECT_EQ(g["udpRxExporters"], 0u);
  // Every batch was handed over before its exporter went: posted, or counted as refused.
  ASSERT_TRUE(WaitUntil(
      [&] {
        Json p = ProxyGroup();
        return p["httpTxPosts"].get<uint64_t>() + p["udpRxChanFull"].get<uint64_t>() == kSenders;
      },
      20s))
      << ProxyGroup().dump();
  Json all = Counters(R"({"zero":true})");
  EXPECT_FALSE(all["UdpProxy"].contains("UDPReceiver")) << all["UdpProxy"].dump();
  const std::string metrics = Metrics();
  if (!metrics.empty()) {
    EXPECT_EQ(Sample(metrics, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxExportersEvicted"),
              kSenders);
    EXPECT_EQ(Sample(metrics, "VexaProxy_VexaProxy:UdpProxy_Proxy_UdpRxExporters"), 0);
    EXPECT_EQ(metrics.find("UdpReceiver_127"), std::string::npos)
        << "no exporter group is exported";
  }
  // A sender that comes back gets a receiver and a counter group anew.
  ASSERT_TRUE(SendFromSenders(udpPort_, 7, 1, "back"));
  ASSERT_TRUE(WaitUntil(
      [&] { return Counters("{}")["UdpProxy"]["UDPReceiver"]["127.1.0.8"]["UdpRxPkts"] == 1; },
      10s));
  ShutdownAndWait();
}

}  // namespace
}  // namespace vexatest
