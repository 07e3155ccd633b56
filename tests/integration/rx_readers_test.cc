// ctest-labels: threads
// Several reader threads on the real vexa-proxy binary: with udp_proxy.rx_udp_readers 2 (and with
// the environment's VELTRO_NIB_COL_UDP_READERS), 100 exporters' datagrams are spread over two
// sockets of one SO_REUSEPORT group, every datagram reaches the collector in its exporter's order,
// and the receiver's counters are one set that equals the sum of the per-reader groups.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>

#include "tests/integration/decoding_collector.h"
#include "tests/integration/metrics_page.h"
#include "tests/integration/process.h"
#include "tests/integration/proxy_process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

constexpr int kExporters = 100;
constexpr int kRounds = 40;

// The sequence numbers of each exporter's delivered datagrams ("seq N"), by exporter name, in the
// order they arrived.
std::map<std::string, std::vector<int>> Seqs(const std::vector<PostedRecord>& recs) {
  std::map<std::string, std::vector<int>> seqs;
  for (const PostedRecord& r : recs) {
    seqs[r.name].push_back(std::stoi(r.payload.substr(r.payload.find(' ') + 1)));
  }
  return seqs;
}

// One exporter: a UDP socket bound to its own loopback address, connected to the proxy's port.
class Exporter {
 public:
  Exporter(const std::string& src, uint16_t port) : fd_(socket(AF_INET, SOCK_DGRAM, 0)) {
    sockaddr_in a{};
    a.sin_family = AF_INET;
    inet_pton(AF_INET, src.c_str(), &a.sin_addr);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(port);
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd_ >= 0 && (bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
                     connect(fd_, reinterpret_cast<sockaddr*>(&to), sizeof to) != 0)) {
      close(fd_);
      fd_ = -1;
    }
  }
  Exporter(Exporter&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  ~Exporter() {
    if (fd_ >= 0) close(fd_);
  }
  bool ok() const { return fd_ >= 0; }
  bool Send(const std::string& p) {
    return send(fd_, p.data(), p.size(), 0) == static_cast<ssize_t>(p.size());
  }

 private:
  int fd_;
};

// How the number of readers is set.
struct Setting {
  const char* name;
  Json udpProxy;                 // merged into udp_proxy
  std::vector<std::string> env;  // extra environment
};
void PrintTo(const Setting& s, std::ostream* os) {
  *os << s.name;
}

class RxReaders : public ::testing::TestWithParam<Setting> {
 protected:
  void SetUp() override {
    ASSERT_TRUE(collector_.StartError().ok()) << collector_.StartError().What();
    if (RunProcess({"/bin/sh", "-c", "command -v curl"}).status != 0)
      GTEST_SKIP() << "curl is not installed";
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    Json cfg = ProxyConfig(rpcPort_, udpPort_, dir_.path() + "/proxy.log", collector_.Port());
    cfg["traffic_filter"] = {{"enable_whitelist", true},
                             {"ip_list", {{{"ip", "127.0.0.0/8"}, {"tenant", "t"}}}}};
    cfg["udp_proxy"].merge_patch(GetParam().udpProxy);
    std::vector<std::string> env = GetParam().env;
    env.push_back("ENABLE_PROMETHEUS=true");
    // Room for the batches of five rounds even while the main loop makes the new exporters (and
    // runs slowly under a sanitizer): the test is about order and counting, not the queue bound.
    env.push_back("VELTRO_NIB_COL_UDP_RX_BUFF_CHUNKS=64");
    ASSERT_TRUE(StartProxy(dir_, cfg, &proc_, env));
  }
  std::string Scrape() {
    ProcessResult r = RunProcess({"/bin/sh", "-c",
                                  "curl -sS -f http://127.0.0.1:" + std::to_string(rpcPort_) +
                                      "/api/services/vexa-proxy/metrics"});
    return r.status == 0 ? r.out : "";
  }

  TempDir dir_;
  DecodingCollector collector_;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_P(RxReaders, TwoReadersDeliverEveryDatagramInEachExportersOrder) {
  // Exporter i sends from its own socket on 127.0.1.(i+1), as exporters do: its source address
  // and port stay the same, so the kernel keeps it on one socket of the group. One datagram per
  // round with its sequence number; after every five rounds the test waits until the proxy has
  // read them, so no socket buffer or queue overflows.
  std::vector<Exporter> exporters;
  for (int i = 0; i < kExporters; i++) {
    exporters.emplace_back("127.0.1." + std::to_string(i + 1), udpPort_);
    ASSERT_TRUE(exporters.back().ok()) << std::strerror(errno);
  }
  for (int round = 0; round < kRounds; round++) {
    for (Exporter& e : exporters) ASSERT_TRUE(e.Send("seq " + std::to_string(round)));
    if (round % 5 != 4) continue;
    const double want = (round + 1) * kExporters;
    std::string page;
    ASSERT_TRUE(WaitUntil(
        [&] {
          page = Scrape();
          return SampleEndingIn(page, "_UdpVeth_RxPkts") >= want;
        },
        10s))
        << "round " << round << "\n"
        << page;
  }
  const size_t sent = kRounds * kExporters;
  ASSERT_TRUE(WaitUntil([&] { return collector_.Count() >= sent; }, 15s)) << collector_.Count();
  EXPECT_EQ(collector_.Count(), sent);
  EXPECT_EQ(collector_.Bad(), 0) << collector_.BadWhy();
  const auto seqs = Seqs(collector_.Records());
  ASSERT_EQ(seqs.size(), static_cast<size_t>(kExporters));
  for (const auto& [name, got] : seqs) {
    std::vector<int> want(kRounds);
    for (int k = 0; k < kRounds; k++) want[k] = k;
    EXPECT_EQ(got, want) << name;
  }

  // One summed set of counters, and each reader's share beside it: both sockets of the group
  // received a part (100 exporters hash onto one of two sockets; all on one is a 2^-99 chance).
  const std::string page = Scrape();
  const double r0 = SampleEndingIn(page, "_Reader0_RxPkts"),
               r1 = SampleEndingIn(page, "_Reader1_RxPkts");
  EXPECT_EQ(SampleEndingIn(page, "_UdpVeth_RxPkts"), static_cast<double>(sent)) << page;
  EXPECT_GT(r0, 0) << page;
  EXPECT_GT(r1, 0) << page;
  EXPECT_EQ(r0 + r1, static_cast<double>(sent));
  EXPECT_EQ(SampleEndingIn(page, "_Reader2_RxPkts"), -1) << "a third reader";
  EXPECT_EQ(SampleEndingIn(page, "_UdpVeth_ErrRxKernelDrop"),
            SampleEndingIn(page, "_Reader0_ErrRxKernelDrop") +
                SampleEndingIn(page, "_Reader1_ErrRxKernelDrop"));
  EXPECT_NE(page.find("# HELP " + std::string("VexaProxy_VexaProxy:UdpProxy_UdpVeth_Reader0_"
                                              "ErrRxKernelDrop datagrams the kernel dropped")),
            std::string::npos)
      << page;

  EXPECT_TRUE(ShutdownProxy(rpcPort_, *proc_));
}

INSTANTIATE_TEST_SUITE_P(
    Settings, RxReaders,
    ::testing::Values(Setting{"key", Json{{"rx_udp_readers", 2}}, {}},
                      Setting{"env", Json::object(), {"VELTRO_NIB_COL_UDP_READERS=2"}}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace vexatest
