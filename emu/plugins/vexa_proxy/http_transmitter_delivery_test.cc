// ctest-labels: unit;threads
// The delivery settings of the transmitter: posts in flight, retries, the spool.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <regex>
#include <set>

#include "emu/plugins/vexa_proxy/http_transmitter.h"
#include "emu/plugins/vexa_proxy/http_transmitter_test_util.h"

namespace vexa {
namespace {

using namespace txtest;

// The sequence number of a file name ("nib_agg_<seq>.<...>").
int SeqOf(const std::string& fileName) {
  std::smatch m;
  static const std::regex re(R"(nib_agg_(\d+)\..*)");
  return std::regex_match(fileName, m, re) ? std::stoi(m[1]) : -1;
}

class DeliveryTest : public TxFixture {
 protected:
  ~DeliveryTest() override {
    if (!dir_.empty()) std::filesystem::remove_all(dir_);
  }
  // A fresh spool directory for this test.
  std::string SpoolDir() {
    if (dir_.empty()) {
      char tmpl[] = "/tmp/vexa-spool-test-XXXXXX";
      EXPECT_NE(mkdtemp(tmpl), nullptr);
      dir_ = tmpl;
    }
    return dir_ + "/spool";
  }
  // A spool without an age limit: the test batches were made in 2024.
  DeliveryConfig Spooling(DeliveryConfig d) {
    d.Spool.Dir = SpoolDir();
    d.Spool.MaxAgeSec = 0;
    return d;
  }
  DeliveryConfig Retrying(uint32_t attempts) {
    DeliveryConfig d;
    d.MaxAttempts = attempts;
    d.RetryInitialMs = 10;
    d.RetryMaxMs = 40;
    return d;
  }
  // The payload of the first record of a request's body.
  static std::string FirstPayload(const Got& g) { return g.body.substr(6 + 5 + 2); }

  std::string dir_;
};

// With several posts in flight, a collector that answers late is posted to at once; every batch
// arrives once, and the file names number the batches in the order they were closed.
TEST_F(DeliveryTest, PostsInFlightOverlapAndNumberTheBatchesInOrder) {
  col_.SetDelay(200ms);
  DeliveryConfig d;
  d.MaxInFlight = 4;
  cfg_.HttpTxChanSize = 16;
  auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, d);
  ASSERT_TRUE(tx.Start().ok());
  for (int i = 0; i < 8; i++) ASSERT_TRUE(Post(MakeBatch("acme", {fmt::format("b{}", i)})));
  ASSERT_TRUE(WaitPuts(8));
  EXPECT_EQ(col_.MaxConcurrent(), 4);
  const auto reqs = col_.Requests();
  ASSERT_EQ(reqs.size(), 8u);
  for (const Got& g : reqs) {
    EXPECT_EQ(FirstPayload(g), fmt::format("b{}", SeqOf(g.Value("X-Exporter-Filename"))));
    EXPECT_FALSE(g.HasAnyCase("X-Exporter-Attempt"));
  }
  EXPECT_EQ(Tenant("acme").HttpTxStatus2xx, 8u);
  EXPECT_EQ(tx.GetDeliveryCounters().httpTxInFlight.load(), 0u);
}

// The defaults post one batch at a time, whatever the tenant; max_in_flight is per tenant and
// max_in_flight_total bounds them all.
TEST_F(DeliveryTest, InFlightBoundsPerTenantAndInAll) {
  struct Case {
    uint32_t perTenant;
    std::optional<uint32_t> total;
    int want;
  };
  for (const Case& c :
       {Case{1, std::nullopt, 1}, Case{2, std::nullopt, 2}, Case{2, 4, 4}, Case{3, 2, 2}}) {
    SCOPED_TRACE(fmt::format("per tenant {}, total {}", c.perTenant, c.total.value_or(0)));
    Collector col;
    col.SetDelay(150ms);
    DeliveryConfig d;
    d.MaxInFlight = c.perTenant;
    d.MaxInFlightTotal = c.total;
    cfg_.HttpTxChanSize = 16;
    counters_.pktsBatchPuts = 0;
    auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, d);
    HttpTransmitterTestPeer::SetPort(tx, col.Port());
    ASSERT_TRUE(tx.Start().ok());
    for (int i = 0; i < 6; i++) {
      ASSERT_TRUE(Post(MakeBatch(i % 2 == 0 ? "acme" : "beta", {"x"})));
    }
    ASSERT_TRUE(WaitPuts(6));
    EXPECT_EQ(col.MaxConcurrent(), c.want);
    ASSERT_TRUE(tx.Stop().ok());
  }
}

// 5xx, 408, 429 and no answer are retried with the first attempt's file name and the attempt
// number; other answers are final.
TEST_F(DeliveryTest, TransientFailuresAreRetriedOthersAreFinal) {
  struct Case {
    std::vector<int> answers;  // before the collector's 200
    uint64_t wantPosts;
    bool delivered;
  };
  const Case cases[] = {
      {{503, 500}, 3, true},  {{408}, 2, true},  {{429}, 2, true},
      {{400}, 1, false},      {{302}, 1, false}, {{503, 503, 503, 503}, 4, false},
      {{404, 503}, 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.answers));
    Collector col;
    col.AnswerNext(c.answers);
    counters_.pktsBatchPuts = 0;
    counters_.httpTxPktsFailed = 0;
    auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, Retrying(4));
    HttpTransmitterTestPeer::SetPort(tx, col.Port());
    ASSERT_TRUE(tx.Start().ok());
    ASSERT_TRUE(Post(MakeBatch("acme", {"a", "b"})));
    ASSERT_TRUE(WaitPuts(1));
    const auto reqs = col.Requests();
    ASSERT_EQ(reqs.size(), c.wantPosts);
    for (size_t i = 0; i < reqs.size(); i++) {
      EXPECT_EQ(reqs[i].Value("X-Exporter-Filename"), reqs[0].Value("X-Exporter-Filename"));
      EXPECT_EQ(reqs[i].Value("X-Exporter-Attempt"), i == 0 ? "" : std::to_string(i + 1));
      EXPECT_EQ(reqs[i].body, reqs[0].body);
    }
    const auto t = Tenant("acme");
    EXPECT_EQ(t.HttpTxPosts, c.wantPosts);
    EXPECT_EQ(t.HttpTxStatus2xx, c.delivered ? 1u : 0u);
    EXPECT_EQ(tx.GetDeliveryCounters().httpTxRetries.load(), c.wantPosts - 1);
    EXPECT_EQ(counters_.httpTxPktsFailed.load(), c.delivered ? 0u : 2u);
    ASSERT_TRUE(tx.Stop().ok());
  }
}

// A collector that is not there is retried until it is; Retry-After is honoured.
TEST_F(DeliveryTest, RetryAfterIsHonoured) {
  col_.AnswerNext({429}, "1");
  auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, Retrying(3));
  ASSERT_TRUE(tx.Start().ok());
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitFor([&] { return col_.Count() == 1; }));
  ASSERT_TRUE(WaitPuts(1));
  EXPECT_EQ(col_.Count(), 2u);
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 900ms) << "the second attempt waited";
  EXPECT_EQ(Tenant("acme").HttpTxStatus2xx, 1u);
}

// No answer at all (nothing listens): retried until the age bound, then counted lost.
TEST_F(DeliveryTest, NoAnswerIsRetriedWithinTheAgeBound) {
  DeliveryConfig d = Retrying(100);
  d.RetryMaxAgeMs = 150;
  auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, d);
  HttpTransmitterTestPeer::SetPort(tx, 1);  // refused
  ASSERT_TRUE(tx.Start().ok());
  ASSERT_TRUE(Post(MakeBatch("acme", {"a", "b", "c"})));
  ASSERT_TRUE(WaitPuts(1));
  const auto t = Tenant("acme");
  EXPECT_GT(t.HttpTxPosts, 1u);
  EXPECT_LT(t.HttpTxPosts, 100u) << "the age bound ended the retries";
  EXPECT_EQ(t.HttpTxPostsFailed, t.HttpTxPosts);
  EXPECT_EQ(counters_.httpTxPktsFailed.load(), 3u);
}

// Retries run out while the collector answers 503: the batch goes to the spool, and later ones
// go there without waiting; once the collector answers, the spool is posted again, oldest first,
// with the file names the batches got, and nothing is lost.
TEST_F(DeliveryTest, SpoolKeepsWhatRetriesCouldNotDeliverAndReplaysIt) {
  col_.SetStatus(503);
  const DeliveryConfig d = Spooling(Retrying(2));
  auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, d);
  ASSERT_TRUE(tx.Start().ok());
  const auto& dc = tx.GetDeliveryCounters();
  for (int i = 0; i < 5; i++) ASSERT_TRUE(Post(MakeBatch("acme", {fmt::format("b{}", i), "x"})));
  ASSERT_TRUE(WaitFor([&] { return dc.spool.batches.load() == 5; }));
  EXPECT_EQ(dc.spool.pkts.load(), 10u);
  EXPECT_EQ(counters_.httpTxPktsFailed.load(), 0u);
  EXPECT_EQ(dc.httpTxInFlight.load(), 0u);

  const size_t before = col_.Count();
  col_.SetStatus(200);
  ASSERT_TRUE(WaitFor([&] { return dc.spool.batches.load() == 0; }));
  EXPECT_EQ(dc.spool.replayed.load(), 5u);
  EXPECT_EQ(dc.spool.pkts.load(), 0u);
  auto reqs = col_.Requests();
  std::set<std::string> delivered;
  for (size_t i = before; i < reqs.size(); i++) {
    const Got& g = reqs[i];
    delivered.insert(FirstPayload(g).substr(0, 2));
    EXPECT_EQ(FirstPayload(g).substr(0, 2),
              fmt::format("b{}", SeqOf(g.Value("X-Exporter-Filename"))));
  }
  EXPECT_EQ(delivered, (std::set<std::string>{"b0", "b1", "b2", "b3", "b4"}));
  EXPECT_EQ(counters_.httpTxPktsFailed.load(), 0u);
}

// At a stop the batches held (queued, in flight) go to the spool; the next transmitter over the
// same directory posts them.
TEST_F(DeliveryTest, SpoolOutlivesTheTransmitter) {
  col_.HangNext(1);
  const DeliveryConfig d = Spooling({});
  {
    auto& tx = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, d);
    ASSERT_TRUE(tx.Start().ok());
    ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
    ASSERT_TRUE(WaitFor([&] { return col_.Arrived() == 1; }));
    ASSERT_TRUE(Post(MakeBatch("acme", {"b", "c"})));
    ASSERT_TRUE(Post(MakeBatch("acme", {"d"})));
    const auto r = tx.Drain(std::chrono::steady_clock::now() + 100ms);
    EXPECT_EQ(r.abandonedBatches, 0u);
    EXPECT_EQ(r.spooledBatches, 3u);
    EXPECT_EQ(r.spooledPkts, 4u);
    EXPECT_EQ(tx.GetDeliveryCounters().spool.batches.load(), 3u);
  }
  col_.Release();
  tx_.reset();
  counters_.httpTxStatus2xx = 0;
  auto& tx2 = MakeTx(kDefaultUdpUrlFormat, {}, nullptr, d);
  ASSERT_TRUE(tx2.Start().ok());
  EXPECT_EQ(tx2.GetDeliveryCounters().spool.batches.load(), 3u);
  ASSERT_TRUE(WaitFor([&] { return tx2.GetDeliveryCounters().spool.batches.load() == 0; }));
  EXPECT_EQ(counters_.httpTxStatus2xx.load(), 3u);
  EXPECT_EQ(tx2.GetDeliveryCounters().spool.replayed.load(), 3u);
  std::set<std::string> bodies;
  for (const Got& g : col_.Requests()) bodies.insert(FirstPayload(g).substr(0, 1));
  EXPECT_TRUE(bodies.count("a") && bodies.count("b") && bodies.count("d"));
}

}  // namespace
}  // namespace vexa
