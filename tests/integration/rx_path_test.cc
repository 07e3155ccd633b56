// ctest-labels: threads
// The receive path of the real vexa-proxy binary: datagrams longer than an interface MTU reach the
// collector whole, and datagrams the kernel drops on the proxy's socket are counted by the proxy
// exactly as the kernel counts them, on the Prometheus page.
#include <dirent.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "emu/core/http_server.h"
#include "tests/integration/decoding_collector.h"
#include "tests/integration/metrics_page.h"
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

// The socket inodes of process `pid` (from the links "socket:[N]" of /proc/<pid>/fd).
std::set<uint64_t> SocketInodes(int pid) {
  std::set<uint64_t> out;
  const std::string dir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* d = opendir(dir.c_str());
  if (d == nullptr) return out;
  while (dirent* e = readdir(d)) {
    char link[64] = {0};
    const ssize_t n = readlink((dir + "/" + e->d_name).c_str(), link, sizeof(link) - 1);
    if (n > 9 && std::string_view(link, 8) == "socket:[")
      out.insert(std::stoull(std::string(link + 8, n - 9)));
  }
  closedir(d);
  return out;
}

// The kernel's drop count of the UDP socket that process `pid` has bound on `port`: the drops
// column of /proc/net/udp6 (or /proc/net/udp) on the line with that local port and one of the
// process's socket inodes. Nothing when no such socket is listed.
std::optional<uint64_t> SocketDrops(int pid, uint16_t port) {
  const std::set<uint64_t> inodes = SocketInodes(pid);
  for (const char* file : {"/proc/net/udp6", "/proc/net/udp"}) {
    std::ifstream in(file);
    std::string line;
    std::getline(in, line);  // the column names
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::vector<std::string> cols;
      for (std::string c; f >> c;) cols.push_back(c);
      // sl local rem st tx:rx tr:when retrnsmt uid timeout inode ref pointer drops
      if (cols.size() < 13) continue;
      const size_t colon = cols[1].rfind(':');
      if (colon == std::string::npos || std::stoul(cols[1].substr(colon + 1), nullptr, 16) != port)
        continue;
      if (inodes.count(std::stoull(cols[9])) == 0) continue;
      return std::stoull(cols.back());
    }
  }
  return std::nullopt;
}

// A datagram of `n` bytes whose content shows where each byte belongs.
std::string Pattern(size_t n, char seed) {
  std::string p(n, '\0');
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(seed + (i * 7 + i / 251) % 61);
  return p;
}

class RxPath : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(collector_.StartError().ok()) << collector_.StartError().What();
    curl_ = Which("curl");
    if (curl_.empty()) GTEST_SKIP() << "curl is not installed";
  }
  // Starts vexa-proxy with Prometheus export and the extra environment entries `env`.
  void Start(std::vector<std::string> env = {}) {
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    Json cfg = ProxyConfig(rpcPort_, udpPort_, dir_.path() + "/proxy.log", collector_.Port());
    cfg["device_id"] = "rx-proxy";
    cfg["traffic_filter"] = {
        {"enable_whitelist", true},
        {"ip_list", {{{"ip", "127.0.0.2/32"}, {"name", "r-a"}, {"tenant", "ta"}}}}};
    env.push_back("ENABLE_PROMETHEUS=true");
    ASSERT_TRUE(StartProxy(dir_, cfg, &proc_, env));
  }
  ProcessResult Ctl(std::vector<std::string> args) { return VexaCtl(rpcPort_, std::move(args)); }
  // The metrics page's text; "" when the scrape failed.
  std::string Scrape() {
    ProcessResult r = RunProcess(
        {curl_, "-sS", "-f",
         "http://127.0.0.1:" + std::to_string(rpcPort_) + "/api/services/vexa-proxy/metrics"});
    lastScrapeErr_ = r.status == 0 ? "" : r.err;
    return r.status == 0 ? r.out : "";
  }
  void Shutdown() { EXPECT_TRUE(ShutdownProxy(rpcPort_, *proc_)); }

  TempDir dir_;
  DecodingCollector collector_;
  std::string curl_;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  std::string lastScrapeErr_;  // curl's complaint about the last scrape that failed
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_F(RxPath, DatagramsLongerThanTheMtuReachTheCollectorWhole) {
  Start();
  // 65,507 bytes: the longest UDP payload over IPv4.
  const std::vector<std::string> sent = {Pattern(1501, 'a'), Pattern(9000, 'b'),
                                         Pattern(65507, 'c'), "ordinary", Pattern(9000, 'd')};
  for (const std::string& p : sent) ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, p));
  ASSERT_TRUE(WaitUntil([&] { return collector_.Count() >= sent.size(); }, 15s))
      << collector_.Count();
  const std::vector<PostedRecord> got = collector_.Records();
  EXPECT_EQ(collector_.Bad(), 0) << collector_.BadWhy();
  ASSERT_EQ(got.size(), sent.size());
  for (size_t i = 0; i < sent.size(); i++) {
    EXPECT_EQ(got[i].name, "r-a");
    EXPECT_TRUE(got[i].payload == sent[i]) << "datagram " << i << " of " << sent[i].size()
                                           << " bytes arrived with " << got[i].payload.size();
  }

  // Both counters are on the Prometheus page; nothing was too long to take.
  const std::string text = Scrape();
  std::string tooLong, kernel;
  EXPECT_EQ(SampleEndingIn(text, "_ErrRxTooLong", &tooLong), 0) << text;
  EXPECT_EQ(SampleEndingIn(text, "_ErrRxKernelDrop", &kernel), 0) << text;
  EXPECT_NE(text.find("# TYPE " + tooLong + " counter\n"), std::string::npos) << text;
  EXPECT_NE(text.find("# HELP " + kernel + " datagrams the kernel dropped"), std::string::npos)
      << text;
  EXPECT_EQ(SampleEndingIn(text, "_UdpVeth_RxBytes"), 1501 + 9000 + 65507 + 8 + 9000) << text;
  Shutdown();
}

// The proxy is stopped (SIGSTOP) while a burst arrives at its small receive buffer, so the kernel
// drops most of it. Once it runs again, the counter on the Prometheus page equals the kernel's
// drop count of the proxy's own socket, and every datagram sent is either delivered or counted.
TEST_F(RxPath, KernelDropsOfTheSocketAreCountedExactly) {
  Start({"VELTRO_NIB_COL_UDP_SOCKET_RCVBUF=16384"});
  ASSERT_EQ(SocketDrops(proc_->Pid(), udpPort_), std::optional<uint64_t>(0));
  proc_->Signal(SIGSTOP);
  constexpr int kBurst = 400;
  const bool sentAll = SendUdpFrom("127.0.0.2", udpPort_, std::string(1000, 'x'), kBurst);
  const std::optional<uint64_t> dropped = SocketDrops(proc_->Pid(), udpPort_);
  proc_->Signal(SIGCONT);
  ASSERT_TRUE(sentAll);
  ASSERT_TRUE(dropped.has_value());
  ASSERT_GT(*dropped, 0u);
  ASSERT_LT(*dropped, static_cast<uint64_t>(kBurst));

  // The proxy learns the drops with the next datagram it reads: probes go out until the page
  // shows every datagram sent as read or dropped by the kernel.
  uint64_t sent = kBurst;
  double counted = -1, read = -1;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const std::string text = Scrape();
        counted = SampleEndingIn(text, "_ErrRxKernelDrop");
        read = SampleEndingIn(text, "_UdpVeth_RxPkts");
        if (counted >= 0 && read >= 0 && static_cast<uint64_t>(counted + read) == sent) return true;
        if (SendUdpFrom("127.0.0.2", udpPort_, "probe")) sent++;
        return false;
      },
      15s))
      << counted << " counted, " << read << " read, " << sent << " sent; " << lastScrapeErr_;
  EXPECT_EQ(static_cast<uint64_t>(counted), SocketDrops(proc_->Pid(), udpPort_).value_or(0));
  EXPECT_GE(static_cast<uint64_t>(counted), *dropped);
  // Everything read reaches the collector.
  ASSERT_TRUE(WaitUntil([&] { return collector_.Count() >= static_cast<size_t>(read); }, 15s))
      << collector_.Count() << " of " << read;
  EXPECT_EQ(collector_.Count(), static_cast<size_t>(read));
  EXPECT_EQ(collector_.Bad(), 0) << collector_.BadWhy();
  Shutdown();
}

}  // namespace
}  // namespace vexatest
