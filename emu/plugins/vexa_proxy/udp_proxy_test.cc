// ctest-labels: unit;threads
#include "emu/plugins/vexa_proxy/udp_proxy.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <mutex>
#include <regex>
#include <thread>

#include "emu/core/http_server.h"
#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/device_id.h"
#include "emu/plugins/vexa_proxy/http_transmitter.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/plugins/vexa_proxy/udp_receiver.h"

namespace vexa {
namespace {

using namespace std::chrono_literals;

// A real HTTP collector that records the posts it receives.
class Collector {
 public:
  struct Post {
    std::string path;
    std::string body;
  };
  // Port 0 lets the system pick a free port, which Port() then reports. The handler stores the
  // post before it answers, so once the proxy has counted a 2xx status the post is already in
  // Posts().
  Collector() {
    srv_.SetDefault([this](emu::HttpRequest& req, emu::HttpResponseWriter& w) {
      Post p{req.path, {}};
      (void)req.ReadAll(&p.body);
      {
        std::lock_guard lk(mu_);
        posts_.push_back(std::move(p));
      }
      (void)w.Respond(200, "ok");
    });
    EXPECT_TRUE(srv_.Start("127.0.0.1", 0).ok());
  }
  uint16_t Port() const { return srv_.Port(); }
  // Returns a copy made under the lock, so a test can walk it while the handler adds further
  // posts.
  std::vector<Post> Posts() {
    std::lock_guard lk(mu_);
    return posts_;
  }

 private:
  std::mutex mu_;
  std::vector<Post> posts_;
  // Last: it goes first, its connections ended, before what its handler writes.
  emu::HttpServer srv_;
};

// Polls every 5 ms and returns as soon as the condition holds. The last call after the deadline
// catches a condition that came true during the final sleep.
template <class F>
bool WaitFor(F f, std::chrono::milliseconds limit = 5s) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (f()) return true;
    std::this_thread::sleep_for(5ms);
  }
  return f();
}

void SendUdp(uint16_t port, const std::string& payload) {
  int fd = socket(AF_INET, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(port);
  to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(
      sendto(fd, payload.data(), payload.size(), 0, reinterpret_cast<sockaddr*>(&to), sizeof to),
      static_cast<ssize_t>(payload.size()));
  close(fd);
}

// One proxy on a real thread context, a real filter and a real collector; the main loop runs on
// its own thread once StartLoop is called, and the test reaches the proxy through tasks.
class UdpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ctx_ = emu::NewThreadCtx(0, 0);
    IpsFilterList list;
    list.IpConfigList.push_back({.IsWhiteList = true,
                                 .Ip = "127.0.0.1/32",
                                 .Name = "r1",
                                 .Tenant = "t1",
                                 .ExporterInfo = std::nullopt});
    filter_.Init(list);
    proxy_ = std::make_unique<UdpProxy>(ctx_.get());
  }
  // The loop must have ended before the proxy is freed, since it calls into it. Shutdown is run as
  // a task on the loop's own thread. A test that never started the loop, or has joined it itself,
  // skips this step.
  void TearDown() override {
    if (loop_.joinable()) {
      ctx_->GetTasksMgr()->RunTask(std::make_shared<emu::BasicTaskHandler>([this](std::any) {
                                     ctx_->Shutdown(0ns);
                                     return std::any();
                                   }),
                                   {});
      loop_.join();
    }
    // The thread context refers to the proxy's receiver until its end; in the program the plugin
    // outlives the context's own use of it.
    ctx_->SetTxRxVeth(static_cast<emu::VethIF*>(nullptr));
    proxy_.reset();
  }
  // With RxUdpPort 0 the system picks the receive port, so tests can run side by side; RxPort()
  // tells which one it was. startRx says whether forwarding begins with OnCreate.
  UdpProxyParams Params(bool startRx) {
    UdpProxyParams p;
    p.UdpProxy.RxUdpPort = 0;
    p.UdpProxy.TxHttpAddr = "127.0.0.1";
    p.UdpProxy.TxHttpPort = collector_.Port();
    p.DeviceId = "dev-1";
    p.TrafficFilter = &filter_;
    p.StartRx = startRx;
    return p;
  }
  // Up to this call a test may touch the proxy directly, as nothing else runs on the context.
  // Afterwards it goes through OnMain for state that the main loop writes.
  void StartLoop() {
    loop_ = std::jthread([this] { ctx_->MainLoop(); });
  }
  // Runs f on the main loop's thread and waits for its result, which is why f may capture the
  // test's locals by reference. The result travels in a std::any, so its type must be copyable; a
  // void f sends back an empty one.
  template <class F>
  auto OnMain(F f) -> decltype(f()) {
    using R = decltype(f());
    auto r = ctx_->GetTasksMgr()->RunFuncWithResult([&](std::any) -> std::any {
      if constexpr (std::is_void_v<R>) {
        f();
        return {};
      } else {
        return f();
      }
    });
    EXPECT_TRUE(r.ok());
    if constexpr (!std::is_void_v<R>) return std::any_cast<R>(*r);
  }
  uint16_t RxPort() { return static_cast<uint16_t>(proxy_->Veth()->GetListenPort()); }

  // Members are destroyed in reverse order: loop_ joins its thread first, then the proxy goes,
  // then the filter and the context it uses, and the collector it posts to goes last.
  Collector collector_;
  std::unique_ptr<emu::CThreadCtx> ctx_;
  TrafficFilterManagerS filter_;
  std::unique_ptr<UdpProxy> proxy_;
  std::jthread loop_;
};

// The order of the groups and subgroups is part of what is checked, not only their presence.
TEST_F(UdpProxyTest, CreationBuildsTheCounterTreeInOrderAndStarts) {
  ASSERT_TRUE(proxy_->OnCreate(Params(true)).ok());
  EXPECT_TRUE(proxy_->IsStarted());
  EXPECT_EQ(proxy_->GetConfig().DeviceId, "dev-1");
  EXPECT_TRUE(proxy_->Receiver()->Started());
  EXPECT_TRUE(proxy_->Transmitter()->Started());
  const emu::CCounterDbVec& v = *proxy_->GetCountersDbVec();
  ASSERT_EQ(v.Vec.size(), 2u);
  EXPECT_EQ(v.Vec[0]->Name, "Proxy");
  EXPECT_EQ(v.Vec[1]->Name, "Delivery");
  std::vector<std::string> subs;
  for (const emu::CCounterDbVec* sub : v.DbVVec) subs.push_back(sub->Name);
  EXPECT_EQ(subs, (std::vector<std::string>{"HTTPTransmitter", "TrafficMirroring", "UDPReceiver",
                                            "Udp Veth"}));
}

TEST_F(UdpProxyTest, DatagramIsPostedToTheTenantCollectorAfterTheInterval) {
  ASSERT_TRUE(proxy_->OnCreate(Params(true)).ok());
  // Set directly because the loop is not running yet; the interval is read when the first datagram
  // opens a batch.
  proxy_->GetConfig().PktsBatchMaxInterval = 100'000'000;  // 100 ms, before anything runs
  StartLoop();
  SendUdp(RxPort(), "abc");
  ASSERT_TRUE(WaitFor([&] { return !collector_.Posts().empty(); }));
  auto posts = collector_.Posts();
  EXPECT_EQ(posts[0].path, "/api/ipfixfilecollector/udp_proxy/t1/0/dev-1/post_file");
  // One chunk, one record: 00 00 00 10 5A 4D | 00 0A BE EF 02 'r' '1' | 'a' 'b' 'c'
  const std::string want("\x00\x00\x00\x10\x5a\x4d\x00\x0a\xbe\xef\x02r1abc", 16);
  // The chunk length 0x10 is 16: 4 bytes of length, 2 of marker and the 10-byte record. The record
  // length 0x0A counts its own 2 bytes, 2 of marker, 1 for the name length, 2 for "r1" and 3 for
  // "abc". The explicit size 16 is needed because the literal contains zero bytes.
  EXPECT_EQ(posts[0].body, want);
  auto c = OnMain([&] { return proxy_->GetNonAtomicCounters(); });
  EXPECT_EQ(c.udpRxPkts, 1u);
  EXPECT_EQ(c.pktsBatchGets, 1u);
  // The collector records the post before the worker has read the answer, so the status counter
  // may lag behind Posts() and has to be waited for.
  ASSERT_TRUE(WaitFor(
      [&] { return OnMain([&] { return proxy_->GetNonAtomicCounters(); }).httpTxStatus2xx == 1; }));
  c = OnMain([&] { return proxy_->GetNonAtomicCounters(); });
  EXPECT_EQ(c.httpTxPosts, 1u);
  EXPECT_EQ(c.pktsBatchPuts, 1u);
  TenantsStatsMap stats = OnMain([&] {
    TenantsStatsMap m;
    proxy_->GetTenantsStats(m);
    return m;
  });
  ASSERT_EQ(stats.count("t1"), 1u);
  EXPECT_EQ(stats["t1"].HttpTransmitter.HttpTxStatus2xx, 1u);
  EXPECT_EQ(stats["t1"].ExportersStats["r1"].Counters.UdpRxPkts, 1u);
}

// A repeated call fails but leaves the state alone. The last part shows that the two halves start
// separately: with false as the second argument the transmitter runs and the receiver stays off.
TEST_F(UdpProxyTest, StartAndStopTwiceReportTheSameErrorAndChangeNothing) {
  ASSERT_TRUE(proxy_->OnCreate(Params(true)).ok());
  emu::Error e = proxy_->Start(true, true);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "failed to set HandleRxPacket callback for UDP socket");
  ASSERT_TRUE(proxy_->Stop().ok());
  EXPECT_FALSE(proxy_->IsStarted());
  EXPECT_FALSE(proxy_->Receiver()->Started());
  EXPECT_FALSE(proxy_->Transmitter()->Started());
  e = proxy_->Stop();
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "failed to set HandleRxPacket callback for UDP socket");
  ASSERT_TRUE(proxy_->Start(true, false).ok());
  EXPECT_TRUE(proxy_->Transmitter()->Started());
  EXPECT_FALSE(proxy_->Receiver()->Started());
}

// A chunk must have room for one full-size datagram, so SetConfig lifts 100 to the MTU plus 22,
// for instance 1522 with an MTU of 1500. It writes the raised value back into the caller's struct
// as well, which is why s itself is checked.
TEST_F(UdpProxyTest, SetConfigRaisesASmallChunkSizeAndKeepsForwardingAsItWas) {
  ASSERT_TRUE(proxy_->OnCreate(Params(false)).ok());
  UdpProxyConfig s;
  s.PktsBatchMaxChunkSize = 100;
  s.PktsBatchMaxChunks = 0;  // not copied
  s.HttpTxChanSize = 7;
  s.PktsBatchMaxInterval = -1;  // not copied
  s.IsCompress = true;
  s.DeviceId = "ignored";
  ASSERT_TRUE(proxy_->SetConfig(s).ok());
  const int64_t minChunk = static_cast<uint16_t>(proxy_->Veth()->GetMtu() + 22);
  EXPECT_EQ(s.PktsBatchMaxChunkSize, minChunk);
  const UdpProxyConfig& c = proxy_->GetConfig();
  EXPECT_EQ(c.PktsBatchMaxChunkSize, minChunk);
  EXPECT_EQ(c.PktsBatchMaxChunks, 32);
  EXPECT_EQ(c.HttpTxChanSize, 7);
  EXPECT_EQ(c.PktsBatchMaxInterval, 1'000'000'000);
  EXPECT_TRUE(c.IsCompress);
  EXPECT_EQ(c.DeviceId, "dev-1");
  EXPECT_TRUE(proxy_->IsStarted());
  EXPECT_FALSE(proxy_->Receiver()->Started());  // it was not forwarding before
  // The queue was built anew with the new size, so HttpTxChanSize takes effect through SetConfig
  // at once.
  EXPECT_EQ(proxy_->Transmitter()->GetHttpTxChan()->Cap(), 7u);
}

TEST_F(UdpProxyTest, WithTheControlPlaneForwardingWaitsUntilItIsEnabled) {
  ASSERT_TRUE(proxy_->OnCreate(Params(false)).ok());
  StartLoop();
  SendUdp(RxPort(), "x");
  // The interface counts the datagram even though nothing forwards it, which gives the test a
  // point to wait for before it checks that udpRxPkts is still 0.
  ASSERT_TRUE(WaitFor([&] { return OnMain([&] { return proxy_->GetIfStats().RxPkts; }) == 1; }));
  EXPECT_EQ(OnMain([&] { return proxy_->GetNonAtomicCounters(); }).udpRxPkts, 0u);
  EXPECT_EQ(OnMain([&] { return proxy_->GetCounters().udpRxPktsNotForwarded; }), 1u);

  ControlPlaneUDPProxyConfig on;
  on.Enabled = true;
  OnMain([&] { proxy_->UpdateControlPlaneConfig(std::make_shared<const TenantsInfoMap>(), on); });
  EXPECT_TRUE(OnMain([&] { return proxy_->Receiver()->Started(); }));
  SendUdp(RxPort(), "y");
  ASSERT_TRUE(WaitFor(
      [&] { return OnMain([&] { return proxy_->GetNonAtomicCounters(); }).udpRxPkts == 1; }));
  EXPECT_EQ(OnMain([&] { return proxy_->GetCounters().udpRxPktsNotForwarded; }), 1u) << "forwarded";

  // A default control-plane config has forwarding off, so this call stops the receiver again.
  OnMain([&] { proxy_->UpdateControlPlaneConfig(std::make_shared<const TenantsInfoMap>(), {}); });
  EXPECT_FALSE(OnMain([&] { return proxy_->Receiver()->Started(); }));
}

// Stop ends both halves, but the control plane starts only the receiver again. With the
// transmitter still stopped, the batch closed after 50 ms is refused, counted in udpRxChanFull and
// put back into the pool, and no post is made.
TEST_F(UdpProxyTest, TheRpcStopThenControlPlaneEnableCountsEveryBatchAsRefused) {
  ASSERT_TRUE(proxy_->OnCreate(Params(true)).ok());
  proxy_->GetConfig().PktsBatchMaxInterval = 50'000'000;
  ASSERT_TRUE(proxy_->Stop().ok());
  ControlPlaneUDPProxyConfig on;
  on.Enabled = true;
  proxy_->UpdateControlPlaneConfig(std::make_shared<const TenantsInfoMap>(), on);
  StartLoop();
  SendUdp(RxPort(), "z");
  ASSERT_TRUE(WaitFor(
      [&] { return OnMain([&] { return proxy_->GetNonAtomicCounters(); }).udpRxChanFull == 1; }));
  auto c = OnMain([&] { return proxy_->GetNonAtomicCounters(); });
  EXPECT_EQ(c.pktsBatchPuts, 1u);
  EXPECT_EQ(c.httpTxPosts, 0u);
  EXPECT_TRUE(collector_.Posts().empty());
}

// The end of the process, long before the batch interval: the open batch is posted, and the
// transmitter has stopped when GracefulEnd returns.
TEST_F(UdpProxyTest, GracefulEndPostsTheOpenBatchBeforeItsInterval) {
  ASSERT_TRUE(proxy_->OnCreate(Params(true)).ok());
  proxy_->GetConfig().PktsBatchMaxInterval = 60'000'000'000;  // only the end closes the batch
  UdpProxyEndReport report;
  ctx_->AddGracefulEnd(
      [&](std::chrono::steady_clock::time_point d) { report = proxy_->GracefulEnd(d); });
  StartLoop();
  SendUdp(RxPort(), "abc");
  SendUdp(RxPort(), "de");
  ASSERT_TRUE(WaitFor(
      [&] { return OnMain([&] { return proxy_->GetNonAtomicCounters(); }).udpRxPkts == 2; }));
  EXPECT_TRUE(collector_.Posts().empty());
  // Shutdown makes the loop end and run the graceful-end callback. That callback fills report, so
  // report is read only after the join.
  OnMain([&] { ctx_->Shutdown(0ns); });
  loop_.join();
  EXPECT_EQ(report.flushedBatches, 1u);
  EXPECT_EQ(report.flushedPkts, 2u);
  EXPECT_EQ(report.deliveredBatches, 1u);
  EXPECT_EQ(report.abandonedBatches, 0u);
  EXPECT_FALSE(report.deadlinePassed);
  EXPECT_FALSE(proxy_->Transmitter()->Started());
  EXPECT_FALSE(proxy_->Receiver()->Started());
  const auto posts = collector_.Posts();
  ASSERT_EQ(posts.size(), 1u);
  // Both datagrams share one chunk: 0x19 is 25, made of 6 bytes of chunk header, the 10-byte
  // record for "abc" and the 9-byte record for "de".
  const std::string want(
      "\x00\x00\x00\x19\x5a\x4d\x00\x0a\xbe\xef\x02r1abc\x00\x09\xbe\xef\x02r1de", 25);
  EXPECT_EQ(posts[0].body, want);
}

// The first proxy holds a port picked by the system, and the second asks for that same number, so
// the clash does not depend on a fixed port being in use on the machine.
TEST_F(UdpProxyTest, CreationFailsOnABusyPort) {
  UdpProxy other(ctx_.get());
  ASSERT_TRUE(proxy_->OnCreate(Params(true)).ok());
  UdpProxyParams p = Params(true);
  p.UdpProxy.RxUdpPort = RxPort();
  emu::Error e = other.OnCreate(p);
  ASSERT_FALSE(e.ok());
  EXPECT_NE(e.What().find("address"), std::string::npos) << e.What();
}

// The automatic id depends on the machine, so only its limits are checked: not empty and not a
// loopback address. The pattern asks for version digit 4 and a variant digit from 8 to b, as a
// random UUID has.
TEST(DeviceId, ConfiguredElseAnInterfaceAddressElseAUuid) {
  EXPECT_EQ(getDeviceId("my-proxy"), "my-proxy");
  const std::string auto_id = getDeviceId("");
  ASSERT_FALSE(auto_id.empty());
  EXPECT_NE(auto_id.rfind("127.", 0), 0u);
  EXPECT_NE(auto_id, "::1");
  const std::regex uuid("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  const std::string u = NewUuidV4();
  EXPECT_TRUE(std::regex_match(u, uuid)) << u;
  EXPECT_NE(u, NewUuidV4());
}

}  // namespace
}  // namespace vexa
