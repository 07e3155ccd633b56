// ctest-labels: unit;threads
#include "emu/core/timer_ctx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>
#include <vector>

namespace emu {
namespace {

using namespace std::chrono_literals;

struct Counter : CHTimerOnEvent {
  int n = 0;
  void OnEvent(void*, void*) override { n++; }
};

// Waits up to 10 s for `cond`.
template <class F>
bool WaitFor(F cond) {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(1ms);
  }
  return true;
}

TEST(TimerCtx, DurationsRoundDownToTicks) {
  TimerCtx ctx;
  struct Case {
    std::chrono::nanoseconds d;
    int firesAtHandledTick;  // between ticks, n ticks fire at the (n+1)-th tick handled
  } cases[] = {{0ms, 1}, {9ms, 1}, {10ms, 2}, {25ms, 3}, {1s, 101}};
  for (const auto& c : cases) {
    Counter cb;
    CHTimerObj t;
    t.SetCB(&cb, nullptr, nullptr);
    ctx.Start(&t, c.d);
    EXPECT_TRUE(ctx.IsRunning(&t));
    int at = 0;
    for (int i = 1; i <= 200 && at == 0; i++) {
      ctx.HandleTicks();
      if (cb.n != 0) at = i;
    }
    EXPECT_EQ(at, c.firesAtHandledTick) << c.d.count();
    EXPECT_FALSE(ctx.IsRunning(&t));
  }
}

TEST(TimerCtx, TicksAndCounters) {
  TimerCtx ctx;
  Counter cb;
  CHTimerObj a, b;
  a.SetCB(&cb, nullptr, nullptr);
  b.SetCB(&cb, nullptr, nullptr);
  ctx.StartTicks(&a, 3);
  ctx.StartTicks(&b, 500);
  EXPECT_EQ(ctx.ActiveTimers(), 2u);
  for (int i = 0; i < 150; i++) ctx.HandleTicks();
  EXPECT_EQ(ctx.GetTicks(), 150u);
  EXPECT_DOUBLE_EQ(ctx.TicksInSec(), 1.5);
  EXPECT_EQ(ctx.ActiveTimers(), 1u);
  EXPECT_EQ(ctx.ProcessedEvents(), 1u);

  auto refs = ctx.CounterRefs();
  ASSERT_EQ(refs.size(), 3u);
  EXPECT_STREQ(refs[0].name, "activeTimer");
  EXPECT_STREQ(refs[0].help, "active timers");
  EXPECT_STREQ(refs[0].unit, "timers");
  EXPECT_STREQ(refs[1].name, "processedEvents");
  EXPECT_STREQ(refs[1].help, "processed events");
  EXPECT_STREQ(refs[1].unit, "");
  EXPECT_STREQ(refs[2].name, "ticks");
  EXPECT_STREQ(refs[2].help, "ticks");
  EXPECT_STREQ(refs[2].unit, "ops");
  EXPECT_EQ(refs[0].value->load(), 1u);
  EXPECT_EQ(refs[1].value->load(), 1u);
  EXPECT_EQ(refs[2].value->load(), 150u);

  // A counters clear zeroes all three, the tick count included; the wheel keeps working.
  for (auto& r : refs) r.value->store(0);
  EXPECT_EQ(ctx.GetTicks(), 0u);
  ctx.Stop(&b);
  CHTimerObj c;
  c.SetCB(&cb, nullptr, nullptr);
  ctx.StartTicks(&c, 0);
  ctx.HandleTicks();
  EXPECT_EQ(cb.n, 2);
  EXPECT_EQ(ctx.ProcessedEvents(), 1u);
  EXPECT_EQ(ctx.GetTicks(), 1u);
}

TEST(TimerCtx, DurationText) {
  struct Case {
    std::chrono::nanoseconds d;
    const char* want;
  } cases[] = {
      {0ns, "0s"},         {-5ms, "-5ms"},
      {-1500us, "-1.5ms"}, {-1ns, "-1ns"},
      {-2us, "-2\u00b5s"}, {-1500ms, "-1.5s"},
      {-90s, "-1m30s"},    {-1h, "-1h0m0s"},
      {10ms, "10ms"},      {-3723500ms, "-1h2m3.5s"},
  };
  for (const auto& c : cases) EXPECT_EQ(TimerCtx::DurationString(c.d), c.want);
}

TEST(TimerCtxDeathTest, NegativeDurationIsFatal) {
  // The context (and its tick thread) exists only in the child.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        TimerCtx ctx;
        CHTimerObj t;
        ctx.Start(&t, -5ms);
      },
      ::testing::ExitedWithCode(1), "^-5ms\n$");
}

// The way the main loop takes ticks: select on the tick queue, take one, handle it.
TEST(TimerCtx, MainLoopTakesTicksThroughSelect) {
  TimerCtx ctx;
  Select sel;
  ctx.GetC().SetWaker(sel.waker());
  Counter cb;
  CHTimerObj t;
  t.SetCB(&cb, nullptr, nullptr);
  ctx.StartTicks(&t, 2);
  std::vector<TickTime> got;
  while (cb.n == 0) {
    ASSERT_EQ(sel.Wait({&ctx.GetC()}), 0);
    auto tick = ctx.GetC().TryRecv();
    ASSERT_TRUE(tick.has_value());
    got.push_back(*tick);
    ctx.HandleTicks();
  }
  EXPECT_EQ(ctx.GetTicks(), 3u);
  ASSERT_EQ(got.size(), 3u);
  // Ticks are spaced by at least the interval.
  for (size_t i = 1; i < got.size(); i++) EXPECT_GE(got[i] - got[i - 1], 10ms);
  EXPECT_EQ(ctx.GetC().Cap(), 50u);
}

TEST(BufferedTimer, RefusesNonPositiveCapacity) {
  for (int cap : {0, -1}) {
    auto bt = BufferedTimer::NewBufferedTimer(10ms, cap);
    ASSERT_FALSE(bt.ok());
    EXPECT_EQ(bt.error().What(), "invalid parameter");
  }
}

// A receiver stalled far longer than the queue can absorb finds `capacity` ticks queued and one
// more on its way; the ticks of the stall beyond them are lost, and the next tick is fired only
// once the queue has room.
TEST(BufferedTimer, StalledReceiverGetsCapacityPlusOneTicks) {
  auto bt = BufferedTimer::NewBufferedTimer(20ms, 3);
  ASSERT_TRUE(bt.ok());
  Chan<TickTime>& c = (*bt)->GetC();
  ASSERT_TRUE(WaitFor([&] { return c.Len() == 3; }));
  std::this_thread::sleep_for(300ms);  // the stalled main loop
  EXPECT_EQ(c.Len(), 3u);
  const TickTime resumed = std::chrono::system_clock::now();
  std::vector<TickTime> got;
  for (int i = 0; i < 6; i++) got.push_back(*c.Recv());
  int before = 0;
  for (auto t : got) before += t < resumed ? 1 : 0;
  EXPECT_EQ(before, 4);
  for (size_t i = 1; i < got.size(); i++) EXPECT_GT(got[i], got[i - 1]);
  EXPECT_GE(got[5] - got[4], 20ms);
}

TEST(BufferedTimer, StopEndsThreadBlockedOnFullQueue) {
  auto bt = BufferedTimer::NewBufferedTimer(1ms, 1);
  ASSERT_TRUE(bt.ok());
  Chan<TickTime>& c = (*bt)->GetC();
  ASSERT_TRUE(WaitFor([&] { return c.Len() == 1; }));
  (*bt)->Stop();  // returns although the thread waits for room
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(c.Recv().has_value());
  EXPECT_FALSE(c.Recv().has_value());
  (*bt)->Stop();  // idempotent
}

}  // namespace
}  // namespace emu
