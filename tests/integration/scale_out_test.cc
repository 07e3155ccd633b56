// ctest-labels: slow
// ctest-lock: scale-out-netns
// Scale-out behind the kernel's own layer-4 balancer, with the recipes of examples/scale-out: 100
// exporters in one network namespace send to a virtual address on a balancer in a second one,
// which spreads them by source address over two real vexa-proxy processes in two more; the
// proxies post to one collector in a fifth. Each exporter's datagrams reach exactly one proxy
// with its own source address. Then one proxy stops (SIGSTOP: it neither reads nor answers its
// health check) while the traffic goes on: the health check moves its exporters, and only its
// exporters, to the other proxy; once it runs again it drains what its socket kept, gets its
// exporters back, and every datagram sent is either delivered or counted as dropped by a proxy,
// while the balancer's counters say which proxy each datagram went to.
//
// The nftables recipe runs wherever nft and the kernel's nf_tables are present; the IPVS recipe
// only where the kernel has IPVS (it is skipped with the reason otherwise). Needs root.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sched.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

#include "tests/integration/decoding_collector.h"
#include "tests/integration/metrics_page.h"
#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kExporters = 100;
constexpr uint16_t kIpfixPort = 4739;
constexpr uint16_t kRpcPort = 4510;
constexpr const char* kVip = "10.77.0.100";
constexpr const char* kToken = "scale-out-test-token";
// The namespaces; fixed names, so the test holds a resource lock and removes leftovers first.
constexpr const char* kNsExp = "vxso-exp";
constexpr const char* kNsLb = "vxso-lb";
constexpr const char* kNsCol = "vxso-col";
const char* const kNsProxy[2] = {"vxso-pa", "vxso-pb"};
const char* const kProxyAddr[2] = {"10.77.2.2", "10.77.3.2"};
const char* const kDevice[2] = {"proxy-a", "proxy-b"};
constexpr const char* kCollectorAddr = "10.77.4.2";

ProcessResult Sh(const std::string& cmd) {
  return RunProcess({"/bin/sh", "-c", cmd});
}

// Runs `fn` on a thread that has entered the network namespace `ns`: sockets it creates belong
// there for their whole life.
template <class F>
void InNetns(const std::string& ns, F fn) {
  std::thread t([&] {
    const int fd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << ns << ": " << std::strerror(errno);
    ASSERT_EQ(setns(fd, CLONE_NEWNET), 0) << std::strerror(errno);
    close(fd);
    fn();
  });
  t.join();
}

// The exporters, the balancer, the proxies and the collector, each in its own namespace; the
// balancer routes between all of them. Exporter i sends from 10.77.10.(i+1), an address that is
// local in the exporters' namespace through one local route.
class Topology {
 public:
  Topology() {
    Remove();
    std::ostringstream s;
    s << "set -e\n";
    for (const char* ns : {kNsExp, kNsLb, kNsCol, kNsProxy[0], kNsProxy[1]})
      s << "ip netns add " << ns << "\nip -n " << ns << " link set lo up\n";
    // One link from the balancer to each of the others: 10.77.<net>.1 on the balancer's side,
    // 10.77.<net>.2 on the other.
    const std::pair<const char*, int> links[] = {
        {kNsExp, 1}, {kNsProxy[0], 2}, {kNsProxy[1], 3}, {kNsCol, 4}};
    for (const auto& [ns, net] : links) {
      s << "ip link add vxso-l" << net << " netns " << kNsLb << " type veth peer name vxso-x" << net
        << " netns " << ns << "\n";
      s << "ip -n " << kNsLb << " addr add 10.77." << net << ".1/24 dev vxso-l" << net << "\n";
      s << "ip -n " << kNsLb << " link set vxso-l" << net << " up\n";
      s << "ip -n " << ns << " addr add 10.77." << net << ".2/24 dev vxso-x" << net << "\n";
      s << "ip -n " << ns << " link set vxso-x" << net << " up\n";
      s << "ip -n " << ns << " route add default via 10.77." << net << ".1\n";
    }
    s << "ip -n " << kNsExp << " route add local 10.77.10.0/24 dev lo\n";
    s << "ip -n " << kNsLb << " route add 10.77.10.0/24 via 10.77.1.2\n";
    s << "ip -n " << kNsLb << " addr add " << kVip << "/32 dev lo\n";
    s << "ip netns exec " << kNsLb << " sysctl -qw net.ipv4.ip_forward=1\n";
    const ProcessResult r = Sh(s.str());
    ok_ = r.status == 0;
    err_ = r.err;
  }
  ~Topology() { Remove(); }
  bool ok() const { return ok_; }
  const std::string& err() const { return err_; }

 private:
  static void Remove() {
    for (const char* ns : {kNsExp, kNsLb, kNsCol, kNsProxy[0], kNsProxy[1]})
      (void)Sh(std::string("ip netns del ") + ns + " 2>/dev/null");
  }
  bool ok_ = false;
  std::string err_;
};

// A datagram's payload: "e<exporter> p<phase> s<sequence>", padded.
std::string Payload(int exporter, int phase, uint32_t seq) {
  char b[96];
  std::snprintf(b, sizeof b, "e%03d p%d s%08u ", exporter, phase, seq);
  std::string p(b);
  p.resize(120, '.');
  return p;
}

struct Delivered {
  int proxy;  // 0 or 1, from the device id in the posted URL
  int exporter;
  int phase;
  uint32_t seq;
  std::string name;  // the exporter name in the record: its address
};

// What the collector received, each record with the proxy that posted it (the device id in the
// URL, -1 for neither) and what its payload says.
std::vector<Delivered> DeliveredRecords(const std::vector<PostedRecord>& recs) {
  std::vector<Delivered> out;
  out.reserve(recs.size());
  for (const PostedRecord& r : recs) {
    const int proxy = r.path.find(std::string("/") + kDevice[0] + "/") != std::string::npos   ? 0
                      : r.path.find(std::string("/") + kDevice[1] + "/") != std::string::npos ? 1
                                                                                              : -1;
    Delivered d{proxy, -1, -1, 0, r.name};
    if (std::sscanf(r.payload.c_str(), "e%d p%d s%u", &d.exporter, &d.phase, &d.seq) != 3)
      d.exporter = -1;
    out.push_back(std::move(d));
  }
  return out;
}

// The exporters: one socket in the exporters' namespace sends each round one datagram from every
// exporter's address (IP_PKTINFO picks the source) to the virtual address, every 5 ms, until
// stopped. The phase travels in the payload.
class Exporters {
 public:
  Exporters() {
    InNetns(kNsExp, [&] { fd_ = socket(AF_INET, SOCK_DGRAM, 0); });
  }
  ~Exporters() {
    Stop();
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  void Start() {
    thread_ = std::jthread([this](std::stop_token st) { Run(st); });
  }
  void Stop() {
    if (thread_.joinable()) {
      thread_.request_stop();
      thread_.join();
    }
  }
  void SetPhase(int p) { phase_.store(p); }
  uint64_t Sent() const { return sent_.load(); }
  uint64_t Failed() const { return failed_.load(); }

 private:
  void Run(std::stop_token st) {
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(kIpfixPort);
    inet_pton(AF_INET, kVip, &to.sin_addr);
    std::vector<uint32_t> seq(kExporters, 0);
    auto next = std::chrono::steady_clock::now();
    while (!st.stop_requested()) {
      const int phase = phase_.load();
      for (int i = 0; i < kExporters; i++) {
        in_addr src{htonl(0x0A4D0A01u + i)};  // 10.77.10.(i+1)
        if (SendUdpAs(fd_, to, src, Payload(i, phase, seq[i]))) {
          seq[i]++;
          sent_++;
        } else {
          failed_++;
        }
      }
      // Pacing of the offered load, not a wait for a condition.
      next += 5ms;
      std::this_thread::sleep_until(next);
    }
  }
  int fd_ = -1;
  std::atomic<int> phase_{0};
  std::atomic<uint64_t> sent_{0}, failed_{0};
  std::jthread thread_;
};

// One of the two recipes, driven through its script.
struct Recipe {
  std::string name;    // "nftables", "ipvs"
  std::string script;  // path of the script under examples/scale-out
};
void PrintTo(const Recipe& r, std::ostream* os) {
  *os << r.name;
}

class ScaleOut : public ::testing::TestWithParam<Recipe> {
 protected:
  void SetUp() override {
    if (geteuid() != 0) GTEST_SKIP() << "needs root for network namespaces";
    if (Sh("command -v curl").status != 0) GTEST_SKIP() << "curl is not installed";
    topo_ = std::make_unique<Topology>();
    ASSERT_TRUE(topo_->ok()) << topo_->err();
    script_ = std::string(VEXA_SOURCE_DIR) + "/examples/scale-out/" + GetParam().script;
    if (GetParam().name == "ipvs") {
      const ProcessResult r = Lb("ipvsadm -L -n");
      if (r.status != 0) {
        std::printf("IPVS recipe not run: `ipvsadm -L -n` fails here: %s\n", r.err.c_str());
        GTEST_SKIP() << "this kernel has no IPVS (`ipvsadm -L -n`: " << r.err << ")";
      }
    } else if (Lb("nft list tables").status != 0) {
      GTEST_SKIP() << "nft is not usable here";
    }
    const std::string conf = dir_.Write(
        "lb.conf", std::string("VIP=") + kVip + "\nPORT=" + std::to_string(kIpfixPort) +
                       "\nBACKENDS=\"" + kProxyAddr[0] + " " + kProxyAddr[1] +
                       "\"\nBUCKETS=16\nTABLE=vxso_lb\nRPC_PORT=" + std::to_string(kRpcPort) +
                       "\nRPC_TOKEN_FILE=" + dir_.Write("token", kToken) +
                       "\nINTERVAL=0.2\nTIMEOUT=1\nFALL=3\nRISE=2\n");
    conf_ = conf;
    const ProcessResult r = Lb(script_ + " " + conf_ + " setup");
    ASSERT_EQ(r.status, 0) << r.out << r.err;

    InNetns(kNsCol, [&] { collector_ = std::make_unique<DecodingCollector>(kCollectorAddr); });
    ASSERT_TRUE(collector_->StartError().ok()) << collector_->StartError().What();
    for (int k = 0; k < 2; k++) StartProxy(k);
  }

  ProcessResult Lb(const std::string& cmd) {
    return Sh(std::string("ip netns exec ") + kNsLb + " " + cmd);
  }

  void StartProxy(int k) {
    const Json cfg = {
        {"device_id", kDevice[k]},
        {"rpc_port", kRpcPort},
        {"rpc_address", kProxyAddr[k]},
        {"rpc_token", kToken},
        {"logger", dir_.path() + "/proxy" + std::to_string(k) + ".log"},
        {"udp_proxy",
         {{"rx_udp_port", kIpfixPort},
          {"tx_http_addr", kCollectorAddr},
          {"tx_http_port", collector_->Port()}}},
        {"control_cfg", {{"enabled", false}, {"agent_config_file_name", ""}}},
        {"traffic_filter",
         {{"enable_whitelist", true}, {"ip_list", {{{"ip", "10.77.10.0/24"}, {"tenant", "t1"}}}}}},
    };
    const std::string path = dir_.Write("p" + std::to_string(k) + ".json", cfg.dump());
    // Proxy A's receive buffer is small, so that the datagrams it gets while stopped overflow it
    // and the kernel's drops show in its counters.
    std::vector<std::string> env{"ENABLE_PROMETHEUS=true"};
    if (k == 0) env.push_back("VELTRO_NIB_COL_UDP_SOCKET_RCVBUF=32768");
    proxy_[k] = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{"/usr/sbin/ip", "netns", "exec", kNsProxy[k], VEXA_PROXY_BIN,
                                 "-config-file", path},
        dir_.path() + "/out" + std::to_string(k), dir_.path() + "/err" + std::to_string(k), env);
    ASSERT_TRUE(WaitUntil([&] { return !Scrape(k).empty() || !proxy_[k]->Running(); }, 10s))
        << proxy_[k]->Out() << proxy_[k]->Err();
    ASSERT_TRUE(proxy_[k]->Running()) << proxy_[k]->Out() << proxy_[k]->Err();
  }

  // Proxy k's metrics page ("" when it does not answer).
  std::string Scrape(int k) {
    const ProcessResult r =
        Sh(std::string("ip netns exec ") + kNsProxy[k] +
           " curl -sS -f -m 2 -H 'Authorization: Bearer " + kToken + "' http://" + kProxyAddr[k] +
           ":" + std::to_string(kRpcPort) + "/api/services/vexa-proxy/metrics");
    return r.status == 0 ? r.out : "";
  }

  // Which proxy the balancer sends bucket traffic to: the set of proxies that appear in its
  // current assignment (the nftables map, or the IPVS real servers).
  std::set<int> Assigned() {
    const ProcessResult r = Lb(script_ + " " + conf_ + " status");
    std::set<int> out;
    for (int k = 0; k < 2; k++) {
      const std::string a = std::string(kProxyAddr[k]);
      const bool nft = GetParam().name == "nftables";
      if (r.out.find(nft ? ": " + a : "-> " + a + ":") != std::string::npos) out.insert(k);
    }
    return out;
  }

  // Datagrams the balancer has sent to proxy k so far.
  uint64_t Forwarded(int k) {
    if (GetParam().name == "nftables") {
      const ProcessResult r = Lb("nft list counter ip vxso_lb fwd" + std::to_string(k));
      std::smatch m;
      if (std::regex_search(r.out, m, std::regex("packets ([0-9]+)"))) return std::stoull(m[1]);
      return 0;
    }
    const ProcessResult r = Lb("ipvsadm -L -n --stats --exact");
    std::smatch m;
    if (std::regex_search(
            r.out, m, std::regex(std::string("-> ") + kProxyAddr[k] + ":[0-9]+ +[0-9]+ +([0-9]+)")))
      return std::stoull(m[1]);
    return 0;
  }

  TempDir dir_;
  std::unique_ptr<Topology> topo_;
  // Made after the topology: it lives in one of its namespaces.
  std::unique_ptr<DecodingCollector> collector_;
  std::string script_, conf_;
  std::unique_ptr<BackgroundProcess> proxy_[2];
};

TEST_P(ScaleOut, EachExporterAtOneProxyAndADeadProxysExportersMove) {
  std::printf("recipe %s: %s\n", GetParam().name.c_str(), script_.c_str());
  BackgroundProcess watch({"/usr/sbin/ip", "netns", "exec", kNsLb, script_, conf_, "watch"},
                          dir_.path() + "/watch.out", dir_.path() + "/watch.err");
  Exporters exp;
  ASSERT_TRUE(exp.ok());
  exp.Start();

  // Phase 0: both proxies take their share.
  ASSERT_TRUE(WaitUntil([&] { return Forwarded(0) >= 2000 && Forwarded(1) >= 2000; }, 20s))
      << Forwarded(0) << " " << Forwarded(1);
  // Phase 1: proxy A stops; the health check takes it out.
  exp.SetPhase(1);
  proxy_[0]->Signal(SIGSTOP);
  ASSERT_TRUE(WaitUntil([&] { return Assigned() == std::set<int>{1}; }, 20s))
      << watch.Out() << watch.Err();
  exp.SetPhase(2);  // sent after the failover
  const uint64_t bAfterFailover = Forwarded(1);
  ASSERT_TRUE(WaitUntil([&] { return Forwarded(1) >= bAfterFailover + 2000; }, 20s));
  // Phase 3: proxy A runs again, drains its socket and gets its exporters back.
  exp.SetPhase(3);
  proxy_[0]->Signal(SIGCONT);
  ASSERT_TRUE(WaitUntil(
      [&] {
        return Assigned() == std::set<int>{0, 1};
      },
      20s))
      << watch.Out() << watch.Err();
  const uint64_t aBack = Forwarded(0);
  ASSERT_TRUE(WaitUntil([&] { return Forwarded(0) >= aBack + 1000; }, 20s));
  exp.Stop();
  const uint64_t sent = exp.Sent();
  EXPECT_EQ(exp.Failed(), 0u);

  // Every datagram sent went to one of the proxies, and each proxy read or counted as dropped
  // what it was sent; what they read reaches the collector.
  uint64_t read[2] = {0, 0}, dropped[2] = {0, 0};
  ASSERT_TRUE(WaitUntil(
      [&] {
        for (int k = 0; k < 2; k++) {
          const std::string page = Scrape(k);
          read[k] = static_cast<uint64_t>(std::max(0.0, SampleEndingIn(page, "_UdpVeth_RxPkts")));
          dropped[k] =
              static_cast<uint64_t>(std::max(0.0, SampleEndingIn(page, "_ErrRxKernelDrop")));
        }
        return read[0] + dropped[0] == Forwarded(0) && read[1] + dropped[1] == Forwarded(1) &&
               collector_->Count() == read[0] + read[1];
      },
      20s))
      << "sent " << sent << "; to A " << Forwarded(0) << " read " << read[0] << " dropped "
      << dropped[0] << "; to B " << Forwarded(1) << " read " << read[1] << " dropped " << dropped[1]
      << "; delivered " << collector_->Count();
  EXPECT_EQ(Forwarded(0) + Forwarded(1), sent);
  EXPECT_EQ(collector_->Count() + dropped[0] + dropped[1], sent);
  EXPECT_EQ(collector_->Bad(), 0) << collector_->BadWhy();
  // The loss is bounded by what A's socket could not hold while it was stopped, and is counted.
  EXPECT_GT(dropped[0], 0u);
  EXPECT_EQ(dropped[1], 0u);
  std::printf("sent %llu, delivered %zu, dropped by the stopped proxy's socket %llu\n",
              static_cast<unsigned long long>(sent), collector_->Count(),
              static_cast<unsigned long long>(dropped[0]));

  // Affinity. home[e]: the proxy of exporter e before the stop.
  const std::vector<Delivered> recs = DeliveredRecords(collector_->Records());
  std::map<int, std::set<int>> before;              // exporter → proxies, phase 0
  std::map<int, std::set<int>> afterFailover;       // exporter → proxies, phase 2
  std::map<std::pair<int, int>, uint32_t> lastSeq;  // (proxy, exporter) → last sequence seen
  for (const Delivered& d : recs) {
    ASSERT_GE(d.proxy, 0) << "posted by neither proxy";
    ASSERT_GE(d.exporter, 0);
    EXPECT_EQ(d.name, "10.77.10." + std::to_string(d.exporter + 1)) << "source address changed";
    if (d.phase == 0) before[d.exporter].insert(d.proxy);
    if (d.phase == 2) afterFailover[d.exporter].insert(d.proxy);
    // Each proxy keeps the order of each exporter's datagrams.
    const auto key = std::make_pair(d.proxy, d.exporter);
    auto it = lastSeq.find(key);
    if (it != lastSeq.end()) {
      EXPECT_GT(d.seq, it->second) << "exporter " << d.exporter;
    }
    lastSeq[key] = d.seq;
  }
  ASSERT_EQ(before.size(), static_cast<size_t>(kExporters));
  int onA = 0;
  for (const auto& [e, proxies] : before) {
    ASSERT_EQ(proxies.size(), 1u) << "exporter " << e << " reached both proxies";
    onA += *proxies.begin() == 0 ? 1 : 0;
  }
  EXPECT_GT(onA, 0);
  EXPECT_LT(onA, kExporters);
  // After the failover every exporter is at B; B's own exporters never were at A.
  for (const auto& [e, proxies] : afterFailover)
    EXPECT_EQ(proxies, std::set<int>{1}) << "exporter " << e;
  EXPECT_EQ(afterFailover.size(), static_cast<size_t>(kExporters));
  // IPVS's "sh" deals its buckets anew when A is added back, so there this holds until then only.
  const int lastPhase = GetParam().name == "nftables" ? 3 : 2;
  for (const Delivered& d : recs) {
    if (d.phase <= lastPhase && *before[d.exporter].begin() == 1) {
      EXPECT_EQ(d.proxy, 1) << "exporter " << d.exporter << " phase " << d.phase;
    }
  }

  for (int k = 0; k < 2; k++) {
    proxy_[k]->Signal(SIGTERM);
    EXPECT_TRUE(proxy_[k]->Wait(10s));
  }
}

INSTANTIATE_TEST_SUITE_P(Recipes, ScaleOut,
                         ::testing::Values(Recipe{"nftables", "nftables/vexa-lb-nft"},
                                           Recipe{"ipvs", "ipvs/vexa-lb-ipvs"}),
                         [](const auto& info) { return info.param.name; });

}  // namespace
}  // namespace vexatest
