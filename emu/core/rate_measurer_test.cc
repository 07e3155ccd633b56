#include "emu/core/rate_measurer.h"

#include <gtest/gtest.h>

#include <vector>

namespace emu {
namespace {

using namespace std::chrono_literals;

struct Counter : RateMeasureUser {
  uint64_t value = 0;
  std::vector<uint64_t> rates;
  uint64_t GetMeasuredValueNow() override { return value; }
  void UpdateRate(uint64_t rate) override { rates.push_back(rate); }
};

// Drives a real timer context tick by tick (the main loop's work) with an injected clock.
class RateMeasurerTest : public ::testing::Test {
 protected:
  std::unique_ptr<RateMeasurer> Make(double alpha, std::chrono::nanoseconds d = 1s) {
    cfg.Alpha = alpha;
    cfg.Duration = d;
    return std::make_unique<RateMeasurer>(&user, &tctx, &cfg, [this] { return now; });
  }
  // Handles ticks until the measurer samples (its timer re-arms), at most `limit` ticks; returns
  // the number of ticks handled.
  uint32_t TicksUntilSample(uint32_t limit) {
    uint64_t before = tctx.ProcessedEvents();
    for (uint32_t i = 1; i <= limit; ++i) {
      tctx.HandleTicks();
      if (tctx.ProcessedEvents() != before) return i;
    }
    return 0;
  }

  TimerCtx tctx;
  RateMeasurerConfig cfg;
  Counter user;
  RateMeasurer::Clock::time_point now{};
};

TEST_F(RateMeasurerTest, BaselineAfterFiveSecondsThenSmoothedRates) {
  auto m = Make(0.5);
  EXPECT_TRUE(m->IsRunning());
  uint32_t first = TicksUntilSample(600);
  EXPECT_GE(first, 500u);
  EXPECT_LE(first, 501u);
  EXPECT_TRUE(user.rates.empty());  // the baseline reports nothing

  user.value = 1000;
  now += 1s;
  uint32_t next = TicksUntilSample(200);
  EXPECT_GE(next, 100u);
  EXPECT_LE(next, 101u);
  user.value = 2000;
  now += 1s;
  ASSERT_NE(TicksUntilSample(200), 0u);
  EXPECT_EQ(user.rates, (std::vector<uint64_t>{500, 750}));
  EXPECT_EQ(m->GetLastRate(), 750u);

  // The elapsed time comes from the clock, not from the ticks: 3000 more over 2 s is 1500/s.
  user.value = 5000;
  now += 2s;
  ASSERT_NE(TicksUntilSample(200), 0u);
  EXPECT_EQ(m->GetLastRate(), 375u + 750u);

  m->OnRemove();
  EXPECT_FALSE(m->IsRunning());
  EXPECT_EQ(tctx.ActiveTimers(), 0u);
}

TEST_F(RateMeasurerTest, AlphaAndEdgeSamples) {
  struct Case {
    double alpha;
    std::vector<uint64_t> values;  // one per second after the baseline 0
    std::vector<uint64_t> want;
  } cases[] = {
      {1.0, {1000, 1500, 1500}, {1000, 500, 0}},  // raw per-second samples
      {0.0, {1000, 5000}, {0, 0}},                // keeps the first rate for ever
      // 0.3: trunc(0 * 0.7) + trunc(0.3 * 999) = 299; trunc(299 * 0.7) + trunc(0.3 * 1) = 209.
      {0.3, {999, 1000}, {299, 209}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.alpha);
    user = Counter{};
    auto m = Make(c.alpha);
    ASSERT_NE(TicksUntilSample(600), 0u);
    for (uint64_t v : c.values) {
      user.value = v;
      now += 1s;
      ASSERT_NE(TicksUntilSample(200), 0u);
    }
    EXPECT_EQ(user.rates, c.want);
  }
}

TEST_F(RateMeasurerTest, CounterGoingBackTakesNewBaseline) {
  auto m = Make(1.0);
  user.value = 5000;
  ASSERT_NE(TicksUntilSample(600), 0u);
  user.value = 10;  // cleared by its owner
  now += 1s;
  ASSERT_NE(TicksUntilSample(200), 0u);
  EXPECT_TRUE(user.rates.empty());  // no rate from a wrapped difference
  user.value = 110;
  now += 1s;
  ASSERT_NE(TicksUntilSample(200), 0u);
  EXPECT_EQ(user.rates, (std::vector<uint64_t>{100}));
}

TEST_F(RateMeasurerTest, NoTimePassedReportsNothing) {
  auto m = Make(1.0);
  ASSERT_NE(TicksUntilSample(600), 0u);
  user.value = 100;  // the clock stands still
  ASSERT_NE(TicksUntilSample(200), 0u);
  EXPECT_TRUE(user.rates.empty());
  now += 1s;
  ASSERT_NE(TicksUntilSample(200), 0u);
  EXPECT_EQ(user.rates, (std::vector<uint64_t>{100}));
}

TEST_F(RateMeasurerTest, DestroyingStopsTheTimer) {
  {
    auto m = Make(0.5);
    EXPECT_EQ(tctx.ActiveTimers(), 1u);
  }
  EXPECT_EQ(tctx.ActiveTimers(), 0u);
}

}  // namespace
}  // namespace emu
