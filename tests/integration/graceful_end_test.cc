// ctest-labels: threads
// The end of the real vexa-proxy binary: what it read is posted to a real collector
// (collector-sink) whether it is ended by the JSON-RPC "shutdown", SIGTERM or SIGINT; a collector
// that stalls does not hold the end past its deadline, and the log says what was abandoned;
// datagrams read while the proxy is stopped are counted.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "emu/util/http_client.h"
#include "tests/integration/process.h"
#include "tests/integration/proxy_process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

// collector-sink as a real process on a free port; `extra` are its options.
class Sink {
 public:
  explicit Sink(std::vector<std::string> extra = {}) {
    std::vector<std::string> argv = {COLLECTOR_SINK_BIN, "--port", "0", "--port-file",
                                     dir_.path() + "/port"};
    argv.insert(argv.end(), extra.begin(), extra.end());
    proc_ = std::make_unique<BackgroundProcess>(argv, dir_.path() + "/out", dir_.path() + "/err");
    EXPECT_TRUE(
        WaitUntil([&] { return proc_->Out().find("listening on") != std::string::npos; }, 10s))
        << proc_->Err();
    port_ = static_cast<uint16_t>(std::stoi(ReadFile(dir_.path() + "/port")));
  }
  ~Sink() {
    proc_->Signal(SIGTERM);
    EXPECT_TRUE(proc_->Wait(10s));
  }
  uint16_t Port() const { return port_; }
  // GET /stats.
  Json Stats() const {
    emu::HttpReply got =
        emu::HttpFetch("http://127.0.0.1:" + std::to_string(port_) + "/stats", nullptr, {}, 10s);
    EXPECT_EQ(got.Code, CURLE_OK);
    return Json::parse(got.Body, nullptr, false);
  }

 private:
  TempDir dir_;
  std::unique_ptr<BackgroundProcess> proc_;
  uint16_t port_ = 0;
};

constexpr int kPerExporter = 1000;
const char* const kExporters[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4"};

class GracefulEnd : public ::testing::Test {
 protected:
  // Starts vexa-proxy posting to `collectorPort`, forwarding at once, with `extra` merged over the
  // configuration.
  void Start(uint16_t collectorPort, const Json& extra = {}) {
    log_ = dir_.path() + "/proxy-" + std::to_string(++starts_) + ".log";
    rpcPort_ = FreePort(SOCK_STREAM);
    udpPort_ = FreePort(SOCK_DGRAM);
    Json cfg = ProxyConfig(rpcPort_, udpPort_, log_, collectorPort);
    cfg["traffic_filter"] = {{"enable_whitelist", true},
                             {"ip_list",
                              {{{"ip", "127.0.0.2/32"}, {"name", "r-a"}, {"tenant", "ta"}},
                               {{"ip", "127.0.0.3/32"}, {"name", "r-b"}, {"tenant", "ta"}},
                               {{"ip", "127.0.0.4/32"}, {"name", "r-c"}, {"tenant", "tb"}}}}};
    if (extra.is_object()) cfg.merge_patch(extra);
    ASSERT_TRUE(StartProxy(dir_, cfg, &proc_));
  }
  ProcessResult Ctl(std::vector<std::string> args) { return VexaCtl(rpcPort_, std::move(args)); }
  Json CtlJson(std::vector<std::string> args) {
    ProcessResult r = Ctl(std::move(args));
    EXPECT_EQ(r.status, 0) << r.out << r.err;
    return Json::parse(r.out, nullptr, false);
  }
  // The proxy's receive counter, or -1 when it cannot be read.
  int64_t RxPkts() {
    Json s = CtlJson({"vexa_proxy_get_stats"});
    const Json* v = s.is_object() ? &s["udp_proxy"]["proxy"]["udp_rx_pkts"] : nullptr;
    return v != nullptr && v->is_number() ? v->get<int64_t>() : -1;
  }
  // `n` datagrams from each exporter, then waits until the proxy has read them all (they are then
  // in its exporters' open batches, which close only one second after their first datagram). They
  // go in rounds that the socket's receive buffer holds, each once the proxy read the last one, so
  // that the kernel drops none on a busy machine.
  void SendAndWaitRead(int n, size_t size = 100) {
    constexpr int kRound = 100;
    for (int sent = 0; sent < n; sent += kRound) {
      for (const char* src : kExporters) {
        ASSERT_TRUE(SendUdpFrom(src, udpPort_, std::string(size, 'x'), std::min(kRound, n - sent)));
      }
      ASSERT_TRUE(WaitUntil([&] { return KernelQueue(udpPort_).first == 0; }, 10s));
    }
    EXPECT_EQ(KernelQueue(udpPort_).second, 0u) << "datagrams dropped by the kernel";
    ASSERT_TRUE(WaitUntil([&] { return RxPkts() == 3 * n; }, 10s)) << RxPkts();
  }
  // Bytes waiting in the receive buffer of the UDP socket bound to `port`, and the datagrams the
  // kernel dropped on it, from /proc/net/udp and /proc/net/udp6 (both ~0 when it is not listed).
  static std::pair<uint64_t, uint64_t> KernelQueue(uint16_t port) {
    for (const char* file : {"/proc/net/udp", "/proc/net/udp6"}) {
      std::istringstream in(ReadFile(file));
      std::string line;
      std::getline(in, line);  // the column titles
      while (std::getline(in, line)) {
        std::istringstream f(line);
        std::vector<std::string> col;
        for (std::string c; f >> c;) col.push_back(c);
        if (col.size() < 13) continue;
        const size_t colon = col[1].rfind(':');
        if (colon == std::string::npos || std::stoul(col[1].substr(colon + 1), nullptr, 16) != port)
          continue;
        const uint64_t rx = std::stoull(col[4].substr(col[4].find(':') + 1), nullptr, 16);
        return {rx, std::stoull(col.back())};
      }
    }
    return {~0ull, ~0ull};
  }
  // A counter of the proxy's counter tree by name, or -1 when it is not there.
  int64_t Counter(const std::string& name) {
    const std::string all = CtlJson({"vexa_proxy_get_cntrs", R"({"zero": true})"}).dump();
    const size_t at = all.find("\"" + name + "\":");
    return at == std::string::npos ? -1 : std::stoll(all.substr(at + name.size() + 3));
  }
  // The log entries whose message starts with `prefix`.
  std::vector<Json> LogEntries(const std::string& prefix) {
    std::vector<Json> out;
    std::istringstream in(ReadFile(log_));
    for (std::string line; std::getline(in, line);) {
      Json j = Json::parse(line, nullptr, false);
      if (j.is_object() && j.value("msg", "").rfind(prefix, 0) == 0) out.push_back(j);
    }
    return out;
  }

  TempDir dir_;
  std::string log_;
  int starts_ = 0;
  uint16_t rpcPort_ = 0, udpPort_ = 0;
  std::unique_ptr<BackgroundProcess> proc_;
};

// 3,000 datagrams in open batches when the end comes: all of them reach the collector, however
// the end is asked for.
TEST_F(GracefulEnd, EveryDatagramReadIsPostedBeforeTheProcessEnds) {
  const std::map<std::string, int> ways = {
      {"shutdown", 0}, {"SIGTERM", SIGTERM}, {"SIGINT", SIGINT}};
  for (const auto& [way, sig] : ways) {
    SCOPED_TRACE(way);
    Sink sink;
    Start(sink.Port(), {{"verbose", true}});
    SendAndWaitRead(kPerExporter);
    if (sig == 0) {
      EXPECT_EQ(Ctl({"shutdown"}).status, 0);
    } else {
      proc_->Signal(sig);
    }
    ASSERT_TRUE(proc_->Wait(20s)) << proc_->Out();
    EXPECT_EQ(proc_->ExitStatus(), 0) << proc_->Err();

    const Json s = sink.Stats();
    EXPECT_EQ(s["records"], 3 * kPerExporter) << s.dump();
    EXPECT_EQ(s["tenants"]["ta"]["r-a"]["records"], kPerExporter) << s.dump();
    EXPECT_EQ(s["tenants"]["ta"]["r-b"]["records"], kPerExporter) << s.dump();
    EXPECT_EQ(s["tenants"]["tb"]["r-c"]["records"], kPerExporter) << s.dump();
    EXPECT_EQ(s["bad_posts"], 0);
    // The end says what it did, and by what it was asked.
    const std::vector<Json> end = LogEntries("graceful end");
    ASSERT_EQ(end.size(), 1u) << ReadFile(log_);
    EXPECT_EQ(end[0]["level"], "info") << end[0].dump();
    EXPECT_EQ(end[0]["signal"], sig == 0 ? "" : way) << end[0].dump();
    EXPECT_EQ(end[0]["abandoned_batches"], 0) << end[0].dump();
    EXPECT_EQ(end[0]["failed_posts"], 0) << end[0].dump();
  }
}

// A collector that takes posts but never answers: the process still ends soon after its deadline,
// and the log counts the batches and datagrams it abandoned.
TEST_F(GracefulEnd, AStalledCollectorDoesNotHoldTheEndPastTheDeadline) {
  Sink sink({"--delay-ms", "600000"});
  Start(sink.Port(), {{"shutdown_deadline_ms", 1000}});
  SendAndWaitRead(100);
  proc_->Signal(SIGTERM);
  // Without the deadline each post would wait for the client's 12 s limit.
  ASSERT_TRUE(proc_->Wait(8s)) << "still running long after the 1 s deadline";
  EXPECT_EQ(proc_->ExitStatus(), 0) << proc_->Err();
  const std::vector<Json> end = LogEntries("graceful end");
  ASSERT_EQ(end.size(), 1u) << ReadFile(log_);
  const Json& e = end[0];
  EXPECT_EQ(e["level"], "warn") << e.dump();
  EXPECT_EQ(e["signal"], "SIGTERM");
  EXPECT_EQ(e["flushed_batches"], 3) << e.dump();
  EXPECT_EQ(e["flushed_pkts"], 300) << e.dump();
  // One post in flight (cut) and two queued behind it.
  EXPECT_EQ(e["abandoned_batches"], 3) << e.dump();
  EXPECT_EQ(e["abandoned_pkts"], 300) << e.dump();
  EXPECT_EQ(e["deadline_ms"], 1000);
  EXPECT_NE(e["msg"].get<std::string>().find("abandoned 3 batches (300 datagrams)"),
            std::string::npos)
      << e.dump();
}

// A collector that is down: every post fails at once, so the end does not wait; the log counts
// the failures.
TEST_F(GracefulEnd, ACollectorThatIsDownFailsThePostsAndTheEndGoesOn) {
  Start(FreePort(SOCK_STREAM));
  SendAndWaitRead(10);
  EXPECT_EQ(Ctl({"shutdown"}).status, 0);
  ASSERT_TRUE(proc_->Wait(8s));
  EXPECT_EQ(proc_->ExitStatus(), 0) << proc_->Err();
  const std::vector<Json> end = LogEntries("graceful end");
  ASSERT_EQ(end.size(), 1u) << ReadFile(log_);
  EXPECT_EQ(end[0]["level"], "warn") << end[0].dump();
  EXPECT_EQ(end[0]["flushed_pkts"], 30) << end[0].dump();
  EXPECT_EQ(end[0]["failed_posts"], 3) << end[0].dump();
  EXPECT_EQ(end[0]["delivered_batches"], 0) << end[0].dump();
  EXPECT_EQ(end[0]["abandoned_batches"], 0) << end[0].dump();
}

// Datagrams read while the UDP proxy is stopped are counted as not forwarded, and the open batches
// the stop found are handed over, not thrown away.
TEST_F(GracefulEnd, DatagramsReadWhileStoppedAreCountedAsNotForwarded) {
  Sink sink;
  Start(sink.Port());
  auto counter = [&](const std::string& name) { return Counter(name); };
  EXPECT_EQ(counter("udpRxPktsNotForwarded"), 0);
  SendAndWaitRead(2);
  EXPECT_EQ(Ctl({"vexa_proxy_stop"}).status, 0);
  // The stop handed the three open batches to the transmitter and stopped it: each batch reached
  // the collector or was counted as abandoned, with its datagrams (a post cut just after the
  // collector read it counts on both sides).
  EXPECT_GE(counter("httpTxBatchesAbandoned") + sink.Stats()["posts"].get<int64_t>(), 3);
  EXPECT_GE(counter("httpTxPktsAbandoned") + sink.Stats()["records"].get<int64_t>(), 6);

  for (const char* src : kExporters) ASSERT_TRUE(SendUdpFrom(src, udpPort_, "late", 5));
  EXPECT_TRUE(WaitUntil([&] { return counter("udpRxPktsNotForwarded") == 15; }, 10s))
      << counter("udpRxPktsNotForwarded");
  EXPECT_EQ(counter("udpRxPkts"), 6) << "not given to the dispatcher";

  EXPECT_EQ(Ctl({"vexa_proxy_start"}).status, 0);
  ASSERT_TRUE(SendUdpFrom("127.0.0.2", udpPort_, "again"));
  EXPECT_TRUE(WaitUntil([&] { return counter("udpRxPkts") == 7; }, 10s));
  EXPECT_EQ(counter("udpRxPktsNotForwarded"), 15);
  EXPECT_EQ(Ctl({"shutdown"}).status, 0);
  ASSERT_TRUE(proc_->Wait(10s));
  EXPECT_EQ(proc_->ExitStatus(), 0);
}

void WriteFile(const std::string& path, const std::string& text) {
  std::ofstream(path, std::ios::binary) << text;
}

// A collector that answers 503 for a while: the posts are retried, then kept in the spool, and
// what is still held at the end goes there too; after a restart (with a collector that takes the
// posts) every datagram arrives exactly once, and a torn file in the spool is counted, never
// posted.
TEST_F(GracefulEnd, AnOutageIsKeptInTheSpoolAndPostedAfterARestart) {
  const std::string spool = dir_.path() + "/spool";
  const Json delivery = {{"delivery",
                          {{"max_in_flight", 2},
                           {"max_attempts", 3},
                           {"retry_initial_ms", 20},
                           {"retry_max_ms", 50},
                           {"spool", {{"dir", spool}}}}}};
  {
    Sink down({"--status", "503"});
    Start(down.Port(), delivery);
    SendAndWaitRead(kPerExporter);
    // The batches close after a second, fail three times and wait in the spool.
    ASSERT_TRUE(WaitUntil([&] { return Counter("spoolPkts") == 3 * kPerExporter; }, 20s))
        << Counter("spoolPkts");
    // Two retries of each spooled batch, and the probes of the spool while the collector fails.
    EXPECT_GE(Counter("httpTxRetries"), 2 * Counter("spoolBatches"));
    EXPECT_EQ(Counter("httpTxPktsFailed"), 0);
    // Ten more from each exporter, held in open batches at the end.
    for (const char* src : kExporters) ASSERT_TRUE(SendUdpFrom(src, udpPort_, "late", 10));
    ASSERT_TRUE(WaitUntil([&] { return RxPkts() == 3 * kPerExporter + 30; }, 10s)) << RxPkts();
    EXPECT_EQ(Ctl({"shutdown"}).status, 0);
    ASSERT_TRUE(proc_->Wait(20s));
    EXPECT_EQ(proc_->ExitStatus(), 0) << proc_->Err();
    const std::vector<Json> end = LogEntries("graceful end");
    ASSERT_EQ(end.size(), 1u) << ReadFile(log_);
    EXPECT_EQ(end[0]["abandoned_batches"], 0) << end[0].dump();
    EXPECT_EQ(end[0]["spooled_pkts"], 30) << end[0].dump();
    EXPECT_EQ(down.Stats()["delivered_records"], 0);
  }
  // What a kill -9 or a power loss leaves: a temporary file, and a file cut short.
  WriteFile(spool + "/00000000000000099998.tmp", "half a batch");
  WriteFile(spool + "/00000000000000099999.batch", "VXSPOOL1 and then nothing");

  Sink up;
  Start(up.Port(), delivery);
  ASSERT_TRUE(WaitUntil([&] { return Counter("spoolBatches") == 0; }, 20s))
      << Counter("spoolBatches");
  EXPECT_EQ(Counter("spoolTorn"), 2);
  const Json s = up.Stats();
  EXPECT_EQ(Counter("spoolReplayed"), s["delivered_posts"].get<int64_t>()) << s.dump();
  EXPECT_EQ(s["delivered_records"], 3 * kPerExporter + 30) << s.dump();
  EXPECT_EQ(s["duplicate_records"], 0) << s.dump();
  EXPECT_EQ(s["bad_posts"], 0) << s.dump();
  EXPECT_EQ(s["tenants"]["ta"]["r-a"]["delivered"], kPerExporter + 10) << s.dump();
  EXPECT_EQ(s["tenants"]["tb"]["r-c"]["delivered"], kPerExporter + 10) << s.dump();
  EXPECT_EQ(Ctl({"shutdown"}).status, 0);
  ASSERT_TRUE(proc_->Wait(20s));
}

// A collector that answers 300 ms late: with four posts in flight per tenant it is posted to
// several at once (the batches of r-a and r-b, both of tenant ta, close together), and every
// datagram arrives once.
TEST_F(GracefulEnd, ALateCollectorIsPostedToSeveralAtOnce) {
  Sink late({"--delay-ms", "300"});
  Start(late.Port(), {{"delivery", {{"max_in_flight", 4}, {"max_in_flight_total", 8}}}});
  SendAndWaitRead(200);
  int most = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        const Json s = late.Stats();
        most = std::max(most, s.value("in_progress", 0));
        return s.value("delivered_records", 0) == 3 * 200;
      },
      20s))
      << late.Stats().dump();
  EXPECT_GE(most, 2) << "posts overlapped at the collector";
  EXPECT_EQ(late.Stats()["duplicate_records"], 0);
  EXPECT_EQ(Ctl({"shutdown"}).status, 0);
  ASSERT_TRUE(proc_->Wait(20s));
}

}  // namespace
}  // namespace vexatest
