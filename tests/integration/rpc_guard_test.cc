// The real vexa-proxy binary's JSON-RPC listener against hostile clients: announced and real
// bodies beyond the limit, floods of idle connections, huge batches, corrupt compressed envelopes;
// and its exposure: the loopback default, the bearer token (vexa-ctl and the metrics path), and
// the refusal to listen beyond loopback without one. What the process spends is read from /proc.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <deque>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "emu/core/http_server.h"
#include "emu/core/http_test_client.h"
#include "emu/rpccompress/rpc_compress.h"
#include "tests/integration/process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using emu::testing::RawConn;
using Json = nlohmann::json;

// Resident memory of a process in KiB (VmRSS), 0 when unreadable.
uint64_t RssKiB(int pid) {
  std::istringstream in(ReadFile("/proc/" + std::to_string(pid) + "/status"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::stoull(line.substr(6));
  }
  return 0;
}

size_t Threads(int pid) {
  std::error_code ec;
  auto it = std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/task", ec);
  if (ec) return 0;
  return static_cast<size_t>(std::distance(it, std::filesystem::directory_iterator()));
}

// One line of /proc/net/tcp or tcp6: local address (hex as the kernel writes it), local port,
// remote port, state, receive queue.
struct TcpEntry {
  std::string local_hex;
  uint16_t local_port = 0, remote_port = 0;
  int state = 0;
  uint64_t rx_queue = 0;
};

std::vector<TcpEntry> TcpTable() {
  std::vector<TcpEntry> out;
  for (const char* f : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::istringstream in(ReadFile(f));
    std::string line;
    std::getline(in, line);  // header
    while (std::getline(in, line)) {
      std::istringstream ls(line);
      std::string sl, local, remote, st, queues;
      ls >> sl >> local >> remote >> st >> queues;
      TcpEntry e;
      auto colon = local.find(':');
      e.local_hex = local.substr(0, colon);
      e.local_port = static_cast<uint16_t>(std::stoul(local.substr(colon + 1), nullptr, 16));
      e.remote_port =
          static_cast<uint16_t>(std::stoul(remote.substr(remote.find(':') + 1), nullptr, 16));
      e.state = std::stoi(st, nullptr, 16);
      e.rx_queue = std::stoull(queues.substr(queues.find(':') + 1), nullptr, 16);
      out.push_back(e);
    }
  }
  return out;
}

constexpr int kTcpListen = 0x0A;

std::vector<std::string> ListenAddrsHex(uint16_t port) {
  std::vector<std::string> out;
  for (const auto& e : TcpTable()) {
    if (e.state == kTcpListen && e.local_port == port) out.push_back(e.local_hex);
  }
  return out;
}

// True when the peer has closed `c` (without waiting).
bool ClosedNow(RawConn& c) {
  pollfd pf{c.Fd(), POLLIN, 0};
  if (::poll(&pf, 1, 0) <= 0) return false;
  char b;
  return ::recv(c.Fd(), &b, 1, MSG_DONTWAIT) <= 0;
}

class RpcGuard : public ::testing::Test {
 protected:
  void SetUp() override {
    collector_.SetDefault([](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      std::string body;
      (void)r.ReadAll(&body);
      (void)w.Respond(200, "ok");
    });
    ASSERT_TRUE(collector_.Start("127.0.0.1", 0).ok());
  }

  Json Config(const Json& extra) {
    rpcPort_ = FreePort(SOCK_STREAM);
    Json cfg = {
        {"device_id", "guard-proxy"},
        {"rpc_port", rpcPort_},
        {"logger", dir_.path() + "/proxy.log"},
        {"udp_proxy",
         {{"rx_udp_port", FreePort(SOCK_DGRAM)},
          {"tx_http_addr", "127.0.0.1"},
          {"tx_http_port", collector_.Port()}}},
        {"control_cfg", {{"enabled", false}, {"agent_config_file_name", ""}}},
        {"traffic_filter", {{"enable_whitelist", true}, {"ip_list", Json::array()}}},
    };
    cfg.merge_patch(extra);
    return cfg;
  }

  // Starts vexa-proxy and waits until vexa-ctl gets an answer.
  void Start(const Json& extra, std::vector<std::string> env = {}) {
    const std::string path = dir_.Write("c.json", Config(extra).dump());
    token_ = extra.value("rpc_token", "");
    proc_ = std::make_unique<BackgroundProcess>(
        std::vector<std::string>{VEXA_PROXY_BIN, "-config-file", path}, dir_.path() + "/out",
        dir_.path() + "/err", env);
    ASSERT_TRUE(WaitUntil([&] { return Ctl({"ping"}).status == 0 || !proc_->Running(); }, 10s))
        << proc_->Out() << proc_->Err();
    ASSERT_TRUE(proc_->Running()) << proc_->Out() << proc_->Err();
  }

  ProcessResult Ctl(std::vector<std::string> args, bool with_token = true) {
    std::vector<std::string> argv{VEXA_CTL_BIN, "--port", std::to_string(rpcPort_), "--json"};
    if (with_token && !token_.empty()) argv.insert(argv.end(), {"--token", token_});
    argv.insert(argv.end(), args.begin(), args.end());
    return RunProcess(argv);
  }

  std::string Auth() const {
    return token_.empty() ? "" : "Authorization: Bearer " + token_ + "\r\n";
  }

  RawConn::Resp Post(RawConn& c, const std::string& body, const std::string& path = "/rpc") {
    EXPECT_TRUE(c.Send("POST " + path + " HTTP/1.1\r\nHost: x\r\n" + Auth() +
                       "Content-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body));
    return c.ReadResponse();
  }

  // The API handle (vexa-ctl has synchronised it already): ordinary methods need it.
  std::string ApiHandle() {
    RawConn c(rpcPort_);
    auto r = Post(
        c,
        R"({"jsonrpc":"2.0","method":"api_sync_v2","params":{"name":"EMU","major":1,"minor":1},"id":1})");
    auto j = Json::parse(r.body, nullptr, false);
    return j.is_object() && j.contains("result") ? j["result"].value("api_h", "") : "";
  }

  // The level of the logger "HttpJsonRpc2".
  std::string RpcLoggerLevel() {
    ProcessResult r = Ctl({"logger_get_info"});
    auto j = Json::parse(r.out, nullptr, false);
    for (const auto& e : j) {
      if (e.value("service", "") == "HttpJsonRpc2") return e.value("level", "");
    }
    return "?";
  }

  TempDir dir_;
  emu::HttpServer collector_;
  uint16_t rpcPort_ = 0;
  std::string token_;
  std::unique_ptr<BackgroundProcess> proc_;
};

TEST_F(RpcGuard, BodiesCostWhatArrivedAndNoMoreThanTheLimit) {
  Start(Json::object());
  const int pid = proc_->Pid();
  const uint64_t before = RssKiB(pid);
  ASSERT_GT(before, 0u);
  // Eight clients announce 1 GiB each: refused from the head alone.
  for (int i = 0; i < 8; i++) {
    RawConn c(rpcPort_);
    ASSERT_TRUE(c.Send("POST /rpc HTTP/1.1\r\nContent-Length: 1073741824\r\n\r\n{\"jsonrpc\""));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 413);
    EXPECT_TRUE(c.PeerClosed());
  }
  // Eight clients announce a body right at the limit (16 MiB), send 64 KiB of it and wait: the
  // process holds what arrived, not what was announced.
  std::vector<std::unique_ptr<RawConn>> held;
  std::vector<uint16_t> ports;
  for (int i = 0; i < 8; i++) {
    held.push_back(std::make_unique<RawConn>(rpcPort_));
    ASSERT_TRUE(held.back()->Send("POST /rpc HTTP/1.1\r\nContent-Length: 16777216\r\n\r\n" +
                                  std::string(64 * 1024, ' ')));
    sockaddr_in a{};
    socklen_t len = sizeof a;
    ASSERT_EQ(getsockname(held.back()->Fd(), reinterpret_cast<sockaddr*>(&a), &len), 0);
    ports.push_back(ntohs(a.sin_port));
  }
  // Once the server's side of every connection has read all that was sent, its buffers exist.
  ASSERT_TRUE(WaitUntil(
      [&] {
        size_t drained = 0;
        for (const auto& e : TcpTable()) {
          if (e.local_port != rpcPort_ || e.state == kTcpListen) continue;
          if (std::find(ports.begin(), ports.end(), e.remote_port) != ports.end() &&
              e.rx_queue == 0)
            drained++;
        }
        return drained == ports.size();
      },
      10s));
  const uint64_t holding = RssKiB(pid);
  EXPECT_LT(holding, before + 32 * 1024) << "RSS " << before << " KiB -> " << holding << " KiB";
  held.clear();
  // A real body beyond the limit, chunked, is cut off at the limit.
  RawConn big(rpcPort_);
  ASSERT_TRUE(big.Send("POST /rpc HTTP/1.1\r\nTransfer-Encoding: chunked\r\n\r\n"));
  const std::string piece = "100000\r\n" + std::string(1 << 20, ' ') + "\r\n";  // 1 MiB
  for (int i = 0; i < 17 && big.Send(piece); i++) {
  }
  auto r = big.ReadResponse();
  EXPECT_EQ(r.status, 413);
  EXPECT_LT(RssKiB(pid), before + 64 * 1024);
  EXPECT_TRUE(proc_->Running());
  EXPECT_EQ(Ctl({"ping"}).status, 0);
}

TEST_F(RpcGuard, IdleConnectionsBeyondTheCapAreClosedAndCostNoThread) {
  // A long head deadline: only the cap closes connections here.
  Start({{"rpc_limits", {{"max_connections", 16}, {"head_timeout_ms", 60000}}}});
  const int pid = proc_->Pid();
  const size_t base = Threads(pid);
  ASSERT_GT(base, 0u);
  std::vector<std::unique_ptr<RawConn>> conns;
  for (int i = 0; i < 300; i++) {
    conns.push_back(std::make_unique<RawConn>(rpcPort_));
    ASSERT_TRUE(conns.back()->Connected());
  }
  auto closed = [&] {
    size_t n = 0;
    for (auto& c : conns) n += ClosedNow(*c) ? 1 : 0;
    return n;
  };
  size_t seen = 0;
  ASSERT_TRUE(WaitUntil(
      [&] {
        seen = closed();
        return seen >= 300 - 16;
      },
      20s))
      << seen;
  EXPECT_EQ(seen, 300u - 16u);  // 16 are still open, waiting for their heads
  // A connection closed to make room ends its thread soon after (later on a busy machine).
  size_t threads = 0;
  EXPECT_TRUE(WaitUntil([&] { return (threads = Threads(pid)) <= base + 16 + 2; }, 10s)) << threads;
  EXPECT_TRUE(proc_->Running());
  // Once the flood ends the API answers again.
  conns.clear();
  EXPECT_TRUE(WaitUntil([&] { return Ctl({"ping"}).status == 0; }, 10s));
}

// Connections that never send a byte, opened again as fast as they are closed from eight other
// addresses, cannot keep the operator out: each address holds at most its share, and at the
// listener's cap the address holding the most makes room, oldest first.
TEST_F(RpcGuard, ConnectionsThatSendNothingCannotLockTheApiOut) {
  Start(Json::object());
  constexpr size_t kHeld = 1000, kOpened = 3000;
  std::atomic<bool> stop{false};
  std::atomic<size_t> opened{0};
  std::jthread flood([&] {
    std::deque<std::unique_ptr<RawConn>> held;
    const char* const from[] = {"127.0.0.2", "127.0.0.3", "127.0.0.4", "127.0.0.5",
                                "127.0.0.6", "127.0.0.7", "127.0.0.8", "127.0.0.9"};
    while (!stop.load() && opened.load() < kOpened) {
      held.push_back(std::make_unique<RawConn>(rpcPort_, false, from[opened % 8]));
      // Closed with a reset: thousands of client ports left in TIME_WAIT would stand in the way
      // of the next tests' listeners.
      const linger reset{1, 0};
      ::setsockopt(held.back()->Fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset);
      opened++;
      if (held.size() > kHeld) held.pop_front();
    }
    while (!stop.load()) std::this_thread::sleep_for(10ms);  // held until the pings are done
  });
  ASSERT_TRUE(WaitUntil([&] { return opened.load() > kHeld; }, 30s));
  for (int i = 0; i < 10; i++) {
    const ProcessResult r = Ctl({"--timeout", "5", "ping"});
    EXPECT_EQ(r.status, 0) << r.out << r.err;
  }
  stop = true;
  flood.join();
  EXPECT_TRUE(proc_->Running());
}

TEST_F(RpcGuard, SilentHeadsAndIdleKeptAliveConnectionsAreClosed) {
  Start({{"rpc_limits", {{"head_timeout_ms", 300}, {"idle_timeout_ms", 300}}}});
  RawConn silent(rpcPort_);
  RawConn partial(rpcPort_);
  ASSERT_TRUE(partial.Send("POST /rpc HTTP/1.1\r\nContent-Le"));
  RawConn kept(rpcPort_);
  auto r = Post(kept, R"({"jsonrpc":"2.0","method":"get_version","id":1})");
  ASSERT_EQ(r.status, 200);
  EXPECT_NE(r.headers["connection"], "close");
  EXPECT_TRUE(silent.PeerClosed());
  EXPECT_TRUE(partial.PeerClosed());
  EXPECT_TRUE(kept.PeerClosed());
  EXPECT_TRUE(proc_->Running());
}

TEST_F(RpcGuard, BatchesBeyondTheCapRunNothing) {
  Start(Json::object());
  const int pid = proc_->Pid();
  const uint64_t before = RssKiB(pid);
  const std::string api = ApiHandle();
  ASSERT_FALSE(api.empty());
  const std::string setDebug =
      R"({"jsonrpc":"2.0","method":"logger_set_level","params":{"service":"HttpJsonRpc2","level":"debug","api_h":")" +
      api + R"("},"id":0})";
  auto batch = [&](size_t pings, const std::string& method) {
    std::string b = "[" + setDebug;
    for (size_t i = 1; i <= pings; i++)
      b += R"(,{"jsonrpc":"2.0","method":")" + method + R"(","params":{"api_h":")" + api +
           R"("},"id":)" + std::to_string(i) + "}";
    return b + "]";
  };
  ASSERT_EQ(RpcLoggerLevel(), "info");
  RawConn c(rpcPort_);
  auto r = Post(c, batch(1000, "ping"));  // 1,001 calls
  ASSERT_EQ(r.status, 200);
  const std::string refused =
      R"({"jsonrpc":"2.0","error":{"code":-32600,"message":"Invalid Request: batch of 1001 calls, the limit is 1000"}})";
  EXPECT_TRUE(r.body == refused) << r.body.substr(0, 300);
  EXPECT_EQ(RpcLoggerLevel(), "info");
  // 100,000 calls of the largest answer (7 MB of request): refused as cheaply.
  std::string huge = batch(100000, "vexa_proxy_get_conf");
  ASSERT_LT(huge.size(), size_t{16} << 20);
  r = Post(c, huge);
  EXPECT_NE(r.body.find("batch of 100001 calls"), std::string::npos) << r.body.substr(0, 200);
  EXPECT_LT(RssKiB(pid), before + 64 * 1024);
  // Compressed, the same cap applies after inflating.
  r = Post(c, emu::rpccompress::Compress(batch(1000, "ping")));
  auto plain = emu::rpccompress::Uncompress(r.body);
  ASSERT_TRUE(plain.ok());
  EXPECT_TRUE(plain.value() == refused) << plain.value().substr(0, 300);
  EXPECT_EQ(RpcLoggerLevel(), "info");
  // At the cap the batch runs.
  r = Post(c, batch(999, "ping"));
  EXPECT_EQ(Json::parse(r.body).size(), 1000u);
  EXPECT_EQ(RpcLoggerLevel(), "debug");
}

TEST_F(RpcGuard, ACompressedEnvelopeWithABadChecksumIsNeverRun) {
  Start(Json::object());
  const std::string setDebug =
      R"({"jsonrpc":"2.0","method":"logger_set_level","params":{"service":"HttpJsonRpc2","level":"debug","api_h":")" +
      ApiHandle() + R"("},"id":1})";
  std::string env = emu::rpccompress::Compress(setDebug);
  std::string bad = env;
  bad.back() ^= 0x01;  // the adler32 checksum
  RawConn c(rpcPort_);
  auto r = Post(c, bad);
  ASSERT_EQ(r.status, 200);
  auto plain = emu::rpccompress::Uncompress(r.body);
  ASSERT_TRUE(plain.ok());
  EXPECT_EQ(
      plain.value(),
      R"({"jsonrpc":"2.0","error":{"code":-32700,"message":"Parse error: zlib: invalid checksum"}})");
  EXPECT_EQ(RpcLoggerLevel(), "info");
  r = Post(c, env);
  EXPECT_EQ(emu::rpccompress::Uncompress(r.body).value(),
            R"({"jsonrpc":"2.0","result":true,"id":1})");
  EXPECT_EQ(RpcLoggerLevel(), "debug");
}

TEST_F(RpcGuard, ListensOnLoopbackByDefault) {
  Start(Json::object());
  EXPECT_EQ(ListenAddrsHex(rpcPort_), std::vector<std::string>{"0100007F"});  // 127.0.0.1
}

TEST_F(RpcGuard, BeyondLoopbackOnlyWithATokenOrExplicitConsent) {
  ProcessResult r =
      RunProcess({VEXA_PROXY_BIN, "-config-file",
                  dir_.Write("open.json", Config({{"rpc_address", "0.0.0.0"}}).dump())});
  EXPECT_EQ(r.status, 1);
  EXPECT_EQ(r.out,
            "rpc_address \"0.0.0.0\" is not a loopback address: the JSON-RPC API would be open to "
            "the network without a token; set rpc_token, or set rpc_allow_remote_without_token to "
            "true\n");
  EXPECT_TRUE(ListenAddrsHex(rpcPort_).empty());

  Start({{"rpc_address", "0.0.0.0"}, {"rpc_allow_remote_without_token", true}});
  EXPECT_EQ(ListenAddrsHex(rpcPort_), std::vector<std::string>{"00000000"});
}

TEST_F(RpcGuard, TheTokenGuardsRpcAndMetricsAndVexaCtlSendsIt) {
  const std::string token = "Zq8-secret.T0ken";
  Start({{"rpc_address", "0.0.0.0"}, {"rpc_token", token}}, {"ENABLE_PROMETHEUS=true"});
  // Without the token: 401 on every path, before anything runs.
  for (const char* path : {"/rpc", "/ping", "/helloworld", "/api/services/vexa-proxy/metrics"}) {
    RawConn c(rpcPort_);
    ASSERT_TRUE(c.Send(std::string("GET ") + path + " HTTP/1.1\r\nHost: x\r\n\r\n"));
    auto r = c.ReadResponse();
    EXPECT_EQ(r.status, 401) << path;
    EXPECT_EQ(r.headers["www-authenticate"], "Bearer") << path;
  }
  ProcessResult without = Ctl({"ping"}, /*with_token=*/false);
  EXPECT_EQ(without.status, 3);
  EXPECT_NE(without.err.find("HTTP status 401"), std::string::npos) << without.err;
  ProcessResult wrong = Ctl({"--token", "nope", "ping"}, false);
  EXPECT_EQ(wrong.status, 3);
  EXPECT_EQ(wrong.err.find("nope"), std::string::npos) << wrong.err;
  // With it, from the flag or from the environment.
  EXPECT_EQ(Ctl({"ping"}).status, 0);
  ProcessResult env = RunProcess({"/usr/bin/env", "VEXA_RPC_TOKEN=" + token, VEXA_CTL_BIN, "--port",
                                  std::to_string(rpcPort_), "get_version"});
  EXPECT_EQ(env.status, 0) << env.err;
  EXPECT_NE(env.out.find("\"version\""), std::string::npos) << env.out;
  // A scrape with the token.
  RawConn m(rpcPort_);
  ASSERT_TRUE(
      m.Send("GET /api/services/vexa-proxy/metrics HTTP/1.1\r\nHost: x\r\n" + Auth() + "\r\n"));
  auto scrape = m.ReadResponse();
  EXPECT_EQ(scrape.status, 200);
  EXPECT_NE(scrape.body.find("VexaProxy_Ctx:Timerw_Ticks"), std::string::npos);
  // The token is never shown: not in the banner, not in the log.
  EXPECT_EQ(proc_->Out().find(token), std::string::npos);
  EXPECT_NE(proc_->Out().find("\"rpc_token\": \"\""), std::string::npos);
  EXPECT_EQ(ReadFile(dir_.path() + "/proxy.log").find(token), std::string::npos);
}

TEST(RpcGuardExamples, ThePrometheusScrapeWithTheTokenIsAValidConfiguration) {
  if (RunProcess({"/bin/sh", "-c", "command -v promtool"}).status != 0)
    GTEST_SKIP() << "promtool is not installed";
  TempDir dir;
  const std::string tokenFile = dir.Write("token", "Zq8-secret.T0ken\n");
  std::string cfg = ReadFile(std::string(VEXA_SOURCE_DIR) + "/examples/prometheus.yml");
  const std::string path = "/etc/prometheus/vexa-proxy-rpc-token";
  ASSERT_NE(cfg.find(path), std::string::npos) << cfg;
  cfg.replace(cfg.find(path), path.size(), tokenFile);
  ProcessResult r =
      RunProcess({"/bin/sh", "-c", "promtool check config " + dir.Write("p.yml", cfg)});
  EXPECT_EQ(r.status, 0) << r.out << r.err;
}

}  // namespace
}  // namespace vexatest
