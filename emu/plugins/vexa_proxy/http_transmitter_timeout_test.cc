// ctest-labels: unit;threads;slow
// A collector that never answers: the post ends at the 12 s limit as failed and the next batch is
// posted.
#include <gtest/gtest.h>

#include "emu/plugins/vexa_proxy/http_transmitter.h"
#include "emu/plugins/vexa_proxy/http_transmitter_test_util.h"

namespace vexa {
namespace {

using namespace txtest;

class HttpTransmitterTimeout : public TxFixture {};

TEST_F(HttpTransmitterTimeout, SilentCollectorFailsThePostAfterTheLimit) {
  auto& tx = MakeTx();
  ASSERT_TRUE(tx.Start().ok());
  col_.HangNext(1);
  const auto t0 = std::chrono::steady_clock::now();
  ASSERT_TRUE(Post(MakeBatch("acme", {"a"})));
  ASSERT_TRUE(WaitFor([&] { return col_.Arrived() == 1; }));
  ASSERT_TRUE(Post(MakeBatch("acme", {"b"})));
  // The first post ends at the limit; the collector answers the next one.
  ASSERT_TRUE(WaitFor([&] { return Tenant("acme").HttpTxPostsFailed == 1; }, 30s));
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 11s);
  ASSERT_TRUE(WaitPuts(2));
  const auto c = Tenant("acme");
  EXPECT_EQ(c.HttpTxPosts, 2u);
  EXPECT_EQ(c.HttpTxPostsFailed, 1u);
  EXPECT_EQ(c.HttpTxStatus2xx, 1u);
  EXPECT_EQ(counters_.httpTxPostsFailed.load(), 1u);
  EXPECT_EQ(counters_.httpTxPktsFailed.load(), 1u);
  ASSERT_EQ(col_.Count(), 1u);
  EXPECT_EQ(col_.Requests()[0].Value("X-Exporter-Filename").rfind("nib_agg_1.", 0), 0u);
}

}  // namespace
}  // namespace vexa
