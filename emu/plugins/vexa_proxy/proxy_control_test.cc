// ctest-labels: unit;threads
#include "emu/plugins/vexa_proxy/proxy_control.h"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "emu/core/http_server.h"
#include "emu/core/thread_ctx.h"
#include "emu/log/log_test_util.h"
#include "emu/util/json_text.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// The fake server registers these two paths, and the default URL templates must lead to them.
constexpr const char* kConfigPath = "/public/vexa-agent/control/config";
constexpr const char* kStatsPath = "/public/vexa-agent/control/stats";

// Tests the condition at once and then about every 5 ms, and returns false after the limit instead
// of failing, so the caller decides how to report it. The condition may run many times and must
// tolerate that. The steady clock keeps the limit independent of changes to the wall clock.
bool WaitUntil(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// One request as the server received it. Exact is case-sensitive, to prove the spelling of a
// header as sent, while Has ignores case, so a check for absence also catches another spelling.
struct Recorded {
  std::string method;
  std::string path;
  std::vector<emu::HttpHeader> headers;
  std::string body;

  // Headers named exactly `name` (the case as sent).
  std::vector<std::string> Exact(const std::string& name) const {
    std::vector<std::string> v;
    for (const auto& h : headers)
      if (h.name == name) v.push_back(h.value);
    return v;
  }
  bool Has(const std::string& name) const {
    for (const auto& h : headers)
      if (strcasecmp(h.name.c_str(), name.c_str()) == 0) return true;
    return false;
  }
};

// The control plane: a real HTTP server answering scripted configurations and statuses (the last
// entry of a script repeats) and recording every request.
class FakeControlPlane {
 public:
  // One scripted reply. The chunked form goes through WriteHead and Write instead of Respond, so
  // the client learns the size only while reading.
  struct Answer {
    int status;
    std::string body;
    bool chunked = false;  // sent without a length, in pieces
  };

  FakeControlPlane() {
    EXPECT_TRUE(srv_.Handle(kConfigPath,
                            [this](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
                              Answer a = Record(r, configAnswers_);
                              if (!a.chunked) {
                                (void)w.Respond(a.status, a.body, "application/json");
                                return;
                              }
                              emu::HttpResponseHead h;
                              h.status = a.status;
                              if (!w.WriteHead(h).ok()) return;
                              // Pieces of 1000 bytes: a body of 5029 bytes takes six writes. A
                              // failed write ends the loop, as happens when the client has given
                              // up on an answer that is too large.
                              for (size_t at = 0; at < a.body.size(); at += 1000) {
                                if (!w.Write(std::string_view(a.body).substr(at, 1000)).ok())
                                  return;
                              }
                            })
                    .ok());
    EXPECT_TRUE(srv_.Handle(kStatsPath,
                            [this](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
                              Answer a = Record(r, statsAnswers_);
                              (void)w.Respond(a.status, a.body);
                            })
                    .ok());
    // Port 0 lets the system choose a free port, which Port() reports afterwards; tests can then
    // run side by side without a clash.
    EXPECT_TRUE(srv_.Start("127.0.0.1", 0).ok());
  }
  ~FakeControlPlane() { srv_.Stop(2s); }

  void SetConfigAnswers(std::vector<Answer> a) {
    std::lock_guard<std::mutex> g(mu_);
    configAnswers_ = std::move(a);
  }
  void SetStatsAnswers(std::vector<Answer> a) {
    std::lock_guard<std::mutex> g(mu_);
    statsAnswers_ = std::move(a);
  }
  std::vector<Recorded> Requests() {
    std::lock_guard<std::mutex> g(mu_);
    return reqs_;
  }
  // Filters a copy taken under the lock, so the result stays valid while further requests arrive.
  std::vector<Recorded> Requests(const std::string& path) {
    std::vector<Recorded> out;
    for (auto& r : Requests())
      if (r.path == path) out.push_back(r);
    return out;
  }
  size_t Count(const std::string& path) { return Requests(path).size(); }
  uint16_t Port() const { return srv_.Port(); }

 private:
  // Picks the answer by how many earlier requests went to the same path, so the two scripts
  // advance independently. With four entries, the sixth request has n = 5 and gets entry 3, the
  // last one. An empty script answers 200 with an empty object.
  Answer Record(emu::HttpRequest& r, const std::vector<Answer>& script) {
    Recorded rec{r.method, r.path, r.headers, {}};
    (void)r.ReadAll(&rec.body);
    std::lock_guard<std::mutex> g(mu_);
    size_t n = 0;
    // The comparison adds 1 for a match and 0 otherwise; it runs before the push so that the
    // current request is not counted.
    for (const auto& x : reqs_) n += x.path == rec.path;
    reqs_.push_back(std::move(rec));
    if (script.empty()) return {200, "{}"};
    return script[std::min(n, script.size() - 1)];
  }

  std::mutex mu_;
  std::vector<Answer> configAnswers_{{200, "{}"}};
  std::vector<Answer> statsAnswers_{{200, ""}};
  std::vector<Recorded> reqs_;
  // Declared after the mutex, scripts and records, so it is destroyed before them; its handlers
  // use all of these through this.
  emu::HttpServer srv_;
};

// The UDP proxy as seen by the client, recording what it is told. Each statistics snapshot
// (GetNonAtomicCounters first) moves to the next scripted phase; the last one repeats.
class RecordingUdpProxy : public UdpProxyIF {
 public:
  emu::VethIfUdpStats& GetIfStats() override { return ifStats; }
  // Advances the script, so it has to be called first in a snapshot; the other getters answer from
  // the phase chosen here. With two phases, the third and later snapshots keep returning the
  // second. With an empty script, cur stays as the test set it.
  UdpProxyCountersNonAtomic GetNonAtomicCounters() override {
    if (!script.empty()) {
      cur = script[std::min(snapshots, script.size() - 1)];
      ifStats = cur.Interface;
    }
    snapshots++;
    return cur.Proxy;
  }
  void GetTenantsStats(TenantsStatsMap& out) override {
    for (const auto& [k, v] : cur.Tenants) out[k] = v;
  }
  TrafficMirroringStats GetTrafficMirroringStats() override { return cur.TrafficMirroring; }
  void UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                const ControlPlaneUDPProxyConfig& cfg) override {
    // Notes the hash of the filter in force at this moment. That turns the order inside the apply
    // task into something a test can compare: a new hash here means the filter was replaced before
    // this call.
    trace->push_back("udp filter=" + mgr->Filter().MD5Hash());
    updates.emplace_back(std::move(tenants), cfg);
  }

  std::vector<UdpProxyStats> script;
  UdpProxyStats cur;
  size_t snapshots = 0;
  emu::VethIfUdpStats ifStats;
  std::vector<std::pair<SharedTenantsInfo, ControlPlaneUDPProxyConfig>> updates;
  // Both pointers are used without a null check when an update arrives, so the fixture sets them
  // before the main loop starts.
  std::vector<std::string>* trace = nullptr;
  TrafficFilterManagerS* mgr = nullptr;
};

class RecordingHttpProxy : public HttpProxyIF {
 public:
  HttpProxyStatsJson GetStats() override {
    if (script.empty()) return {};
    // Unlike the UDP recorder this one moves on with each GetStats call. calls keeps growing past
    // the end, and min holds the index at the last entry.
    return script[std::min(calls++, script.size() - 1)];
  }
  void UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                const ControlPlaneHttpProxyConfig& cfg) override {
    trace->push_back("http");
    updates.emplace_back(std::move(tenants), cfg);
  }

  std::vector<HttpProxyStatsJson> script;
  size_t calls = 0;
  std::vector<std::pair<SharedTenantsInfo, ControlPlaneHttpProxyConfig>> updates;
  std::vector<std::string>* trace = nullptr;
};

// A file under /tmp removed afterwards.
class TempFile {
 public:
  explicit TempFile(const std::string& content) {
    // mkstemp replaces the X characters in place, so the template must be a writable array, and
    // the path is copied only after the call.
    char tmpl[] = "/tmp/proxy_control_test_XXXXXX";
    int fd = mkstemp(tmpl);
    path_ = tmpl;
    if (fd >= 0) {
      EXPECT_EQ(write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
      close(fd);
    }
  }
  ~TempFile() { std::remove(path_.c_str()); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The sum of one "control" counter over the statistics posts (each reports differences).
uint64_t SumOfControl(const std::vector<Recorded>& posts, const char* key) {
  uint64_t n = 0;
  for (const auto& p : posts)
    n += nlohmann::json::parse(p.body)["stats"]["control"][key].get<uint64_t>();
  return n;
}

// One real main loop per test, a fake control plane, recording proxies and a real filter manager.
class ProxyControlTest : public ::testing::Test {
 protected:
  // The recorders and the filter manager are wired up before the loop thread starts. From then on
  // the main loop uses them, and tests reach them through OnLoop.
  void SetUp() override {
    ctx = emu::NewThreadCtx(0, 0);
    ctx->WithDummyVeth();
    mgr.Init(IpsFilterList{}, &log);
    udp.trace = &trace;
    udp.mgr = &mgr;
    http.trace = &trace;
    loop = std::jthread([this] { ctx->MainLoop(); });
  }
  // The order matters. The polling thread waits for main-loop tasks, so it has to end while the
  // loop still runs. Shutdown is then posted as a task so that it executes on the loop itself, and
  // the context is deleted only after the loop thread has been joined.
  void TearDown() override {
    pc.reset();  // stops the polling thread first
    (void)ctx->GetTasksMgr()->RunTask(std::make_shared<emu::BasicTaskHandler>([this](std::any) {
                                        ctx->Shutdown(0ns);
                                        return std::any();
                                      }),
                                      {});
    loop.join();
    ctx->Delete();
  }

  // A working configuration aimed at this test's own server. With a period of 1 each wake-up is a
  // poll, so at the shortened interval of 20 ms a script of several answers is used up in a
  // fraction of a second.
  ProxyControlConfig Cfg() {
    ProxyControlConfig c;
    c.PollPeriodSec = 1;
    c.AgentConfigFileName = "";
    c.DefaultConfig.AgentID = 7;
    c.DefaultConfig.AgentToken = "tok";
    c.DefaultConfig.ControlPlane.Method = "http";
    c.DefaultConfig.ControlPlane.Host = "127.0.0.1";
    c.DefaultConfig.ControlPlane.Port = cp.Port();
    return c;
  }
  // The logger and the interval are set before Start because the polling thread reads them without
  // a lock. Init errors fail the assertion here, and then Start isn't reached.
  void StartPc(const ProxyControlConfig& c, std::chrono::milliseconds wake = 20ms) {
    pc = std::make_unique<ProxyControl>(ctx.get(), &udp, &http, &mgr);
    pc->SetLogger(&log);
    pc->SetWakeInterval(wake);
    ASSERT_TRUE(pc->Init(c).ok());
    pc->Start();
  }
  // Runs `f` on the main loop and waits.
  template <class F>
  void OnLoop(F f) {
    // f and the locals it captures are taken by reference, which is valid because the call returns
    // only after the task has run. Assertions inside f leave f alone, not the calling test.
    auto r = ctx->GetTasksMgr()->RunFuncWithResult([&f](std::any) {
      f();
      return std::any();
    });
    ASSERT_TRUE(r.ok());
  }

  // Members are destroyed in reverse order, so pc goes before the proxies, the filter manager, the
  // context and the logger it points to, and the sink outlives the logger that writes to it.
  emu::logtest::CaptureSink sink;
  emu::Logger log{"Proxy", emu::Level::Debug, &sink};
  FakeControlPlane cp;
  std::unique_ptr<emu::CThreadCtx> ctx;
  TrafficFilterManagerS mgr;
  std::vector<std::string> trace;  // main loop
  RecordingUdpProxy udp;
  RecordingHttpProxy http;
  std::jthread loop;
  std::unique_ptr<ProxyControl> pc;
};

// ---- Agent configuration file, network and URLs ------------------------------------------------

TEST(ProxyControlInit, AgentFileMergesOverDefaultConfig) {
  ProxyControlConfig cfg;
  cfg.DefaultConfig.AgentID = 1;
  cfg.DefaultConfig.AgentToken = "fallback";
  cfg.DefaultConfig.ControlPlane.Method = "https";
  cfg.DefaultConfig.ControlPlane.Host = "old.example";
  cfg.DefaultConfig.ControlPlane.Port = 443;
  // The file names the id, the host and the port but no token and no method, so those two must
  // come from the defaults. The unknown key has to be ignored.
  TempFile f(R"({"agent_id": 42, "control_plane": {"host": "cp.example", "port": 8443},
                 "unknown": {"x": 1}})");
  cfg.AgentConfigFileName = f.path();
  // Null pointers are enough because Init touches neither the thread context nor the proxies nor
  // the filter manager; the thread isn't started in this test.
  ProxyControl pc(nullptr, nullptr, nullptr, nullptr);
  ASSERT_TRUE(pc.Init(cfg).ok());
  const KivAgentProxyConfig& a = pc.AgentConfig();
  EXPECT_EQ(a.AgentID, 42);
  EXPECT_EQ(a.AgentToken, "fallback");
  EXPECT_EQ(a.ControlPlane.Method, "https");
  EXPECT_EQ(a.ControlPlane.Host, "cp.example");
  EXPECT_EQ(a.ControlPlane.Port, 8443u);
  EXPECT_EQ(a.ControlPlane.Network, "tcp");
  EXPECT_EQ(pc.Client().GetConfigURL, "https://cp.example:8443/public/vexa-agent/control/config");
  EXPECT_EQ(pc.Client().PostStatsURL, "https://cp.example:8443/public/vexa-agent/control/stats");

  // No file at all: the fallback values as they are.
  cfg.AgentConfigFileName = "";
  // A second Init on the same object starts from the defaults again, so id 42 and the host read
  // from the file must not linger.
  ASSERT_TRUE(pc.Init(cfg).ok());
  EXPECT_EQ(pc.AgentConfig(), cfg.DefaultConfig);
  EXPECT_EQ(pc.Client().GetConfigURL, "https://old.example:443/public/vexa-agent/control/config");
}

TEST(ProxyControlInit, AgentFileErrorsAreReturned) {
  struct Case {
    const char* content;  // nullptr: no such file
    const char* want;     // expected error text (prefix)
  } cases[] = {
      {nullptr, "open /tmp/proxy_control_test_missing: No such file or directory"},
      {"{\"agent_id\": ", "json: "},
      {"", "json: "},
      {R"({"agent_id": "x"})", "json: cannot unmarshal string into field agent_id of type int64"},
      {R"({"control_plane": {"port": -1}})",
       "json: cannot unmarshal number -1 into field control_plane.port of type uint64"},
      {R"({"control_plane": {"network": "udp"}})",
       "invalid network udp. Network values must be tcp, tcp4 ot tcp6"},
  };
  for (const Case& c : cases) {
    ProxyControlConfig cfg;
    // Declared outside the if so that the temporary file still exists when Init opens it; its
    // destructor removes it at the end of each round.
    std::unique_ptr<TempFile> f;
    if (c.content != nullptr) {
      f = std::make_unique<TempFile>(c.content);
      cfg.AgentConfigFileName = f->path();
    } else {
      cfg.AgentConfigFileName = "/tmp/proxy_control_test_missing";
    }
    ProxyControl pc(nullptr, nullptr, nullptr, nullptr);
    emu::Error e = pc.Init(cfg);
    ASSERT_FALSE(e.ok()) << (c.content ? c.content : "missing");
    // rfind with position 0 compares the beginning only, so the table can give just "json: " where
    // the rest of the text is the JSON parser's own wording.
    EXPECT_EQ(e.What().rfind(c.want, 0), 0u) << e.What();
  }
}

// Covers which networks are accepted and how the URL templates expand. The templates may use
// fields of the control-plane settings, even StatsUrlFormat: with "s" there, the tcp6 case ends in
// /s. In the .Token case, 16 is the number of characters in front of .Token: 11 for {{.Method}}, 3
// for :// and 2 for the opening braces.
TEST(ProxyControlInit, NetworkAndUrlTemplates) {
  struct Case {
    const char* network;
    const char* cfgTmpl;
    const char* statsTmpl;
    const char* wantErr;  // "" ok
    const char* wantCfgUrl;
  } cases[] = {
      {"tcp", kDefaultConfigUrlFormat, kDefaultStatsUrlFormat, "",
       "http://h:9/public/vexa-agent/control/config"},
      {"tcp4", "{{.Method}}://{{ .Host }}:{{.Port}}/c?n={{.Network}}", kDefaultStatsUrlFormat, "",
       "http://h:9/c?n=tcp4"},
      {"tcp6", "{{.Method}}://[{{.Host}}]/{{.StatsUrlFormat}}", "s", "", "http://[h]/s"},
      {"udp", kDefaultConfigUrlFormat, kDefaultStatsUrlFormat,
       "invalid network udp. Network values must be tcp, tcp4 ot tcp6", ""},
      {"", kDefaultConfigUrlFormat, kDefaultStatsUrlFormat,
       "invalid network . Network values must be tcp, tcp4 ot tcp6", ""},
      {"tcp", "{{.Method}}://{{.Token}}/x", kDefaultStatsUrlFormat,
       "template: controlConfigUrl:1:16: executing \"controlConfigUrl\" at <.Token>: can't "
       "evaluate field Token",
       ""},
      {"tcp", kDefaultConfigUrlFormat, "{{.Method}://x",
       "template: controlStatsUrl:1: unclosed action", ""},
  };
  for (const Case& c : cases) {
    KivAgentProxyControlConfig cpc;
    cpc.Method = "http";
    cpc.Host = "h";
    cpc.Port = 9;
    cpc.Network = c.network;
    cpc.ConfigUrlFormat = c.cfgTmpl;
    cpc.StatsUrlFormat = c.statsTmpl;
    HttpClient hc;
    // An empty proxy environment is passed in, so proxy variables of the machine running the test
    // have no influence.
    emu::Error e = hc.Init(cpc, emu::ProxyEnv{});
    if (*c.wantErr == '\0') {
      ASSERT_TRUE(e.ok()) << e.What();
      EXPECT_EQ(hc.GetConfigURL, c.wantCfgUrl);
      EXPECT_EQ(hc.Network, c.network);
    } else {
      ASSERT_FALSE(e.ok()) << c.network;
      EXPECT_EQ(e.What(), c.wantErr);
    }
  }
}

// The proxy named by the environment really carries the request (absolute-form target), and a
// loopback control plane is reached directly.
TEST(ProxyControlInit, RequestsGoThroughTheEnvironmentProxy) {
  // The mutex and the list are declared before the server whose handler captures them by
  // reference, so they outlive it.
  std::mutex mu;
  std::vector<std::string> proxied;
  emu::HttpServer proxy;
  proxy.SetDefault([&](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
    {
      std::lock_guard<std::mutex> g(mu);
      proxied.push_back(r.target);
    }
    (void)w.Respond(200, "{}");
  });
  ASSERT_TRUE(proxy.Start("127.0.0.1", 0).ok());
  FakeControlPlane direct;

  KivAgentProxyControlConfig cpc;
  cpc.SetDefault();
  cpc.Method = "http";
  // Names under .invalid are reserved and don't resolve, so a 200 can only come through the proxy.
  cpc.Host = "cp.invalid";
  cpc.Port = 8080;
  HttpClient hc;
  emu::ProxyEnv env;
  env.HttpProxy = "http://127.0.0.1:" + std::to_string(proxy.Port());
  ASSERT_TRUE(hc.Init(cpc, env).ok());
  auto a = hc.Do("GET", hc.GetConfigURL, {}, nullptr, true, {});
  ASSERT_TRUE(a.ok()) << a.error().What();
  EXPECT_EQ(a->Status, 200);
  // The same client, with the proxy still configured, now asks a loopback address. The proxy's
  // list must not grow, and the direct server must record the one request.
  auto b = hc.Do("GET", "http://127.0.0.1:" + std::to_string(direct.Port()) + kConfigPath, {},
                 nullptr, true, {});
  ASSERT_TRUE(b.ok()) << b.error().What();
  std::lock_guard<std::mutex> g(mu);
  EXPECT_EQ(proxied,
            std::vector<std::string>{"http://cp.invalid:8080/public/vexa-agent/control/config"});
  EXPECT_EQ(direct.Count(kConfigPath), 1u);
  proxy.Stop(2s);
}

// "tcp4" and "tcp6" pin the IP version: a control plane listening on 127.0.0.1 only is out of
// reach for "tcp6" under the name "localhost".
TEST(ProxyControlInit, NetworkPinsTheIpVersion) {
  FakeControlPlane v4only;
  // Plain "tcp" leaves the choice of IP version open, so the name still leads to the IPv4
  // listener.
  const std::pair<const char*, bool> cases[] = {{"tcp4", true}, {"tcp6", false}, {"tcp", true}};
  for (const auto& [net, reachable] : cases) {
    KivAgentProxyControlConfig cpc;
    cpc.SetDefault();
    cpc.Method = "http";
    cpc.Host = "localhost";
    cpc.Port = v4only.Port();
    cpc.Network = net;
    HttpClient hc;
    ASSERT_TRUE(hc.Init(cpc, emu::ProxyEnv{}).ok());
    auto a = hc.Do("GET", hc.GetConfigURL, {}, nullptr, true, {});
    EXPECT_EQ(a.ok(), reachable) << net << ": " << (a.ok() ? "" : a.error().What());
  }
}

// Decoding stops after the first JSON value, so the text behind it is ignored, and so is an
// unknown key. The presets are not all false: allow-list mode is on unless the answer turns it
// off, which is why the first answer does so explicitly and the empty ones below expect it on.
TEST(ProxyControlInit, ResponseDecodesOverPresetValues) {
  auto r = DecodeControlPlaneResponse(
      R"({"jwt":"J","traffic_filter":{"enable_whitelist":false,"ip_list":[{"ip":"10.0.0.0/8","tenant":"t"}]},
          "udp_proxy":{"enabled":true,"traffic_mirroring":{"ipv4":{"enabled":true,"dest_ip":"10.1.1.1","dest_port":9}}},
          "http_proxy":{"enabled":true},"tenants":{"t":{"jwt":"tj"}},"extra":1} trailing garbage)");
  ASSERT_TRUE(r.ok()) << r.error().What();
  EXPECT_EQ(r->JwtToken, "J");
  EXPECT_FALSE(r->IpFilterList.EnableWhiteList);
  ASSERT_EQ(r->IpFilterList.IpConfigList.size(), 1u);
  EXPECT_TRUE(r->UdpProxy.Enabled);
  EXPECT_TRUE(r->UdpProxy.TrafficMirroring.Ipv4.Enabled);
  EXPECT_EQ(r->UdpProxy.TrafficMirroring.Ipv4.DestPort, 9);
  EXPECT_TRUE(r->HttpProxy.Enabled);
  EXPECT_EQ(r->TenantsInfo.at("t").JwtToken, "tj");

  // The third body holds two objects. Only the first, empty one counts, so the jwt of the second
  // must not show up.
  for (const char* body : {"null", "{}", "  {} {\"jwt\":\"x\"}"}) {
    auto d = DecodeControlPlaneResponse(body);
    ASSERT_TRUE(d.ok()) << body;
    EXPECT_EQ(d->JwtToken, "");
    EXPECT_TRUE(d->IpFilterList.EnableWhiteList);
    EXPECT_TRUE(d->IpFilterList.IpConfigList.empty());
    EXPECT_FALSE(d->UdpProxy.Enabled);
    EXPECT_FALSE(d->HttpProxy.Enabled);
    EXPECT_TRUE(d->TenantsInfo.empty());
  }
  // An empty body is an error of its own, while "null" above is accepted as an answer without any
  // settings.
  EXPECT_EQ(DecodeControlPlaneResponse("").error().What(), "EOF");
  EXPECT_FALSE(DecodeControlPlaneResponse("[1]").ok());
  // The number 1 is not taken for true: a value of the wrong type refuses the answer.
  EXPECT_FALSE(DecodeControlPlaneResponse("{\"udp_proxy\":{\"enabled\":1}}").ok());
  EXPECT_FALSE(DecodeControlPlaneResponse("{\"jwt\":").ok());
}

// The subtraction rule on a document with tenants and devices on both sides.
TEST(ProxyStatsDoc, SubKeepsNewEntriesAndWraps) {
  ProxyStats cur, base;
  cur.Control.StatsPosts = 3;
  base.Control.StatsPosts = 2;
  cur.UdpProxy.Proxy.udpRxPkts = 5;
  // 5 - 7 in unsigned 64-bit arithmetic is 2^64 - 2, hence UINT64_MAX - 1 in the check below.
  base.UdpProxy.Proxy.udpRxPkts = 7;  // went backwards: wraps
  cur.UdpProxy.Interface.RxPkts = 9;
  cur.UdpProxy.Interface.ErrRxReadLast.Store("now");
  base.UdpProxy.Interface.RxPkts = 4;
  base.UdpProxy.Interface.ErrRxReadLast.Store("before");
  cur.UdpProxy.Tenants["t1"].HttpTransmitter.HttpTxPosts = 10;
  cur.UdpProxy.Tenants["t1"].ExportersStats["e1"] = {"t1", "now", {8, 2}};
  // The baseline lacks e2 and t2, so their values must come through unreduced: {3, 1} stays {3,
  // 1}, which happens to equal the difference for e1, {8, 2} minus {5, 1}.
  cur.UdpProxy.Tenants["t1"].ExportersStats["e2"] = {"t1", "now", {3, 1}};
  cur.UdpProxy.Tenants["t2"].HttpTransmitter.HttpTxPosts = 4;
  base.UdpProxy.Tenants["t1"].HttpTransmitter.HttpTxPosts = 6;
  base.UdpProxy.Tenants["t1"].ExportersStats["e1"] = {"t1", "before", {5, 1}};
  // t0 exists only in the baseline. The result follows the entries of the current side, so t0 must
  // not appear in it.
  base.UdpProxy.Tenants["t0"].HttpTransmitter.HttpTxPosts = 1;
  cur.UdpProxy.TrafficMirroring.Ipv6.PacketsSent = 3;
  base.UdpProxy.TrafficMirroring.Ipv6.PacketsSent = 1;
  cur.HttpProxy.PostsReceived = 6;
  base.HttpProxy.PostsReceived = 2;
  // The first number is PostsReceived and the fourth HttpProxyRespStatus2xx; both go from 1 to 5,
  // so the checks expect 4 for each.
  cur.HttpProxy.Tenants["h"].Devices["d"] = {"h", "now", {5, 0, 0, 5, 0, 0, 0}};
  base.HttpProxy.Tenants["h"].Devices["d"] = {"h", "before", {1, 0, 0, 1, 0, 0, 0}};

  // The subtraction works on a copy, and the check after it proves that the nested maps were
  // copied too: e1 in the source must still read 8.
  ProxyStats d = cur.GetCopy();
  d.Sub(base);
  EXPECT_EQ(cur.UdpProxy.Tenants["t1"].ExportersStats["e1"].Counters.UdpRxPkts, 8u)
      << "copy is deep";
  EXPECT_EQ(d.Control.StatsPosts, 1u);
  EXPECT_EQ(d.UdpProxy.Proxy.udpRxPkts, UINT64_MAX - 1);
  EXPECT_EQ(d.UdpProxy.Interface.RxPkts, 5u);
  // Texts are not subtracted; the result carries the current one, "now", and not the baseline's.
  EXPECT_EQ(d.UdpProxy.Interface.ErrRxReadLast.Load().value_or(""), "now");
  EXPECT_EQ(d.UdpProxy.Tenants["t1"].HttpTransmitter.HttpTxPosts, 4u);
  const auto& e1 = d.UdpProxy.Tenants["t1"].ExportersStats["e1"];
  EXPECT_EQ(e1.Counters, (ExporterUdpReceiverCounters{3, 1}));
  EXPECT_EQ(e1.LastReceiveTime, "now");
  EXPECT_EQ(d.UdpProxy.Tenants["t1"].ExportersStats["e2"].Counters,
            (ExporterUdpReceiverCounters{3, 1}));
  EXPECT_EQ(d.UdpProxy.Tenants["t2"].HttpTransmitter.HttpTxPosts, 4u);
  EXPECT_EQ(d.UdpProxy.Tenants.count("t0"), 0u);
  EXPECT_EQ(d.UdpProxy.TrafficMirroring.Ipv6.PacketsSent, 2u);
  EXPECT_EQ(d.HttpProxy.PostsReceived, 4u);
  EXPECT_EQ(d.HttpProxy.Tenants["h"].Devices["d"].Counters.PostsReceived, 4u);
  EXPECT_EQ(d.HttpProxy.Tenants["h"].Devices["d"].Counters.HttpProxyRespStatus2xx, 4u);
  EXPECT_EQ(d.HttpProxy.Tenants["h"].Devices["d"].LastPostTime, "now");
}

// ---- The polling thread against the fake control plane ----------------------------------------

TEST_F(ProxyControlTest, FetchHeadersAndJwtLifecycle) {
  // A token received in one answer shows up first in the post that follows it and then in the next
  // GET. J1 comes with answers 0 and 1, so it is in GETs 1 and 2. Answer 2 has no jwt, so GET 3
  // goes without the header, and so does post 2, which follows that answer.
  cp.SetConfigAnswers(
      {{200, R"({"jwt":"J1"})"}, {200, R"({"jwt":"J1"})"}, {200, "{}"}, {200, "{}"}});
  StartPc(Cfg());
  // Both counts are awaited because a post follows its GET; waiting for the GETs alone could stop
  // the client before the last post.
  ASSERT_TRUE(WaitUntil([&] { return cp.Count(kConfigPath) >= 4 && cp.Count(kStatsPath) >= 4; }));
  // Destroying the client joins its thread, so no request of its own is started after this point
  // and the recorded list can be indexed.
  pc.reset();
  auto gets = cp.Requests(kConfigPath);
  auto posts = cp.Requests(kStatsPath);
  for (const auto& g : gets) {
    EXPECT_EQ(g.method, "GET");
    EXPECT_EQ(g.Exact("X_agent_id"), std::vector<std::string>{"7"});
    EXPECT_EQ(g.Exact("X_agent_token"), std::vector<std::string>{"tok"});
    EXPECT_TRUE(g.body.empty());
  }
  EXPECT_FALSE(gets[0].Has("Authorization")) << "no jwt before the first answer";
  EXPECT_EQ(gets[1].Exact("Authorization"), std::vector<std::string>{"Bearer J1"});
  EXPECT_EQ(gets[2].Exact("Authorization"), std::vector<std::string>{"Bearer J1"});
  EXPECT_FALSE(gets[3].Has("Authorization")) << "an answer without jwt removes the header";
  EXPECT_EQ(posts[0].method, "POST");
  EXPECT_EQ(posts[0].Exact("Authorization"), std::vector<std::string>{"Bearer J1"});
  EXPECT_EQ(posts[0].Exact("Content-Type"), std::vector<std::string>{"application/json"});
  EXPECT_EQ(posts[0].Exact("X_agent_id"), std::vector<std::string>{"7"});
  EXPECT_EQ(posts[0].Exact("X_agent_token"), std::vector<std::string>{"tok"});
  EXPECT_FALSE(posts[2].Has("Authorization"));
}

// An agent file that sets only the id: the rest comes from the fallback, the empty token is sent.
TEST_F(ProxyControlTest, AgentIdFromFileAndEmptyTokenSent) {
  TempFile f(R"({"agent_id": 42})");
  ProxyControlConfig c = Cfg();
  c.DefaultConfig.AgentToken = "";
  c.AgentConfigFileName = f.path();
  StartPc(c);
  ASSERT_TRUE(WaitUntil([&] { return cp.Count(kConfigPath) >= 1; }));
  pc.reset();
  auto g = cp.Requests(kConfigPath).at(0);
  EXPECT_EQ(g.Exact("X_agent_id"), std::vector<std::string>{"42"});
  // One header with an empty value is expected. An empty list would mean that the header had not
  // been sent at all.
  EXPECT_EQ(g.Exact("X_agent_token"), std::vector<std::string>{""});
}

TEST_F(ProxyControlTest, ResponseAppliedInOrderAndAbsentSectionsDisable) {
  // The second entry is no CIDR text. It must be logged and must not keep the rest of the answer
  // from being applied, as the parse error checked at the end and the enabled proxies show.
  const std::string filter =
      R"({"enable_whitelist":true,"ip_list":[{"ip":"10.0.0.0/8","name":"ex","tenant":"t1"},{"ip":"bad"}]})";
  cp.SetConfigAnswers(
      {{200,
        R"({"traffic_filter":)" + filter +
            R"(,"udp_proxy":{"enabled":true,"traffic_mirroring":{"ipv6":{"enabled":true,"dest_ip":"::1","dest_port":7}}},
             "http_proxy":{"enabled":true},"tenants":{"t1":{"jwt":"a"},"t2":{"jwt":"b"}}})"},
       {200, "null"}});
  StartPc(Cfg());
  // The recorded updates belong to the main loop, so the size is read there in each round of the
  // wait. The HTTP proxy is the last one told in an apply task, so two of its updates mean two
  // complete applications.
  bool done = WaitUntil([&] {
    size_t n = 0;
    OnLoop([&] { n = http.updates.size(); });
    return n >= 2;
  });
  ASSERT_TRUE(done);
  pc.reset();
  IpsFilterList want;
  // The expected filter is decoded from the same text that the server sent, so its hash can be
  // compared with the one the UDP recorder noted.
  ASSERT_TRUE(emu::JsonDecodeOver(std::string_view(filter), want).ok());
  OnLoop([&] {
    ASSERT_GE(trace.size(), 4u);
    EXPECT_EQ(trace[0], "udp filter=" + CalcualteMD5(want))
        << "filter replaced before the UDP proxy";
    EXPECT_EQ(trace[1], "http");
    // The second answer has no filter section. The filter is still replaced, by the default list,
    // instead of being left as the first answer set it.
    EXPECT_EQ(trace[2], "udp filter=" + CalcualteMD5(IpsFilterList{}));
    EXPECT_EQ(trace[3], "http");
    const auto& [t0, u0] = udp.updates[0];
    EXPECT_TRUE(u0.Enabled);
    EXPECT_TRUE(u0.TrafficMirroring.Ipv6.Enabled);
    EXPECT_EQ(u0.TrafficMirroring.Ipv6.DestIp, "::1");
    EXPECT_EQ(u0.TrafficMirroring.Ipv6.DestPort, 7);
    ASSERT_TRUE(t0);
    EXPECT_EQ(*t0, (TenantsInfoMap{{"t1", {"a"}}, {"t2", {"b"}}}));
    // The pointers are compared, not the contents: equal maps in two copies would not pass.
    EXPECT_EQ(http.updates[0].first.get(), t0.get()) << "both proxies share one tenants map";
    EXPECT_TRUE(http.updates[0].second.Enabled);
    // "null": allow-list mode, no entries, both proxies off, no tenants.
    EXPECT_FALSE(udp.updates[1].second.Enabled);
    EXPECT_FALSE(udp.updates[1].second.TrafficMirroring.Ipv6.Enabled);
    EXPECT_TRUE(udp.updates[1].first->empty());
    EXPECT_FALSE(http.updates[1].second.Enabled);
    EXPECT_TRUE(mgr.Filter().EnableWhitelist());
    EXPECT_EQ(mgr.Filter().Entries(), 0u);
    EXPECT_GE(mgr.Counters().filterUpdates, 2u);
  });
  EXPECT_GE(sink.MsgsWithPrefix("Error parsing ip in allow list, err: ").size(), 1u);
}

TEST_F(ProxyControlTest, FailedFetchesAreCountedAndSuppressThePost) {
  // Each of the first four answers fails in its own way: 404 and 201 are statuses other than 200,
  // "not json" can't be decoded, and the third has no body at all. The first two count as failed
  // requests and the next two as failed parses.
  cp.SetConfigAnswers({{404, "nope"}, {200, "not json"}, {200, ""}, {201, "{}"}, {200, "{}"}});
  StartPc(Cfg());
  ASSERT_TRUE(WaitUntil([&] { return cp.Count(kStatsPath) >= 1; }));
  pc.reset();
  auto reqs = cp.Requests();
  ASSERT_GE(reqs.size(), 6u);
  for (int i = 0; i < 5; i++) EXPECT_EQ(reqs[i].path, kConfigPath) << i;
  // Five GETs come first and the post is sixth. Requests() without a path keeps the order of
  // arrival across both paths, which is what this check needs.
  EXPECT_EQ(reqs[5].path, kStatsPath) << "no post before the first successful fetch";
  auto doc = nlohmann::json::parse(reqs[5].body);
  // No post was accepted before, so the differences equal the absolute counters. stats_posts is
  // already 1 because a post is counted before its snapshot is taken.
  EXPECT_EQ(
      doc["stats"]["control"].dump(),
      R"({"request_failed":2,"response_parse_failed":2,"stats_posts":1,"stats_posts_failed":0})");
  EXPECT_EQ(sink.With("HTTP request invalid status 404 Not Found").size(), 1u);
  EXPECT_EQ(sink.With("HTTP request invalid status 201 Created").size(), 1u);
  EXPECT_EQ(sink.MsgsWithPrefix("Error decoding JSON response: ").size(), 2u);
  EXPECT_EQ(sink.With("Error decoding JSON response: EOF").size(), 1u);
  OnLoop([&] { EXPECT_EQ(udp.updates.size(), 1u) << "only the good answer was applied"; });
}

// An answer past the size limit, with or without a declared length, fails the poll like a
// transport error: counted, logged, no post, and the configuration applied before stays.
TEST_F(ProxyControlTest, AnswerOverTheSizeLimitFailsThePollAndKeepsTheConfiguration) {
  // About 5 KB against the limit of 4096 set below. The body is valid JSON with a tenant t9, so if
  // the limit failed, the tenant would turn up in the recorded updates.
  const std::string big = R"({"tenants":{"t9":{"jwt":")" + std::string(5000, 'x') + R"("}}})";
  // The large body is sent twice, once with its length declared and once in pieces, so the limit
  // is tested both where it could be seen in the header and where it can only be noticed while
  // reading.
  cp.SetConfigAnswers({{200, R"({"udp_proxy":{"enabled":true},"tenants":{"t1":{"jwt":"a"}}})"},
                       {200, big},
                       {200, big, true},
                       {200, "{}"}});
  ProxyControlConfig c = Cfg();
  c.MaxAnswerBytes = 4096;
  StartPc(c);
  ASSERT_TRUE(WaitUntil([&] { return cp.Count(kConfigPath) >= 4 && cp.Count(kStatsPath) >= 2; }));
  pc.reset();
  // A successful fetch is followed by at most one post and the two refused ones by none, so the
  // posts stay at least two behind the GETs. The exact count may be lower when the stop cuts off
  // the last post.
  EXPECT_LE(cp.Count(kStatsPath), cp.Count(kConfigPath) - 2) << "no post after a refused answer";
  auto msgs = sink.MsgsWithPrefix("Failed sending HTTP request: Get \"");
  ASSERT_EQ(msgs.size(), 2u);
  for (const auto& m : msgs)
    EXPECT_NE(m.find("answer larger than 4096 bytes"), std::string::npos) << m;
  EXPECT_EQ(SumOfControl(cp.Requests(kStatsPath), "request_failed"), 2u);
  OnLoop([&] {
    // The refused answers leave no trace here: update 0 comes from the first answer and update 1
    // from the fourth, whose tenant map is empty.
    ASSERT_GE(udp.updates.size(), 2u);
    EXPECT_EQ(*udp.updates[0].first, (TenantsInfoMap{{"t1", {"a"}}}));
    EXPECT_TRUE(udp.updates[1].first->empty()) << "the next applied answer is the last one";
  });
}

// A jwt that would break every later request is refused with its answer; the token in use stays,
// and the next good answer applies.
TEST_F(ProxyControlTest, JwtWithLineBreakIsRefusedAndTheNextGoodAnswerApplies) {
  // These are raw strings, so the backslash sequences reach the client as JSON escapes and become
  // real CR, LF and NUL characters only when the answer is decoded.
  cp.SetConfigAnswers({{200, R"({"jwt":"J1"})"},
                       {200, R"({"jwt":"bad\r\nX-Injected: 1","udp_proxy":{"enabled":true}})"},
                       {200, R"({"jwt":"nul\u0000"})"},
                       {200, R"({"jwt":"J2","udp_proxy":{"enabled":true}})"},
                       {200, R"({"jwt":"J2"})"}});
  StartPc(Cfg());
  ASSERT_TRUE(WaitUntil([&] { return cp.Count(kConfigPath) >= 5 && cp.Count(kStatsPath) >= 2; }));
  pc.reset();
  auto gets = cp.Requests(kConfigPath);
  EXPECT_EQ(gets[1].Exact("Authorization"), std::vector<std::string>{"Bearer J1"});
  EXPECT_EQ(gets[2].Exact("Authorization"), std::vector<std::string>{"Bearer J1"})
      << "the refused token was not stored";
  // Answers 1 and 2 were refused, so GETs 2 and 3 still carry J1. J2 arrives with answer 3 and is
  // first used by GET 4.
  EXPECT_EQ(gets[3].Exact("Authorization"), std::vector<std::string>{"Bearer J1"});
  EXPECT_EQ(gets[4].Exact("Authorization"), std::vector<std::string>{"Bearer J2"});
  // Had the line break been sent, the text behind it would have reached the server as a header of
  // its own.
  for (const auto& g : gets) EXPECT_FALSE(g.Has("X-Injected"));
  EXPECT_EQ(sink.With("Error decoding JSON response: jwt holds CR, LF or NUL").size(), 2u);
  OnLoop([&] {
    ASSERT_GE(udp.updates.size(), 2u);
    EXPECT_FALSE(udp.updates[0].second.Enabled);
    EXPECT_TRUE(udp.updates[1].second.Enabled) << "the good answer after the refused ones applied";
  });
  EXPECT_EQ(SumOfControl(cp.Requests(kStatsPath), "response_parse_failed"), 2u);
}

// A jwt too long to be sent (libcurl would fail every later request on its head limit) is refused
// with its answer; the polls go on with the token in use and the next good answer applies.
TEST_F(ProxyControlTest, OverlongJwtIsRefusedAndThePollsGoOn) {
  // 1 << 20 is 1048576 characters, the number the log line below must name next to the limit of
  // 8192.
  const std::string longJwt(1 << 20, 'j');
  cp.SetConfigAnswers({{200, R"({"jwt":"J1"})"},
                       {200, R"({"jwt":")" + longJwt + R"("})"},
                       {200, R"({"jwt":"J2"})"},
                       {200, R"({"jwt":"J2"})"}});
  StartPc(Cfg());
  ASSERT_TRUE(WaitUntil([&] { return cp.Count(kConfigPath) >= 4; }));
  pc.reset();
  auto gets = cp.Requests(kConfigPath);
  // GET 2 follows the refused answer, so J1 here shows both that the token was kept and that the
  // polling went on.
  EXPECT_EQ(gets[2].Exact("Authorization"), std::vector<std::string>{"Bearer J1"});
  EXPECT_EQ(gets[3].Exact("Authorization"), std::vector<std::string>{"Bearer J2"});
  EXPECT_EQ(
      sink.With("Error decoding JSON response: jwt refused: it is longer than 8192 bytes (1048576)")
          .size(),
      1u);
}

TEST(ProxyControlTokens, TenantTokensWithBreaksAreRefused) {
  // The length is given explicitly because a string built from the plain literal would end at the
  // NUL and lose the case under test.
  const std::string nul("n\0l", 3);
  // Only b has a former token. That is why b survives with good-b below, while c, d and g, refused
  // as well, drop out of the map.
  TenantsInfoMap previous{{"b", {"good-b"}}};
  // The limit itself is still allowed: f has 8192 bytes and passes, and g, one byte longer, is
  // refused. An empty token, as e has, passes too.
  const std::string longest(kMaxTokenBytes, 'k');
  TenantsInfoMap t{{"a", {"ok"}}, {"b", {"x\ny"}},  {"c", {"x\rz"}},       {"d", {nul}},
                   {"e", {""}},   {"f", {longest}}, {"g", {longest + "k"}}};
  std::vector<std::string> reasons;
  auto refused = RefuseUnsafeTenantTokens(t, &previous, &reasons);
  EXPECT_EQ(refused, (std::vector<std::string>{"b", "c", "d", "g"}));
  EXPECT_EQ(reasons.back(), "it is longer than 8192 bytes (8193)");
  EXPECT_EQ(t, (TenantsInfoMap{{"a", {"ok"}}, {"b", {"good-b"}}, {"e", {""}}, {"f", {longest}}}))
      << "a refused tenant keeps its former token, or is left out";
  TenantsInfoMap fresh{{"b", {"x\ny"}}};
  // Without a former map there is nothing to fall back to, so the tenant is removed. The reasons
  // are optional and are left out here.
  EXPECT_EQ(RefuseUnsafeTenantTokens(fresh, nullptr).size(), 1u);
  EXPECT_TRUE(fresh.empty());
}

TEST_F(ProxyControlTest, TenantTokenWithLineBreakIsRefusedForThatTenantOnly) {
  // In the second answer a has a good new token, b a broken replacement and c a broken first
  // token. The rest of the answer still applies: a moves to A2, b stays at B1 from the first
  // answer, and c, with nothing to fall back to, is left out.
  cp.SetConfigAnswers(
      {{200, R"({"tenants":{"a":{"jwt":"A1"},"b":{"jwt":"B1"}}})"},
       {200, R"({"tenants":{"a":{"jwt":"A2"},"b":{"jwt":"B\nX: y"},"c":{"jwt":"\r"}}})"}});
  StartPc(Cfg());
  bool done = WaitUntil([&] {
    size_t n = 0;
    OnLoop([&] { n = udp.updates.size(); });
    return n >= 2;
  });
  ASSERT_TRUE(done);
  pc.reset();
  OnLoop([&] { EXPECT_EQ(*udp.updates[1].first, (TenantsInfoMap{{"a", {"A2"}}, {"b", {"B1"}}})); });
  EXPECT_EQ(sink.With("Tenant token refused: it holds CR, LF or NUL").size(), 2u);
}

// Decoding is linear in the answer: a quarter of a million tenants decode while the ordered
// object's own insertion (a search per key) would take hours. Also: the tenant limit, duplicate
// keys, depth, trailing bytes.
TEST(ProxyControlDecode, ManyTenantsDecodeAndLimitsHold) {
  constexpr int kTenants = 250000;
  std::string body = R"({"jwt":"j","tenants":{)";
  // Doubled braces are literal ones in a format string, so a round adds text such as
  // ,"t1":{"jwt":"k1"}; the first round leaves out the comma.
  for (int i = 0; i < kTenants; i++)
    body += fmt::format(R"({}"t{}":{{"jwt":"k{}"}})", i ? "," : "", i, i);
  body += "}}";
  std::atomic<bool> done{false};
  emu::Result<ControlPlaneResponseJSON> r = emu::Error("not run");
  // Decoding runs on its own thread so that a decoder that is far too slow fails the wait after 60
  // seconds and can then be stopped through its token. The thread object is declared after the
  // body, the flag and the result it uses, so it is joined before they are destroyed.
  std::jthread th([&](std::stop_token st) {
    ControlPlaneAnswerLimits lim;
    lim.MaxTenants = kTenants;
    r = DecodeControlPlaneResponse(body, lim, st);
    done = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return done.load(); }, 60s)) << "decoding did not end";
  th.request_stop();
  // r is a plain object written by the other thread; reading it is valid only after this join.
  th.join();
  ASSERT_TRUE(r.ok()) << r.error().What();
  EXPECT_EQ(r->TenantsInfo.size(), static_cast<size_t>(kTenants));
  EXPECT_EQ(r->TenantsInfo.at("t4711").JwtToken, "k4711");

  ControlPlaneAnswerLimits lim;
  // The same body passed with a limit of exactly 250000 tenants, so one less pins down the
  // boundary: the limit is the largest number accepted.
  lim.MaxTenants = kTenants - 1;
  auto refused = DecodeControlPlaneResponse(body, lim);
  ASSERT_FALSE(refused.ok());
  EXPECT_EQ(refused.error().What(), fmt::format("json: more than {} tenants", kTenants - 1));

  // A stop request ends decoding early.
  std::stop_source stopped;
  // The stop is requested before decoding begins, so the result doesn't depend on timing.
  stopped.request_stop();
  auto stop = DecodeControlPlaneResponse(body, {}, stopped.get_token());
  ASSERT_FALSE(stop.ok());
  EXPECT_EQ(stop.error().What(), "json: decoding stopped");

  // Duplicate keys: the last value wins, in any letter case of the record's keys too.
  auto dup = DecodeControlPlaneResponse(
      R"({"jwt":"a","tenants":{"t":{"jwt":"1"},"u":{},"t":{"jwt":"2"}},"jwt":"b"} trailing)");
  ASSERT_TRUE(dup.ok()) << dup.error().What();
  EXPECT_EQ(dup->JwtToken, "b");
  // The second t replaces the first, and u, an empty object, remains as a tenant with an empty
  // token. The text behind the closing brace is ignored here too.
  EXPECT_EQ(dup->TenantsInfo, (TenantsInfoMap{{"t", {"2"}}, {"u", {""}}}));

  std::string deep = R"({"udp_proxy":)";
  // The 600 brackets are never closed. The error must be the one about depth, which shows that the
  // limit takes effect before the end of the text is reached and reported.
  for (int i = 0; i < 600; i++) deep += "[";
  auto tooDeep = DecodeControlPlaneResponse(deep);
  ASSERT_FALSE(tooDeep.ok());
  EXPECT_EQ(tooDeep.error().What(), "json: control-plane answer nested deeper than 512 levels");
}

TEST_F(ProxyControlTest, UnreachableControlPlaneCountsRequestFailed) {
  ProxyControlConfig c = Cfg();
  {
    // Starting and stopping a server yields a port number that was free a moment ago, so
    // connecting to it should be refused at once instead of running into a timeout.
    emu::HttpServer gone;  // a port that nobody listens on any more
    ASSERT_TRUE(gone.Start("127.0.0.1", 0).ok());
    c.DefaultConfig.ControlPlane.Port = gone.Port();
    gone.Stop(1s);
  }
  StartPc(c);
  // The counters are atomics, so they can be read from the test thread while the client is
  // polling. The second failure shows that a failed poll doesn't end the thread.
  ASSERT_TRUE(WaitUntil([&] { return pc->GetCounters().RequestFailed >= 2; }));
  pc.reset();
  const std::string url =
      "http://127.0.0.1:" + std::to_string(c.DefaultConfig.ControlPlane.Port) + kConfigPath;
  auto msgs = sink.MsgsWithPrefix("Failed sending HTTP request: Get \"" + url + "\": ");
  EXPECT_GE(msgs.size(), 2u);
  EXPECT_EQ(cp.Count(kStatsPath), 0u);
}

// The statistics document byte for byte, then differences since the last accepted post; a refused
// post leaves the baseline, so the next accepted one covers both periods.
TEST_F(ProxyControlTest, StatsDocumentAndDifferencesSinceLastAcceptedPost) {
  // Builds the absolute counters of snapshot n. Packets grow by 10 and posts by 1 per step, so a
  // difference tells which two phases were subtracted: 70 packets can only be phase 9 minus phase
  // 2.
  auto phase = [](uint64_t n) {
    UdpProxyStats s;
    s.Proxy.udpRxPkts = 10 * n;
    s.Proxy.httpTxPosts = n;
    s.Interface.RxPkts = 10 * n;
    s.Interface.ErrRxReadLast.Store("err<" + std::to_string(n) + ">");
    TenantStats& t = s.Tenants["t1"];
    t.HttpTransmitter.HttpTxPosts = n;
    t.HttpTransmitter.HttpTxStatus2xx = n;
    t.ExportersStats["e1"] = {"t1", "T" + std::to_string(n), {10 * n, n}};
    s.TrafficMirroring.Global.PacketsReceived = 10 * n;
    return s;
  };
  // One poll takes one snapshot, so the four phases line up with the four posts. The steps between
  // them are uneven, which gives each pair of phases its own difference.
  udp.script = {phase(1), phase(2), phase(5), phase(9)};
  udp.script[1].Tenants["t2"].ExportersStats["e9"] = {"t2", "X", {4, 1}};  // new: absolute
  udp.script[3].Tenants.erase("t1");                                       // gone: not reported
  udp.script[3].Tenants["t3"] = {};
  // t2 comes back with the values it had in phase 2, the baseline of the fourth post, so it must
  // be reported with zeros and not left out.
  udp.script[3].Tenants["t2"].ExportersStats["e9"] = {"t2", "X", {4, 1}};
  HttpProxyStatsJson h;
  h.PostsReceived = 2;
  h.Tenants["ht"].Devices["d1"] = {"ht", "P", {2, 0, 0, 2, 0, 0, 0}};
  HttpProxyStatsJson h2 = h;
  h2.PostsReceived = 7;
  h2.Tenants["ht"].Devices["d1"].Counters.PostsReceived = 7;
  http.script = {h, h2};
  // The third post is refused. Phase 5 therefore never becomes the baseline, and the fourth post
  // is compared with phase 2.
  cp.SetStatsAnswers({{200, ""}, {200, ""}, {500, ""}, {200, ""}});
  StartPc(Cfg());
  ASSERT_TRUE(WaitUntil([&] { return cp.Count(kStatsPath) >= 4; }));
  pc.reset();
  auto posts = cp.Requests(kStatsPath);

  const std::string first =
      R"({"stats":{"control":{"request_failed":0,"response_parse_failed":0,"stats_posts":1,"stats_posts_failed":0},)"
      R"("udp_proxy":{"proxy":{"pkts_batch_allocs":0,"pkts_batch_gets":0,"pkts_batch_puts":0,"udp_rx_chan_full":0,)"
      R"("udp_rx_chan_peak":0,"udp_rx_pkts":10,"udp_rx_pkts_blocked":0,"http_tx_posts":1,"http_tx_posts_failed":0,)"
      R"("http_status_failed":0,"http_tx_status_2xx":0,"http_tx_status_3xx":0,"http_tx_status_4xx":0,)"
      R"("http_tx_status_5xx":0,"rpc_start":0,"rpc_stop":0,"rpc_get_config":0,"rpc_set_config":0,)"
      R"("rpc_set_traffic_cfg":0,"agent_token_missing":0},)"
      R"("interface":{"req_ipv4":0,"req_ipv6":0,"rx_batch":0,"rx_bytes":0,"rx_pkts":10,"rx_pps":0,)"
      R"("err_bad_exporter_ip":0,"err_rx_drop":0,"err_rx_parse":0,"err_rx_ip_blocked":0,"err_rx_read":0,)"
      R"("err_rx_read_last":"err\u003c1\u003e"},)"
      R"("tenants":{"t1":{"http_transmitter":{"tx_posts":1,"tx_posts_failed":0,"status_failed":0,"status_2xx":1,)"
      R"("status_3xx":0,"status_4xx":0,"status_5xx":0},"devices":{"e1":{"tenant":"t1","last_receive_time":"T1",)"
      R"("counters":{"udp_pkts_received":10,"pkts_batch_sent":1}}}}},)"
      R"("traffic_mirroring":{"global":{"started":0,"stopped":0,"packets_received":10,"packets_sent":0},)"
      R"("ipv4":{"started":0,"stopped":0,"config_updates":0,"config_errors":0,"packets_received":0,)"
      R"("packets_dropped":0,"packets_sent":0,"packet_build_errors":0},)"
      R"("ipv6":{"started":0,"stopped":0,"config_updates":0,"config_errors":0,"packets_received":0,)"
      R"("packets_dropped":0,"packets_sent":0,"packet_build_errors":0}}},)"
      R"("http_proxy":{"posts_received":2,"posts_blocked":0,"url_formatting_err":0,"service_unavailable_err":0,)"
      R"("proxy_resp_status_2xx":0,"proxy_resp_status_3xx":0,"proxy_resp_status_4xx":0,"proxy_resp_status_5xx":0,)"
      R"("tenants":{"ht":{"devices":{"d1":{"tenant":"ht","last_post_time":"P","counters":{"posts_received":2,)"
      R"("url_format_error":0,"service_unavailable_error":0,"proxy_resp_status_2xx":2,"proxy_resp_status_3xx":0,)"
      R"("proxy_resp_status_4xx":0,"proxy_resp_status_5xx":0}}}}}}},)"
      R"("exporters":{"exporters":{}}})";
  EXPECT_EQ(posts[0].body, first);

  // Second post (accepted baseline: phase 1): differences, the new tenant absolute.
  auto d2 = nlohmann::json::parse(posts[1].body)["stats"];
  // The counter stands at 2 in this snapshot and was 1 in the accepted one, so the difference is 1
  // again.
  EXPECT_EQ(d2["control"]["stats_posts"], 1);
  EXPECT_EQ(d2["udp_proxy"]["proxy"]["udp_rx_pkts"], 10);
  EXPECT_EQ(d2["udp_proxy"]["interface"]["rx_pkts"], 10);
  // The last read error is a text and is sent as it stands in the current snapshot, without any
  // comparison with the one before.
  EXPECT_EQ(d2["udp_proxy"]["interface"]["err_rx_read_last"], "err<2>");
  EXPECT_EQ(d2["udp_proxy"]["tenants"]["t1"]["http_transmitter"]["tx_posts"], 1);
  EXPECT_EQ(d2["udp_proxy"]["tenants"]["t1"]["devices"]["e1"]["counters"]["udp_pkts_received"], 10);
  EXPECT_EQ(d2["udp_proxy"]["tenants"]["t1"]["devices"]["e1"]["last_receive_time"], "T2");
  EXPECT_EQ(d2["udp_proxy"]["tenants"]["t2"]["devices"]["e9"]["counters"]["udp_pkts_received"], 4);
  EXPECT_EQ(d2["udp_proxy"]["traffic_mirroring"]["global"]["packets_received"], 10);
  // The HTTP script goes from 2 to 7 posts.
  EXPECT_EQ(d2["http_proxy"]["posts_received"], 5);
  EXPECT_EQ(d2["http_proxy"]["tenants"]["ht"]["devices"]["d1"]["counters"]["posts_received"], 5);

  // Third post refused (500); the fourth reports phase 9 minus phase 2, over both periods.
  auto d4 = nlohmann::json::parse(posts[3].body)["stats"];
  // The live counter is 4 and the baseline from the second post holds 2, so the refused third post
  // is included. Its failure appears as the 1 below.
  EXPECT_EQ(d4["control"]["stats_posts"], 2);
  EXPECT_EQ(d4["control"]["stats_posts_failed"], 1);
  // Phase 9 has 90 packets and phase 2 has 20; the difference for the posts below is 9 - 2 = 7 in
  // the same way.
  EXPECT_EQ(d4["udp_proxy"]["proxy"]["udp_rx_pkts"], 70);
  EXPECT_EQ(d4["udp_proxy"]["proxy"]["http_tx_posts"], 7);
  // dump() of a parsed document sorts the keys, so the order differs from the text of the first
  // post. t1 is missing because the fourth snapshot no longer has it, and t3 is listed although
  // its counters are zero.
  EXPECT_EQ(
      d4["udp_proxy"]["tenants"].dump(),
      R"({"t2":{"devices":{"e9":{"counters":{"pkts_batch_sent":0,"udp_pkts_received":0},"last_receive_time":"X","tenant":"t2"}},"http_transmitter":{"status_2xx":0,"status_3xx":0,"status_4xx":0,"status_5xx":0,"status_failed":0,"tx_posts":0,"tx_posts_failed":0}},"t3":{"devices":{},"http_transmitter":{"status_2xx":0,"status_3xx":0,"status_4xx":0,"status_5xx":0,"status_failed":0,"tx_posts":0,"tx_posts_failed":0}}})");
  // The HTTP script ended at its second entry, so the value is still 7 and the difference is 0.
  EXPECT_EQ(d4["http_proxy"]["posts_received"], 0);
  EXPECT_EQ(sink.With("HTTP stats POST failed with status 500 Internal Server Error").size(), 1u);
}

// The default control plane "://:0" cannot even make a request: a warning per poll, nothing
// counted, nothing posted; the clock still advances and statistics are served to other threads.
TEST_F(ProxyControlTest, DefaultUrlDoesNothingAndCountsNothing) {
  // Starts from an untouched configuration and not from Cfg(), because the default URL is what is
  // being tested.
  ProxyControlConfig c;
  c.AgentConfigFileName = "";
  c.PollPeriodSec = 1;
  udp.script = {UdpProxyStats{}};
  udp.script[0].Proxy.udpRxPkts = 3;
  // Set back to 0 so that the later check can tell a refreshed clock from one left over from an
  // earlier test.
  currentUnixTime.store(0);
  StartPc(c);
  const std::string msg =
      "Failed creating HTTP request: parse \"://:0/public/vexa-agent/control/config\": missing "
      "protocol scheme";
  // Three warnings show that the thread goes on polling after a URL error instead of giving up.
  ASSERT_TRUE(WaitUntil([&] { return sink.With(msg).size() >= 3; }));
  // One second of tolerance covers a change of the second between the stored time and the
  // comparison.
  ASSERT_TRUE(WaitUntil([&] { return currentUnixTime.load() >= std::time(nullptr) - 1; }));
  ProxyStats s = pc->GetProxyStats();
  EXPECT_EQ(s.UdpProxy.Proxy.udpRxPkts, 3u);
  // The URL check returns before a request is made and before a counter is touched, and with no
  // valid configuration no post is attempted either.
  EXPECT_EQ(s.Control, ControlCounters{});
  pc.reset();
  EXPECT_EQ(cp.Requests().size(), 0u);
  OnLoop([&] { EXPECT_TRUE(udp.updates.empty()); });
}

// A disabled control plane is never polled, but its thread keeps the clock running: exporters'
// times are real, not the epoch.
TEST_F(ProxyControlTest, DisabledPollsNothingButKeepsTheClockRunning) {
  ProxyControlConfig c = Cfg();
  c.Enabled = false;
  currentUnixTime.store(0);
  StartPc(c);
  // Start stores the time on the calling thread, so the check needs no wait.
  EXPECT_GE(currentUnixTime.load(), std::time(nullptr) - 1) << "the clock is set at start";
  // Cleared a second time to show that the polling thread refreshes the clock too, and not Start
  // alone.
  currentUnixTime.store(0);
  ASSERT_TRUE(WaitUntil([&] { return currentUnixTime.load() >= std::time(nullptr) - 1; }));
  std::this_thread::sleep_for(200ms);  // ten wake-ups at the test's 20 ms
  pc.reset();
  EXPECT_EQ(cp.Requests().size(), 0u);
}

// "poll_period_sec" 0 gives no poll schedule: refused when enabled, harmless when disabled.
TEST_F(ProxyControlTest, ZeroPollPeriodIsRefusedOnlyWhenEnabled) {
  ProxyControlConfig c = Cfg();
  c.PollPeriodSec = 0;
  // Both objects get the same configuration apart from Enabled. Neither is started, since the
  // check belongs to Init.
  ProxyControl enabled(ctx.get(), &udp, &http, &mgr);
  emu::Error e = enabled.Init(c);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "poll_period_sec must be at least 1 when the control plane is enabled");
  c.Enabled = false;
  ProxyControl disabled(ctx.get(), &udp, &http, &mgr);
  EXPECT_TRUE(disabled.Init(c).ok());
}

TEST_F(ProxyControlTest, GetExportersListFromAnotherThread) {
  // A 404 keeps the client from applying anything; a good answer would replace the filter
  // installed below and lose the address it has seen.
  cp.SetConfigAnswers({{404, ""}});  // nothing applied: the filter below stays
  StartPc(Cfg());
  OnLoop([&] {
    IpsFilterList l;
    // With the allow list off, an address without an entry is still recorded by the filter, so no
    // CIDR entry is needed.
    l.EnableWhiteList = false;
    mgr.SetTrafficFilter(ToTrafficFilter(l, &log));
    uint8_t a[4] = {192, 0, 2, 1};
    (void)mgr.ProcessIp(a, TrafficTypeUdp);
  });
  // Called from the test thread on purpose. The call waits for a task on the main loop, so made
  // inside OnLoop it would wait for itself.
  ExportersList l = pc->GetExportersList();
  ASSERT_EQ(l.Exporters.count("192.0.2.1"), 1u);
  EXPECT_TRUE(l.Exporters["192.0.2.1"].RecordsType.Udp);
}

// Destroying the client stops a poll stuck on a control plane that does not answer.
TEST_F(ProxyControlTest, DestroyAbortsARequestInProgress) {
  std::atomic<bool> entered{false};
  emu::HttpServer slow;
  slow.SetDefault([&](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
    // Tells the test that the request has arrived, so the destruction really begins in the middle
    // of a request and not before it.
    entered = true;
    auto st = r.StopToken();
    std::mutex m;
    std::condition_variable_any cv;
    std::unique_lock<std::mutex> lk(m);
    // Holds the answer back for up to 60 seconds, longer than the test waits, so the client can't
    // get away through a normal answer. The stop token lets the handler end earlier.
    cv.wait_for(lk, st, 60s, [] { return false; });
    (void)w.Respond(200, "{}");
  });
  ASSERT_TRUE(slow.Start("127.0.0.1", 0).ok());
  ProxyControlConfig c = Cfg();
  c.DefaultConfig.ControlPlane.Port = slow.Port();
  StartPc(c);
  ASSERT_TRUE(WaitUntil([&] { return entered.load(); }));
  std::atomic<bool> destroyed{false};
  // The destructor runs on a separate thread so that the test can measure it: if it hung, the wait
  // below would report that after 10 seconds instead of blocking first.
  std::jthread destroyer([&] {
    pc.reset();
    destroyed = true;
  });
  EXPECT_TRUE(WaitUntil([&] { return destroyed.load(); }, 10s))
      << "the poll was not aborted (it would end only at the 30-second limit)";
  // TearDown resets pc as well, so the other thread must have finished with it before the test
  // body ends.
  destroyer.join();
  slow.Stop(1s);
}

}  // namespace
}  // namespace vexa
