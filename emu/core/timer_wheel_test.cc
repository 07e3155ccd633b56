/*
 * Ticks a wheel by hand and checks when, and in what order, its timers fire. The fixture is also
 * the callback: Make ties a timer to an id, Tick numbers each tick and calls OnTick, and OnEvent
 * logs id and tick, then runs the action registered for that id, which may start or stop timers in
 * mid-tick. A level 0 timer started for n ticks between ticks is expected at the (n+1)-th tick
 * from there; higher levels are checked against a window.
 */
#include "emu/core/timer_wheel.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdint>
#include <functional>
#include <map>
#include <vector>

namespace emu {
namespace {

// A wheel of the program's geometry with a tick counter and a log of firings.
class TimerWheel : public ::testing::Test, public CHTimerOnEvent {
 protected:
  void SetUp() override { ASSERT_EQ(w.InitTW(1024, 16, 3), RCtw::RC_HTW_OK); }

  // Records (timer id, tick number) and runs the timer's action, if any.
  void OnEvent(void* a, void* b) override {
    const int id = static_cast<int>(reinterpret_cast<intptr_t>(a));
    EXPECT_EQ(b, static_cast<void*>(this));
    fired.push_back({id, now});
    auto it = actions.find(id);
    if (it != actions.end()) it->second();
  }

  // Running timers are linked by address, and std::map nodes stay put when others are added. A
  // repeated id returns the same object with its links untouched.
  CHTimerObj* Make(int id) {
    auto& t = timers[id];
    t.SetCB(this, reinterpret_cast<void*>(static_cast<intptr_t>(id)), this);
    return &t;
  }

  void Tick(uint64_t n = 1) {
    for (uint64_t i = 0; i < n; i++) {
      // Counted before OnTick so that callbacks log the current tick, starting at 1; RunUntilFired
      // can then use 0 for "did not fire".
      now++;
      w.OnTick(32);
    }
  }

  // Ticks until timer `id` fired or `limit` ticks passed; returns the tick it fired at, or 0.
  uint64_t RunUntilFired(int id, uint64_t limit) {
    for (uint64_t i = 0; i < limit; i++) {
      size_t before = fired.size();
      Tick();
      for (size_t k = before; k < fired.size(); k++)
        if (fired[k].first == id) return fired[k].second;
    }
    return 0;
  }

  std::vector<int> FiredIds() const {
    std::vector<int> ids;
    for (auto& f : fired) ids.push_back(f.first);
    return ids;
  }

  CNATimerWheel w;
  uint64_t now = 0;
  std::map<int, CHTimerObj> timers;
  std::map<int, std::function<void()>> actions;
  std::vector<std::pair<int, uint64_t>> fired;
};

TEST(TimerWheelInit, Geometry) {
  struct Case {
    uint32_t size, div;
    uint8_t levels;
    RCtw want;
  } cases[] = {
      {1024, 16, 3, RCtw::RC_HTW_OK},          {1000, 16, 3, RCtw::RC_HTW_ERR_NO_LOG2},
      {1024, 10, 3, RCtw::RC_HTW_ERR_NO_LOG2}, {1024, 16, 5, RCtw::RC_HTW_ERR_NO_LOG2},
      {0, 16, 3, RCtw::RC_HTW_ERR_NO_LOG2},    {1024, 0, 3, RCtw::RC_HTW_ERR_NO_LOG2},
      {1024, 16, 4, RCtw::RC_HTW_OK},
  };
  for (const auto& c : cases) {
    CNATimerWheel w;
    EXPECT_EQ(w.InitTW(c.size, c.div, c.levels), c.want)
        << c.size << " " << c.div << " " << int(c.levels);
  }
}

TEST(TimerWheelInit, ResultNames) {
  EXPECT_EQ(String(RCtw::RC_HTW_OK), "RC_HTW_OK");
  EXPECT_EQ(String(RCtw::RC_HTW_ERR_NO_RESOURCES), "RC_HTW_ERR_NO_RESOURCES");
  EXPECT_EQ(String(RCtw::RC_HTW_ERR_TIMER_IS_ON), "RC_HTW_ERR_TIMER_IS_ON");
  EXPECT_EQ(String(RCtw::RC_HTW_ERR_NO_LOG2), "RC_HTW_ERR_NO_LOG2");
  EXPECT_EQ(String(RCtw::RC_HTW_ERR_MAX_WHEELS), "RC_HTW_ERR_MAX_WHEELS");
  EXPECT_EQ(String(RCtw::RC_HTW_ERR_NOT_ENOUGH_BITS), "RC_HTW_ERR_NOT_ENOUGH_BITS");
  EXPECT_EQ(String(static_cast<RCtw>(-6)), "Unknown RC_HTW_ERR");
  EXPECT_EQ(String(static_cast<RCtw>(1)), "Unknown RC_HTW_ERR");
}

// A 0-tick timer lands in the active bucket and fires at the first tick. 1023 is the longest delay
// level 0 takes: bucket 1023 is drained by tick 1024.
TEST_F(TimerWheel, LevelZeroFiresAtExactTick) {
  EXPECT_EQ(w.Start(Make(1), 0), RCtw::RC_HTW_OK);
  EXPECT_EQ(w.Start(Make(2), 1023), RCtw::RC_HTW_OK);
  EXPECT_EQ(timers[2].wheel, 0);
  EXPECT_EQ(w.ActiveTimers(), 2u);
  Tick();
  EXPECT_EQ(fired, (std::vector<std::pair<int, uint64_t>>{{1, 1}}));
  EXPECT_FALSE(timers[1].IsRunning());
  EXPECT_EQ(RunUntilFired(2, 2000), 1024u);
  EXPECT_EQ(w.ActiveTimers(), 0u);
  EXPECT_EQ(w.ProcessedEvents(), 2u);
}

// Append adds at the tail and Pop takes from the head; ids out of numeric order tell start order
// from id order.
TEST_F(TimerWheel, SameTickFiresInStartOrder) {
  for (int id : {3, 1, 2}) w.Start(Make(id), 5);
  Tick(6);
  EXPECT_EQ(FiredIds(), (std::vector<int>{3, 1, 2}));
  for (auto& f : fired) EXPECT_EQ(f.second, 6u);
}

// Delays round up to 64-tick slots: (1024 + 63) >> 6 = 16 and (1025 + 63) >> 6 = 17. Bucket 15
// becomes active after 15 * 64 = 960 ticks, so timer 1 fires at tick 961 and timer 2, one slot
// later, at 1025.
TEST_F(TimerWheel, LevelOnePlacementAndWindow) {
  w.Start(Make(1), 1024);
  EXPECT_EQ(timers[1].wheel, 1);
  EXPECT_EQ(timers[1].root, &w.Level(1).buckets[15]);  // d = 16, offset 15
  w.Start(Make(2), 1025);
  EXPECT_EQ(timers[2].root, &w.Level(1).buckets[16]);  // d = 17, offset 16
  EXPECT_EQ(w.ActiveTimers(), 2u);
  const uint64_t t1 = RunUntilFired(1, 3000);
  EXPECT_GE(t1, 1024u - 64);
  EXPECT_LE(t1, 1024u + 64);
  const uint64_t t2 = RunUntilFired(2, 3000);
  EXPECT_GE(t2, 961u);
  EXPECT_LE(t2, 1087u);
}

// The delay needs 1221 level-2 slots, so the timer first waits 1023 of them with 809792 ticks
// left. That remainder rounds up to 198 slots, offset 197, which gives tick 4190208 + 197 * 4096 +
// 1 = 4997121.
TEST_F(TimerWheel, LongTimerWaitsOnLastLevelCountedOnce) {
  w.Start(Make(1), 5000000);
  EXPECT_EQ(timers[1].wheel, 2);
  EXPECT_EQ(timers[1].ticksLeft, 5000000u - 1023u * 4096u);
  EXPECT_EQ(timers[1].root, &w.Level(2).buckets[1023]);  // just before the active bucket
  // The farthest bucket comes due after 1023 level-2 slots; the timer is placed again.
  Tick(1023u * 4096u + 1);
  EXPECT_TRUE(fired.empty());
  EXPECT_TRUE(timers[1].IsRunning());
  EXPECT_EQ(timers[1].ticksLeft, 0u);
  EXPECT_EQ(w.ActiveTimers(), 1u);
  const uint64_t t = RunUntilFired(1, 1000000);
  EXPECT_GE(t, 5000000u - 4096u - 64u);
  EXPECT_LE(t, 5000000u + 4096u + 64u);
  EXPECT_EQ(w.ActiveTimers(), 0u);
  EXPECT_EQ(w.ProcessedEvents(), 1u);
}

// In 32 bits, 0xFFFFFFFF + 63 would wrap to 62, which is 0 slots, and the timer would land on
// level 1.
TEST_F(TimerWheel, TickCountsNearTheTopDoNotWrapToShortTimers) {
  w.Start(Make(1), 0xFFFFFFFFu);
  EXPECT_EQ(timers[1].wheel, 2);
  EXPECT_EQ(timers[1].ticksLeft, 0xFFFFFFFFu - 1023u * 4096u);
  w.Start(Make(2), 0xFFFFFFFFu - 10);
  EXPECT_EQ(timers[2].wheel, 2);
}

TEST_F(TimerWheel, StopBeforeFiring) {
  for (uint32_t ticks : {0u, 5u, 2000u, 100000u, 5000000u}) {
    CHTimerObj* t = Make(1);
    EXPECT_EQ(w.Start(t, ticks), RCtw::RC_HTW_OK);
    EXPECT_TRUE(t->IsRunning());
    EXPECT_EQ(w.ActiveTimers(), 1u);
    EXPECT_EQ(w.Stop(t), RCtw::RC_HTW_OK);
    EXPECT_FALSE(t->IsRunning());
    EXPECT_EQ(t->root, nullptr);
    EXPECT_EQ(w.ActiveTimers(), 0u) << ticks;
    EXPECT_EQ(w.Stop(t), RCtw::RC_HTW_OK);  // idle: harmless
    // A second decrement would wrap the unsigned counter instead of leaving 0.
    EXPECT_EQ(w.ActiveTimers(), 0u);
  }
  // Longer than a full turn of level 1 (65536 ticks), so a timer left linked on level 0 or 1 would
  // have fired.
  Tick(70000);
  EXPECT_TRUE(fired.empty());
  // Every bucket count is back to zero.
  for (int l = 0; l < 3; l++)
    for (uint32_t i = 0; i < 1024; i++) ASSERT_EQ(w.Level(l).buckets[i].count, 0u);
}

TEST_F(TimerWheel, CallbackRestartsItselfPeriodically) {
  CHTimerObj* t = Make(1);
  // The callback runs while its own bucket is still active, so 10 ticks means exactly 10 later:
  // bucket 9 plus 10 is bucket 19, drained at tick 20.
  actions[1] = [&] { w.Start(t, 10); };
  w.Start(t, 9);
  Tick(35);
  EXPECT_EQ(fired, (std::vector<std::pair<int, uint64_t>>{{1, 10}, {1, 20}, {1, 30}}));
  EXPECT_EQ(w.ActiveTimers(), 1u);
}

// A callback that restarts its own timer for 0 ticks must not keep the tick from ending: the
// timer fires once per tick.
TEST_F(TimerWheel, ZeroTickRestartFromCallbackFiresAtNextTick) {
  CHTimerObj* t = Make(1);
  CHTimerObj* other = Make(2);
  actions[1] = [&] {
    w.Start(t, 0);
    // At tick 2 timer 1 fires first and timer 2 is still linked behind it; starting it again
    // without this check would be fatal.
    if (!other->IsRunning()) w.Start(other, 0);
  };
  w.Start(t, 0);
  Tick(3);
  // Timer 2, started for 0 ticks from timer 1's callback at tick 1 and again at tick 3, fires at
  // the tick after each start.
  EXPECT_EQ(fired, (std::vector<std::pair<int, uint64_t>>{{1, 1}, {1, 2}, {2, 2}, {1, 3}}));
  EXPECT_EQ(w.ActiveTimers(), 2u);
}

TEST_F(TimerWheel, CallbackStopsATimerDueInTheSameTick) {
  CHTimerObj* b = Make(2);
  // OnTick reads the head of the ring again after each callback, so a timer unlinked here is
  // simply no longer found.
  actions[1] = [&] { w.Stop(b); };
  w.Start(Make(1), 3);
  w.Start(b, 3);
  w.Start(Make(3), 3);
  Tick(5);
  EXPECT_EQ(FiredIds(), (std::vector<int>{1, 3}));
  EXPECT_EQ(w.ActiveTimers(), 0u);
}

// A full level-1 bucket is spread over the 64 ticks of its slot, at least 32 per tick.
TEST_F(TimerWheel, HigherLevelBurstIsSpreadOverTheSlot) {
  // 6400 timers give ceil(6400 / 64) = 100 per tick for 64 ticks. For 40 the quotient is 1, so the
  // minimum of 32 applies and 8 remain for the next tick.
  struct Case {
    int n;
    std::vector<size_t> perTick;
  } cases[] = {{6400, std::vector<size_t>(64, 100)}, {40, {32, 8}}, {32, {32}}};
  for (const auto& c : cases) {
    CNATimerWheel wheel;
    ASSERT_EQ(wheel.InitTW(1024, 16, 3), RCtw::RC_HTW_OK);
    struct Count : CHTimerOnEvent {
      size_t n = 0;
      void OnEvent(void*, void*) override { n++; }
    } cnt;
    std::vector<CHTimerObj> ts(c.n);
    for (auto& t : ts) {
      t.SetCB(&cnt, nullptr, nullptr);
      wheel.Start(&t, 1024);
    }
    std::vector<size_t> perTick;
    for (int i = 0; i < 3000 && cnt.n < static_cast<size_t>(c.n); i++) {
      size_t before = cnt.n;
      wheel.OnTick(32);
      // Recording starts at the first tick that fires something; later empty ticks are kept as 0,
      // so a gap in the spreading would show.
      if (cnt.n != before || !perTick.empty()) perTick.push_back(cnt.n - before);
    }
    EXPECT_EQ(perTick, c.perTick) << c.n;
    EXPECT_EQ(wheel.ActiveTimers(), 0u);
    EXPECT_EQ(wheel.ProcessedEvents(), static_cast<uint64_t>(c.n));
  }
}

TEST_F(TimerWheel, MisuseIsFatal) {
  CHTimerObj* t = Make(1);
  w.Start(t, 5);
  // The statement runs in a child process, so the parent's wheel is unchanged and the timer is
  // still running afterwards. The pattern is matched against stderr only; dup2 sends stdout there
  // too.
  EXPECT_EXIT(
      {
        dup2(2, 1);
        w.Start(t, 5);
      },
      ::testing::ExitedWithCode(1), " can't start a running timer ");
  EXPECT_EXIT(
      {
        dup2(2, 1);
        w.RefreshTimer(t, 5);
      },
      ::testing::ExitedWithCode(1), " not implemented yet ");
  w.Stop(t);
}

}  // namespace
}  // namespace emu
