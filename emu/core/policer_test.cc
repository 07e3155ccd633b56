#include "emu/core/policer.h"

#include <gtest/gtest.h>

namespace emu {
namespace {

// A policer on a tick count the test moves by hand.
struct Clocked {
  uint64_t ticks = 1;
  Policer p;
  Clocked(uint64_t cidr, uint64_t bucket) : p(cidr, bucket, [this] { return ticks; }) {}
  // Calls getTokens(1) `n` times; returns how many were granted.
  int Take(int n) {
    int ok = 0;
    for (int i = 0; i < n; i++) ok += p.getTokens(1) ? 1 : 0;
    return ok;
  }
};

TEST(Policer, BurstOfABucketThenTheRate) {
  Clocked c(10000, 16000);
  EXPECT_EQ(c.Take(16001), 16000);  // one tick: the full bucket, then refused
  c.ticks = 2;                      // one tick later: 10000/s * 10 ms = 100 tokens
  EXPECT_EQ(c.Take(101), 100);
  c.ticks = 102;  // a whole second: 10000 tokens
  EXPECT_EQ(c.Take(10001), 10000);
  c.ticks = 100000;  // a long pause refills only up to the bucket
  EXPECT_EQ(c.Take(16001), 16000);
}

TEST(Policer, NoLimitWhenRateIsZero) {
  Clocked c(0, 3);
  EXPECT_EQ(c.Take(1000), 1000);
  EXPECT_TRUE(c.p.getTokens(1000000));
  EXPECT_EQ(c.p.Level(), 3u);  // started full, never touched
}

TEST(Policer, RequestLargerThanLevelTakesNothing) {
  Clocked c(100, 10);
  EXPECT_FALSE(c.p.getTokens(11));
  EXPECT_EQ(c.p.Level(), 10u);
  EXPECT_TRUE(c.p.getTokens(10));
  EXPECT_EQ(c.p.Level(), 0u);
  EXPECT_TRUE(c.p.getTokens(0));
}

TEST(Policer, TickZeroRefillsTheBucketAtEveryCall) {
  Clocked c(100, 5);
  c.ticks = 0;
  EXPECT_EQ(c.Take(50), 50);  // not started as long as the tick count is 0
  EXPECT_EQ(c.p.LastTimeTicks(), 0u);
  c.ticks = 7;
  EXPECT_EQ(c.Take(6), 5);  // starts now, with a full bucket
  EXPECT_EQ(c.p.LastTimeTicks(), 7u);
}

TEST(Policer, FractionsOfATokenAreLostAtEachRefill) {
  struct Case {
    uint64_t cidr;
    uint64_t step;  // ticks per refill
    int refills;
    uint64_t want;  // tokens earned
  } cases[] = {
      {150, 1, 2, 2},  // 1.5 per tick, refilled every tick: 1 + 1
      {150, 2, 1, 3},  // the same two ticks in one refill: 3
      {50, 1, 10, 0},  // half a token per tick never adds up
      {50, 10, 1, 5}, {99, 1, 100, 0}, {100, 1, 3, 3},
  };
  for (const Case& k : cases) {
    Clocked c(k.cidr, 1000);
    ASSERT_TRUE(c.p.getTokens(1000));  // starts full; empty it
    for (int i = 0; i < k.refills; i++) {
      c.ticks += k.step;
      ASSERT_FALSE(c.p.getTokens(1000));  // refills without taking
    }
    EXPECT_EQ(c.p.Level(), k.want) << "cidr " << k.cidr << " step " << k.step;
  }
}

}  // namespace
}  // namespace emu
