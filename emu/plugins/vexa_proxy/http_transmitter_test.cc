// ctest-labels: unit;threads
#include "emu/plugins/vexa_proxy/http_transmitter.h"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <lz4.h>

#include <regex>
#include <thread>

#include "emu/plugins/vexa_proxy/exporter_metadata.h"
#include "emu/plugins/vexa_proxy/http_transmitter_test_util.h"

namespace vexa {
namespace {

using namespace txtest;

constexpr const char* kPath = "/api/ipfixfilecollector/udp_proxy/acme/0/dev1/post_file";

SharedTenantsInfo Tokens(std::map<std::string, std::string> m) {
  auto t = std::make_shared<TenantsInfoMap>();
  for (auto& [k, v] : m) (*t)[k].JwtToken = v;
  return t;
}

TEST(ExporterMetadata, CompactHtmlSafeJson) {
  EXPECT_EQ((ExporterMetadata{"r<1>", "10.0.0.1", R"({"b": [1, 2], "a": "x&y"})"}.ToString()),
            R"({"name":"r\u003c1\u003e","ip":"10.0.0.1","info":{"b":[1,2],"a":"x\u0026y"}})");
  EXPECT_EQ((ExporterMetadata{"r1", "::1", ""}.ToString()), R"({"name":"r1","ip":"::1"})");
  EXPECT_EQ((ExporterMetadata{"r1", "::1", "{not json"}.ToString()), "");
}

class HttpTransmitterTest : public TxFixture {};

// Headers, file name and body, with compression off and on; the second post of a tenant carries
// sequence number 1, and a body above 1 MiB is sent at once (no "Expect: 100-continue").
TEST_F(HttpTransmitterTest, PostsHeadersFileNameAndBody) {
  for (bool compress : {false, true}) {
    SCOPED_TRACE(compress ? "compressed" : "plain");
    cfg_.IsCompress = compress;
    counters_.pktsBatchPuts = 0;
    auto& tx = MakeTx();
    ASSERT_TRUE(tx.Start().ok());
    auto b1 = MakeBatch("acme", {"\x01\x02\x03", "hello"});
    const std::vector<uint8_t> bytes1 = b1->buffer;
    auto b2 = MakeBatch("acme", {std::string(200, 'x')});
    b2->buffer.resize(1200 * 1024, 0x42);  // past curl's 1 MiB threshold for "Expect"
    const std::vector<uint8_t> bytes2 = b2->buffer;
    const size_t before = col_.Count();
    ASSERT_TRUE(Post(std::move(b1)));
    ASSERT_TRUE(Post(std::move(b2)));
    ASSERT_TRUE(WaitPuts(2));
    auto reqs = col_.Requests();
    ASSERT_EQ(reqs.size(), before + 2);
    for (int i = 0; i < 2; i++) {
      const Got& g = reqs[before + i];
      const auto& want = i == 0 ? bytes1 : bytes2;
      EXPECT_EQ(g.method, "POST");
      EXPECT_EQ(g.path, kPath);
      const std::regex name(fmt::format(R"(nib_agg_{}\.20240301120000-\d{{14}}\.ipfix{})", i,
                                        compress ? R"(\.gz)" : ""));
      EXPECT_TRUE(std::regex_match(g.Value("X-Exporter-Filename"), name))
          << g.Value("X-Exporter-Filename");
      EXPECT_EQ(g.Value("X-Exporter-Type"), "vexa-proxy");
      EXPECT_EQ(g.Value("X-Exporter-Version"), "1");
      EXPECT_EQ(g.Value("X-Exporter-Metadata"),
                R"({"name":"r1","ip":"10.0.0.1","info":{"site":"a\u003cb"}})");
      EXPECT_FALSE(g.HasAnyCase("Content-Type"));
      EXPECT_FALSE(g.HasAnyCase("Expect"));
      EXPECT_FALSE(g.HasAnyCase("Authorization"));
      if (!compress) {
        EXPECT_FALSE(g.HasAnyCase("Content-Encoding"));
        EXPECT_FALSE(g.HasAnyCase("X-Uncompressed-Size"));
        EXPECT_EQ(g.body, std::string(want.begin(), want.end()));
        continue;
      }
      EXPECT_EQ(g.Value("Content-Encoding"), "gzip");
      ASSERT_EQ(g.Value("X-Uncompressed-Size"), std::to_string(want.size()));
      if (i == 1) {
        EXPECT_LT(g.body.size(), want.size() / 10);  // the repeated bytes shrink
      }
      std::string out(want.size(), '\0');
      const int n = LZ4_decompress_safe(g.body.data(), out.data(), static_cast<int>(g.body.size()),
                                        static_cast<int>(out.size()));
      ASSERT_EQ(n, static_cast<int>(want.size()));
      EXPECT_EQ(out, std::string(want.begin(), want.end()));
    }
    const auto c = Tenant("acme");
    EXPECT_EQ(c.HttpTxPosts, 2u);
    EXPECT_EQ(c.HttpTxStatus2xx, 2u);
    EXPECT_EQ(c.HttpTxPostsFailed + c.HttpStatusFailed, 0u);
    EXPECT_EQ(counters_.pktsBatchPuts.load(), 2u);
    ASSERT_TRUE(tx.Stop().ok());
    EXPECT_EQ(tx.GetHttpTxChan(), nullptr);
  }
  EXPECT_EQ(counters_.httpTxPosts.load(), 4u);
  EXPECT_EQ(counters_.httpTxStatus2xx.load(), 4u);
}

TEST_F(HttpTransmitterTest, AuthorizationFollowsTheCurrentTenantTable) {
  auto& tx = MakeTx(kDefaultUdpUrlFormat, Tokens({{"other", "x"}}));
  ASSERT_TRUE(tx.Start().ok());
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitPuts(1));
  tx.SetTenantsInfo(Tokens({{"acme", "tok1"}}));
  ASSERT_TRUE(Post(MakeBatch("acme", {"b"})));
  ASSERT_TRUE(WaitPuts(2));
  tx.SetTenantsInfo(Tokens({{"acme", "tok2"}}));
  ASSERT_TRUE(Post(MakeBatch("acme", {"c"})));
  ASSERT_TRUE(WaitPuts(3));
  tx.SetTenantsInfo(Tokens({}));
  ASSERT_TRUE(Post(MakeBatch("acme", {"d"})));
  ASSERT_TRUE(WaitPuts(4));
  auto reqs = col_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_FALSE(reqs[0].HasAnyCase("Authorization"));
  EXPECT_EQ(reqs[1].Value("Authorization"), "Bearer tok1");
  EXPECT_EQ(reqs[2].Value("Authorization"), "Bearer tok2");
  EXPECT_FALSE(reqs[3].HasAnyCase("Authorization"));
}

// The final status after redirects is counted by class; non-2xx answers are done posts, not
// failed ones; a redirect repeats the post; too many redirects fail the post.
TEST_F(HttpTransmitterTest, CountsStatusClasses) {
  struct Case {
    const char* path;
    int status;
    HttpTenantTransmitterCounters want;
    uint64_t globalFailed;
    uint64_t pktsFailed;  // the batch's datagrams, when the collector did not take them
  };
  const Case cases[] = {
      {"/post", 500, {.HttpTxPosts = 1, .HttpStatusFailed = 1, .HttpTxStatus5xx = 1}, 0, 3},
      {"/post", 404, {.HttpTxPosts = 1, .HttpStatusFailed = 1, .HttpTxStatus4xx = 1}, 0, 3},
      {"/post", 204, {.HttpTxPosts = 1, .HttpTxStatus2xx = 1}, 0, 0},
      {"/post", 302, {.HttpTxPosts = 1, .HttpStatusFailed = 1, .HttpTxStatus3xx = 1}, 0, 3},
      {"/redirect", 200, {.HttpTxPosts = 1, .HttpTxStatus2xx = 1}, 0, 0},
      {"/loop", 200, {.HttpTxPosts = 1, .HttpTxPostsFailed = 1}, 1, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("{} {}", c.path, c.status));
    counters_.pktsBatchPuts = 0;
    counters_.httpTxPostsFailed = 0;
    counters_.httpTxPktsFailed = 0;
    col_.SetStatus(c.status);
    const size_t before = col_.Count();
    auto& tx = MakeTx(std::string("http://127.0.0.1:{{.Base.TxHttpPort}}") + c.path);
    ASSERT_TRUE(tx.Start().ok());
    ASSERT_TRUE(Post(MakeBatch("acme", {"a", "b", "c"})));
    ASSERT_TRUE(WaitPuts(1));
    EXPECT_EQ(Tenant("acme"), c.want);
    EXPECT_EQ(counters_.httpTxPostsFailed.load(), c.globalFailed);
    EXPECT_EQ(counters_.httpTxPktsFailed.load(), c.pktsFailed);
    if (std::string(c.path) == "/redirect") {
      auto reqs = col_.Requests();
      ASSERT_EQ(reqs.size(), before + 2);
      EXPECT_EQ(reqs.back().path, "/final");
      // The post is repeated with its method and body, never turned into a GET.
      EXPECT_EQ(reqs.back().method, "POST");
      EXPECT_FALSE(reqs.back().body.empty());
      EXPECT_EQ(reqs.back().body, reqs[before].body);
    }
    if (std::string(c.path) == "/loop") {
      EXPECT_EQ(col_.Count(), before + 11);
    }
  }
  // Status counters of the whole proxy, over all the cases above.
  EXPECT_EQ(counters_.httpTxStatus5xx.load(), 1u);
  EXPECT_EQ(counters_.httpTxStatus4xx.load(), 1u);
  EXPECT_EQ(counters_.httpTxStatus3xx.load(), 1u);
  EXPECT_EQ(counters_.httpTxStatus2xx.load(), 2u);
  EXPECT_EQ(counters_.httpStatusFailed.load(), 3u);
  EXPECT_EQ(counters_.httpTxPosts.load(), 6u);
}

// A tenant whose URL cannot be built has its batches dropped and counted; nothing is kept, so a
// later batch of the same tenant tries again (here after the settings were fixed).
TEST_F(HttpTransmitterTest, BadUrlTemplateDropsBatchesAndRetries) {
  {
    auto& tx = MakeTx("http://{{.Base.Nope}}/x");
    ASSERT_TRUE(tx.Start().ok());
    ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
    ASSERT_TRUE(Post(MakeBatch("beta", {"b"})));
    ASSERT_TRUE(WaitPuts(2));
    EXPECT_EQ(counters_.httpTxPostsFailed.load(), 2u);
    EXPECT_EQ(counters_.httpTxPktsFailed.load(), 2u);
    EXPECT_EQ(counters_.httpTxPosts.load(), 0u);
    EXPECT_FALSE(tx.GetTenantCounters("acme").has_value());
    EXPECT_TRUE(tx.GetCdbv()->Vec.empty());
    ASSERT_TRUE(tx.Stop().ok());
  }
  cfg_.DeviceId = "";  // "http:///x": no host
  auto& tx = MakeTx("http://{{.Base.Config.DeviceId}}/x");
  ASSERT_TRUE(tx.Start().ok());
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitPuts(3));
  EXPECT_EQ(counters_.httpTxPostsFailed.load(), 3u);
  EXPECT_FALSE(tx.GetTenantCounters("acme").has_value());
  ASSERT_TRUE(tx.Stop().ok());
  cfg_.DeviceId = fmt::format("127.0.0.1:{}", col_.Port());
  ASSERT_TRUE(tx.Start().ok());
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitPuts(4));
  EXPECT_EQ(Tenant("acme").HttpTxStatus2xx, 1u);
  ASSERT_EQ(col_.Count(), 1u);
  EXPECT_EQ(col_.Requests()[0].path, "/x");
}

TEST_F(HttpTransmitterTest, UrlTemplateFields) {
  cfg_.IsUseHttps = true;
  cfg_.IsCompress = true;
  auto& tx = MakeTx(
      "{{.UrlScheme}}://h/{{.Tenant}}/{{.Base.TxHttpAddr}}/{{.Base.TxHttpLocation}}/"
      "{{.Base.Config.IsUseHttps}}/{{.Base.Config.IsCompress}}/{{.Base.Config.IsStarted}}/"
      "{{.Base.Config.HttpTxChanSize}}/{{.Base.Config.PktsBatchMaxInterval}}");
  HttpTenantTransmitter t(&tx, "acme");
  ASSERT_TRUE(t.Init().ok());
  EXPECT_EQ(t.dstUrl, "https://h/acme/127.0.0.1/loc/true/true/false/8/1s");
  // The started state is the proxy's, read when the URL is rendered.
  proxyStarted_.store(true);
  auto started = t.getDstUrl("http://h/{{.Base.Config.IsStarted}}");
  ASSERT_TRUE(started.ok()) << started.error().What();
  EXPECT_EQ(*started, "http://h/true");
  auto bad = t.getDstUrl("http://{{.Base.TenantsInfo}}/");
  ASSERT_FALSE(bad.ok());
  EXPECT_NE(bad.error().What().find("can't evaluate field"), std::string::npos)
      << bad.error().What();
}

// Stop while the collector hangs: the post in flight ends at once as failed, the queued batches
// are deleted, and a new start posts again with the sequence going on.
TEST_F(HttpTransmitterTest, StopCancelsThePostInFlight) {
  auto& tx = MakeTx();
  ASSERT_TRUE(tx.Start().ok());
  col_.HangNext(1);
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitFor([&] { return col_.Arrived() == 1; }));
  ASSERT_TRUE(Post(MakeBatch("acme", {"b"})));
  ASSERT_TRUE(Post(MakeBatch("acme", {"c"})));
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(tx.Stop().ok());
  // Far below the 12 s limit of a post: the post was cancelled, not timed out.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  EXPECT_FALSE(tx.Started());
  EXPECT_EQ(tx.GetHttpTxChan(), nullptr);
  EXPECT_EQ(Tenant("acme").HttpTxPosts, 1u);
  EXPECT_EQ(Tenant("acme").HttpTxPostsFailed, 1u);
  EXPECT_EQ(counters_.httpTxPostsFailed.load(), 1u);
  EXPECT_EQ(counters_.httpTxPktsFailed.load(), 0u) << "cut by the stop, not by the collector";
  EXPECT_EQ(counters_.pktsBatchPuts.load(), 1u);  // the two queued ones were deleted
  EXPECT_EQ(pool_.Size(), 1u);
  // The cut post and the two queued batches are abandoned, with their one datagram each.
  EXPECT_EQ(counters_.httpTxBatchesAbandoned.load(), 3u);
  EXPECT_EQ(counters_.httpTxPktsAbandoned.load(), 3u);
  EXPECT_FALSE(Post(MakeBatch("acme", {"d"})));  // no queue while stopped

  ASSERT_TRUE(tx.Start().ok());
  ASSERT_TRUE(Post(MakeBatch("acme", {"e"})));
  ASSERT_TRUE(WaitPuts(2));
  ASSERT_EQ(col_.Count(), 1u);
  EXPECT_EQ(col_.Requests()[0].Value("X-Exporter-Filename").rfind("nib_agg_1.", 0), 0u);
  EXPECT_EQ(Tenant("acme").HttpTxStatus2xx, 1u);
}

// The graceful end: every queued batch is posted before the transmitter stops.
TEST_F(HttpTransmitterTest, DrainPostsEveryQueuedBatchThenStops) {
  auto& tx = MakeTx();
  ASSERT_TRUE(tx.Start().ok());
  col_.HangNext(1);  // holds the worker on the first post so that the others stay queued
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitFor([&] { return col_.Arrived() == 1; }));
  for (const char* p : {"b", "c", "d", "e"}) ASSERT_TRUE(Post(MakeBatch("acme", {p, p})));
  // The held post is let go once the drain has begun (it closes the queue), so the four others
  // are still queued when it starts.
  HttpTxChan* ch = tx.GetHttpTxChan();
  std::jthread releaser([&] {
    (void)WaitFor([&] { return ch->Closed(); });
    col_.Release();
  });
  const HttpTransmitter::DrainResult r = tx.Drain(std::chrono::steady_clock::now() + 30s);
  releaser.join();
  EXPECT_FALSE(r.deadlinePassed);
  EXPECT_EQ(r.queued, 4u);
  // The four queued ones, and the released one when its answer came after the drain began.
  EXPECT_GE(r.delivered, 4u);
  EXPECT_LE(r.delivered, 5u);
  EXPECT_EQ(r.abandonedBatches, 0u);
  EXPECT_EQ(r.abandonedPkts, 0u);
  EXPECT_FALSE(tx.Started());
  EXPECT_EQ(tx.GetHttpTxChan(), nullptr);
  EXPECT_EQ(col_.Count(), 4u) << "the four queued batches (the held one got no answer)";
  EXPECT_EQ(counters_.pktsBatchPuts.load(), 5u);
  EXPECT_EQ(counters_.httpTxBatchesAbandoned.load(), 0u);
  EXPECT_EQ(tx.Drain(std::chrono::steady_clock::now()).queued, 0u) << "stopped: nothing to do";
}

// A collector that stalls at the end: the drain gives up at its deadline, cuts the post in flight
// and counts it and the queued batches, with their datagrams, as abandoned.
TEST_F(HttpTransmitterTest, DrainAbandonsWhatTheDeadlineLeaves) {
  auto& tx = MakeTx();
  ASSERT_TRUE(tx.Start().ok());
  col_.HangNext(100);
  ASSERT_TRUE(Post(MakeBatch("acme", {"a", "b", "c"})));
  ASSERT_TRUE(WaitFor([&] { return col_.Arrived() == 1; }));
  ASSERT_TRUE(Post(MakeBatch("acme", {"d"})));
  ASSERT_TRUE(Post(MakeBatch("acme", {"e", "f"})));
  const HttpTransmitter::DrainResult r = tx.Drain(std::chrono::steady_clock::now() + 200ms);
  EXPECT_TRUE(r.deadlinePassed);
  EXPECT_EQ(r.queued, 2u);
  EXPECT_EQ(r.abandonedBatches, 3u);
  EXPECT_EQ(r.abandonedPkts, 6u);
  EXPECT_EQ(r.delivered, 0u);
  EXPECT_EQ(r.failed, 1u);
  EXPECT_EQ(counters_.httpTxBatchesAbandoned.load(), 3u);
  EXPECT_EQ(counters_.httpTxPktsAbandoned.load(), 6u);
  EXPECT_EQ(counters_.httpTxPostsFailed.load(), 1u) << "the cut post also failed";
  EXPECT_EQ(col_.Count(), 0u);
  EXPECT_FALSE(tx.Started());
}

TEST_F(HttpTransmitterTest, SequenceNumberWraps) {
  auto& tx = MakeTx();
  ASSERT_TRUE(tx.Start().ok());
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitFor([&] { return Tenant("acme").HttpTxStatus2xx == 1; }));
  HttpTransmitterTestPeer::SetPostSeqNum(tx, "acme", 65535);
  ASSERT_TRUE(Post(MakeBatch("acme", {"b"})));
  ASSERT_TRUE(Post(MakeBatch("acme", {"c"})));
  ASSERT_TRUE(WaitPuts(3));
  auto reqs = col_.Requests();
  ASSERT_EQ(reqs.size(), 3u);
  EXPECT_EQ(reqs[0].Value("X-Exporter-Filename").rfind("nib_agg_0.", 0), 0u);
  EXPECT_EQ(reqs[1].Value("X-Exporter-Filename").rfind("nib_agg_65535.", 0), 0u);
  EXPECT_EQ(reqs[2].Value("X-Exporter-Filename").rfind("nib_agg_0.", 0), 0u);
}

// Tenant senders: one counter group per tenant, registered on the main loop through the task
// queue; a registration still waiting when the transmitter stops is completed by Stop.
TEST_F(HttpTransmitterTest, TenantGroupsJoinTheVectorOnTheMainLoop) {
  emu::TasksMgr tasks;
  auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, &tasks);
  ASSERT_TRUE(tx.Start().ok());
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  // Play the main loop: take the registration task and run it.
  std::optional<emu::Task> task;
  ASSERT_TRUE(WaitFor([&] { return (task = tasks.TasksChannel().TryRecv()).has_value(); }));
  EXPECT_TRUE(tx.GetCdbv()->Vec.empty());
  tasks.HandleTask(std::move(*task));
  ASSERT_EQ(tx.GetCdbv()->Vec.size(), 1u);
  EXPECT_EQ(tx.GetCdbv()->Vec[0]->Name, "acme");
  ASSERT_TRUE(WaitPuts(1));
  auto vals = tx.GetCdbv()->MarshalValues(false);
  EXPECT_EQ(vals["acme"]["httpTxPosts"], 1);
  EXPECT_EQ(vals["acme"]["httpTxStatus2xx"], 1);
  auto meta = tx.GetCdbv()->Vec[0]->MarshalMeta();
  ASSERT_EQ(meta["meta"].size(), 7u);
  EXPECT_EQ(meta["meta"][2]["name"], "httpStatusFailed");
  EXPECT_EQ(meta["meta"][2]["help"], "Number of HTTP responses with failure status");
  EXPECT_EQ(meta["meta"][2]["unit"], "num");
  EXPECT_EQ(meta["meta"][2]["info"], 18);

  // Nobody takes the next task: the worker waits in the hand-over, Stop withdraws it.
  ASSERT_TRUE(Post(MakeBatch("beta", {"b"})));
  ASSERT_TRUE(WaitFor([&] { return tasks.TasksChannel().Len() == 1; }));
  ASSERT_TRUE(tx.Stop().ok());
  ASSERT_EQ(tx.GetCdbv()->Vec.size(), 2u);
  EXPECT_EQ(tx.GetCdbv()->Vec[1]->Name, "beta");

  TenantsStatsMap stats;
  stats["acme"].ExportersStats["r1"].Tenant = "acme";
  tx.GetTenantsStats(stats);
  ASSERT_EQ(stats.size(), 2u);
  EXPECT_EQ(stats["acme"].HttpTransmitter.HttpTxStatus2xx, 1u);
  EXPECT_EQ(stats["acme"].ExportersStats.size(), 1u);
  EXPECT_TRUE(stats["beta"].ExportersStats.empty());
}

}  // namespace
}  // namespace vexa
