// Hierarchical, coarse-grained timer wheel driven by a tick count.
//
// Geometry of the program's wheel, InitTW(1024, 16, 3), one tick = 10 ms:
//
//   level | slot (granularity)   | range
//   ------+----------------------+-------------------------------------------
//     0   | 1 tick      (10 ms)  | 1024 ticks      (10.24 s)
//     1   | 64 ticks    (0.64 s) | 65536 ticks     (about 11 minutes)
//     2   | 4096 ticks  (40.96 s)| 4194304 ticks   (about 11.6 hours)
//
// Level 0 fires each timer at its exact tick. A timer placed on a level L >= 1 fires when its
// bucket becomes active, without being moved down to a finer level, so it fires within about one
// level-L slot of its time, earlier or later (a 1025-tick timer fires between about 961 and 1087
// ticks later, depending on where the level-1 slot stood). Timers longer than the last level's
// range wait in its farthest bucket with the remainder in `ticksLeft` and are placed again when
// that bucket comes due.
//
// The timers of a higher-level bucket are spread over the ticks of its slot: at least `minPerTick`
// per tick and at most ceil(count / ticks-per-slot), so a burst of coarse timers cannot stall one
// tick. No placement ever targets the active bucket of a level above 0, so the count seen at the
// first tick of a slot bounds the bucket for the whole slot.
//
// Timers are intrusive (`CHTimerObj`, embedded in their owner): Start, Stop and firing are constant
// time and allocate nothing; the buckets are allocated once by InitTW.
#pragma once

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>

namespace emu {

// A ring link, same rules as DList: a link referring to itself is an empty bucket.
struct cHTimerWheelLink {
  cHTimerWheelLink* next = nullptr;
  cHTimerWheelLink* prev = nullptr;
};

// Main loop only. One slot: the ring of its timers and their number.
struct cHTimerBucket {
  cHTimerWheelLink head;
  uint32_t count = 0;
};

// Main loop only. The callback of a timer; runs on the main loop inside OnTick and may start and
// stop any timer, including its own.
class CHTimerOnEvent {
 public:
  virtual ~CHTimerOnEvent() = default;
  virtual void OnEvent(void* a, void* b) = 0;
};

// Main loop only. One timer, embedded in its user's object. Idle (links clear) or running (linked
// into exactly one bucket). The owner must stop it before the owner is discarded.
struct CHTimerObj : cHTimerWheelLink {
  cHTimerBucket* root = nullptr;
  uint32_t ticksLeft = 0;  // ticks still to wait once the bucket comes due (last level only)
  uint8_t wheel = 0;       // level of the bucket
  uint8_t typeFlags = 0;   // reserved, always 0
  CHTimerOnEvent* cb = nullptr;
  void* cbA = nullptr;
  void* cbB = nullptr;

  // Stores the callback and the two values handed to it. Set once, before the first start.
  void SetCB(CHTimerOnEvent* c, void* a, void* b) {
    cb = c;
    cbA = a;
    cbB = b;
  }
  bool IsRunning() const { return next != nullptr; }
};

// Result code of the wheel's operations.
enum class RCtw : int32_t {
  RC_HTW_OK = 0,
  RC_HTW_ERR_NO_RESOURCES = -1,
  RC_HTW_ERR_TIMER_IS_ON = -2,
  RC_HTW_ERR_NO_LOG2 = -3,
  RC_HTW_ERR_MAX_WHEELS = -4,
  RC_HTW_ERR_NOT_ENOUGH_BITS = -5,
};

// "RC_HTW_OK", "RC_HTW_ERR_TIMER_IS_ON", ...; "Unknown RC_HTW_ERR" for any other value.
std::string String(RCtw rc);

// Main loop only. One level of the wheel.
struct cHTimerOneWheel {
  std::unique_ptr<cHTimerBucket[]> buckets;
  cHTimerBucket* activeBucket = nullptr;  // always &buckets[bucketIndex]
  uint32_t bucketIndex = 0;
  uint32_t ticks = 0;  // times the level advanced
  uint32_t wheelSize = 0;
  uint32_t wheelMask = 0;
  uint32_t tickDone = 0;  // set when bucketIndex wrapped to 0, cleared at the next advance
};

// Per-level spreading state.
struct cnaTimerExData {
  uint32_t cntState = 0;   // ticks elapsed in the level's current slot
  uint32_t cntPerIte = 0;  // timers taken from the active bucket per tick during this slot
  uint32_t cntDiv = 0;     // ticks per slot of this level
};

// Main loop only. The timer store. Its two counters are atomics so that other threads (metrics
// export) may read them; only the main loop writes them.
class CNATimerWheel {
 public:
  static constexpr int kLevels = 4;

  CNATimerWheel() = default;
  CNATimerWheel(const CNATimerWheel&) = delete;
  CNATimerWheel& operator=(const CNATimerWheel&) = delete;

  // Allocates four levels of `wheelSize` buckets. `wheelSize` and `level1Div` must be powers of
  // two from 1 to 2^30 and `maxLevels` at most 4, else RC_HTW_ERR_NO_LOG2. `level1Div` must not
  // exceed `wheelSize` (the geometry is then unusable; not checked).
  [[nodiscard]] RCtw InitTW(uint32_t wheelSize, uint32_t level1Div, uint8_t maxLevels);

  // Starts an idle timer to fire `ticks` ticks from now. Between ticks, n ticks fires at the
  // (n+1)-th OnTick; from inside a level-0 callback, n >= 1 fires n ticks later and 0 fires at the
  // next tick (never again in the tick being processed). Starting a running timer is fatal.
  RCtw Start(CHTimerObj* tmr, uint32_t ticks);

  // Stops a running timer; an idle one is left alone. Always RC_HTW_OK.
  RCtw Stop(CHTimerObj* tmr);

  // Advances one tick: fires every timer due on level 0, and at least `minPerTick` timers of each
  // higher level's active bucket.
  void OnTick(uint32_t minPerTick);

  // Not provided; fatal.
  [[noreturn]] void RefreshTimer(CHTimerObj* tmr, uint32_t ticks);

  uint64_t ActiveTimers() const { return activeTimers.load(std::memory_order_relaxed); }
  uint64_t ProcessedEvents() const { return processedEvents.load(std::memory_order_relaxed); }

  // Level `level`'s advance count (test and diagnostics).
  uint32_t LevelTicks(int level) const { return ticks[level]; }
  const cHTimerOneWheel& Level(int level) const { return timerw[level]; }

  // The counters, for the counter group "timerw" ("activeTimer", "processedEvents"). A counters
  // clear request may store 0 into them on the main loop.
  std::atomic<uint64_t>& ActiveTimersRef() { return activeTimers; }
  std::atomic<uint64_t>& ProcessedEventsRef() { return processedEvents; }

 private:
  RCtw Restart(CHTimerObj* tmr, uint32_t ticks);
  static void Append(cHTimerBucket* b, CHTimerObj* tmr);
  static void Unlink(CHTimerObj* tmr);
  static CHTimerObj* Pop(cHTimerBucket* b);
  static void Advance(cHTimerOneWheel& w);
  void Fire(CHTimerObj* tmr);
  static void Bump(std::atomic<uint64_t>& c, int64_t d) {
    c.store(c.load(std::memory_order_relaxed) + static_cast<uint64_t>(d),
            std::memory_order_relaxed);
  }

  uint32_t ticks[kLevels] = {};
  uint32_t wheelSize = 0;
  uint32_t wheelMask = 0;
  uint32_t wheelShift = 0;
  uint32_t wheelLevel1Shift = 0;
  uint32_t wheelLevel1Err = 0;
  std::atomic<uint64_t> activeTimers{0};
  std::atomic<uint64_t> processedEvents{0};
  cHTimerOneWheel timerw[kLevels];
  [[maybe_unused]] uint8_t state = 0;  // reserved
  uint16_t cntDiv = 0;
  uint8_t maxLevels = 0;
  cnaTimerExData exData[kLevels];
  bool inLevel0 = false;  // level 0's active bucket is being drained
};

}  // namespace emu
