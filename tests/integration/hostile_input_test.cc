// The real vexa-proxy binary fed hostile input: documents nested 10,000 levels deep, NUL bytes,
// and a reader of its standard output that goes away.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <unistd.h>

#include <csignal>
#include <mutex>
#include <nlohmann/json.hpp>

#include "emu/core/http_server.h"
#include "tests/integration/process.h"
#include "tests/integration/proxy_process.h"

namespace vexatest {
namespace {

using namespace std::chrono_literals;
using namespace std::string_literals;
using Json = nlohmann::json;

const std::string kBin = VEXA_PROXY_BIN;

// 10,000 nested arrays: 20 KB.
std::string Deep() {
  return std::string(10000, '[') + std::string(10000, ']');
}

// A configuration on free ports, with the control plane off and no agent file.
Json BaseConfig(const TempDir& dir) {
  return {{"rpc_port", FreePort(SOCK_STREAM)},
          {"logger", dir.path() + "/proxy.log"},
          {"udp_proxy", {{"rx_udp_port", FreePort(SOCK_DGRAM)}, {"tx_http_addr", "127.0.0.1"}}},
          {"control_cfg", {{"enabled", false}, {"agent_config_file_name", ""}}}};
}

// Start-up documents the program refuses: it ends with status 1 and a message naming the document.
TEST(HostileInput, StartUpRefusesDeepDocumentsAndNulBytes) {
  TempDir dir;
  const std::string base = BaseConfig(dir).dump();
  const std::string deepInfo =
      base.substr(0, base.size() - 1) +
      R"(,"traffic_filter":{"ip_list":[{"ip":"10.0.0.0/8","exporter_info":)" + Deep() + "}]}}";
  const std::string agent = dir.Write("agent.json", R"({"agent_id": 1, "x": )" + Deep() + "}");
  Json withAgent = BaseConfig(dir);
  withAgent["control_cfg"]["agent_config_file_name"] = agent;
  const std::string nulTail = base + "\0junk"s;

  struct Case {
    std::string content;
    std::string want;  // after "Error parsing config file" and the path, or the whole message
    bool parsePrefix;
  } cases[] = {
      {deepInfo, ": json: configuration file nested deeper than 512 levels\n", true},
      {nulTail,
       ": json: NUL byte in configuration file at offset " + std::to_string(base.size()) + " of " +
           std::to_string(nulTail.size()) + "\n",
       true},
      {withAgent.dump(),
       "Failed to create vexa-proxy plugin! err: error initializing control plane thread: json: "
       "agent configuration file nested deeper than 512 levels",
       false},
  };
  for (const auto& c : cases) {
    const std::string path = dir.Write("c.json", c.content);
    ProcessResult r = RunProcess({kBin, "-config-file", path});
    // A program that accepted the document would print it in its banner: show only the start.
    const std::string shown = r.out.substr(0, 400) + "\n" + r.err.substr(0, 400);
    EXPECT_EQ(r.status, 1) << shown;
    if (c.parsePrefix) {
      EXPECT_TRUE(r.out == "Error parsing config file" + path + c.want) << shown;
    } else {
      EXPECT_NE(r.out.find(c.want), std::string::npos) << shown;
    }
  }
}

// A control plane run by the test: the first configuration answer is nested 10,000 levels deep,
// the later ones are valid. Records the methods and bodies it received.
class ControlPlane {
 public:
  ControlPlane() {
    srv_.SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      std::string body;
      (void)r.ReadAll(&body);
      int gets = 0;
      {
        std::lock_guard lk(mu_);
        if (r.method == "GET") gets = ++gets_;
        if (r.method == "POST") posts_.push_back({gets_, body});
      }
      std::string answer;
      if (gets == 1) {
        answer = R"({"traffic_filter":{"ip_list":[{"ip":"127.0.0.4/32","tenant":"tc",)"
                 R"("exporter_info":)" +
                 Deep() + R"(}]},"udp_proxy":{"enabled":true}})";
      } else if (gets > 1) {
        answer = R"({"traffic_filter":{"ip_list":[{"ip":"127.0.0.4/32","tenant":"tc"}]},)"
                 R"("udp_proxy":{"enabled":true}})";
      }
      (void)w.Respond(200, answer);
    });
    EXPECT_TRUE(srv_.Start("127.0.0.1", 0).ok());
  }
  uint16_t Port() const { return srv_.Port(); }
  // Statistics posts: how many fetches had been answered before each, and its body.
  std::vector<std::pair<int, std::string>> Posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  int gets_ = 0;
  std::vector<std::pair<int, std::string>> posts_;
  // Last: it goes first, its connections ended, before what its handler writes.
  emu::HttpServer srv_;
};

TEST(HostileInput, DeepControlPlaneAnswerFailsThePollAndTheServiceCarriesOn) {
  TempDir dir;
  ControlPlane cp;
  Json cfg = BaseConfig(dir);
  const uint16_t rpcPort = cfg["rpc_port"];
  cfg["control_cfg"] = {
      {"enabled", true},
      {"poll_period_sec", 1},
      {"agent_config_file_name",
       dir.Write(
           "agent.json",
           Json{{"agent_id", 7},
                {"control_plane", {{"method", "http"}, {"host", "127.0.0.1"}, {"port", cp.Port()}}}}
               .dump())}};
  BackgroundProcess proc({kBin, "-config-file", dir.Write("c.json", cfg.dump())},
                         dir.path() + "/out", dir.path() + "/err");
  // No statistics follow the refused answer; the next poll's valid answer brings the first post,
  // which counts the refused one.
  ASSERT_TRUE(WaitUntil([&] { return !cp.Posts().empty() || !proc.Running(); }, 20s));
  ASSERT_TRUE(proc.Running()) << "signal " << proc.TermSignal() << "\n" << proc.Out() << proc.Err();
  auto [fetches, body] = cp.Posts()[0];
  EXPECT_GE(fetches, 2);
  Json doc = Json::parse(body, nullptr, false);
  EXPECT_EQ(doc["stats"]["control"]["response_parse_failed"], 1) << body;
  EXPECT_EQ(doc["stats"]["control"]["request_failed"], 0) << body;
  const std::string log = ReadFile(dir.path() + "/proxy.log");
  EXPECT_NE(log.find("Error decoding JSON response: json: control-plane answer nested deeper than "
                     "512 levels"),
            std::string::npos)
      << log;

  EXPECT_TRUE(ShutdownProxy(rpcPort, proc));
}

// The reader of standard output goes away while the service runs; the next line written there
// (verbose JSON-RPC printing and the log, both on standard output) must not end the process.
TEST(HostileInput, StandardOutputReaderGoneIsNoSigpipe) {
  TempDir dir;
  Json cfg = BaseConfig(dir);
  const uint16_t rpcPort = cfg["rpc_port"];
  cfg["logger"] = "stdout";
  cfg["rpc_verbose"] = true;
  const std::string fifo = dir.path() + "/out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  // Opened for reading first, so that the child's open for writing does not wait; not inherited,
  // so that closing it leaves the pipe without a reader.
  int rd = open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  ASSERT_GE(rd, 0);
  BackgroundProcess proc({kBin, "-config-file", dir.Write("c.json", cfg.dump())}, fifo,
                         dir.path() + "/err");
  std::string out;
  ASSERT_TRUE(WaitUntil(
      [&] {
        pollfd p{rd, POLLIN, 0};
        if (poll(&p, 1, 0) == 1) {
          char buf[4096];
          ssize_t n = read(rd, buf, sizeof buf);
          if (n > 0) out.append(buf, static_cast<size_t>(n));
        }
        return out.find("Configuration Parameters") != std::string::npos;
      },
      10s))
      << out;
  ASSERT_TRUE(
      WaitUntil([&] { return VexaCtl(rpcPort, {"ping"}).status == 0 || !proc.Running(); }, 10s));
  close(rd);
  // Each call is printed to standard output, now a pipe without a reader.
  ProcessResult ping = VexaCtl(rpcPort, {"ping"});
  EXPECT_EQ(ping.status, 0) << ping.out << ping.err;
  ASSERT_TRUE(proc.Running()) << "signal " << proc.TermSignal() << " (SIGPIPE is " << SIGPIPE
                              << ")";
  EXPECT_TRUE(ShutdownProxy(rpcPort, proc));
  EXPECT_EQ(proc.TermSignal(), 0);
}

}  // namespace
}  // namespace vexatest
