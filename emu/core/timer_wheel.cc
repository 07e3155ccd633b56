#include "emu/core/timer_wheel.h"

#include <algorithm>

#include "emu/util/fatal.h"

namespace emu {

namespace {

bool IsPow2(uint32_t v) {
  return v >= 1 && v <= (1u << 30) && (v & (v - 1)) == 0;
}

uint32_t Log2(uint32_t v) {
  uint32_t n = 0;
  while (v > 1) {
    v >>= 1;
    n++;
  }
  return n;
}

// 2^shift in 32 bits; a shift of 32 or more counts as 0.
uint32_t Pow2(uint32_t shift) {
  return shift >= 32 ? 0 : (1u << shift);
}

}  // namespace

std::string String(RCtw rc) {
  switch (rc) {
    case RCtw::RC_HTW_OK:
      return "RC_HTW_OK";
    case RCtw::RC_HTW_ERR_NO_RESOURCES:
      return "RC_HTW_ERR_NO_RESOURCES";
    case RCtw::RC_HTW_ERR_TIMER_IS_ON:
      return "RC_HTW_ERR_TIMER_IS_ON";
    case RCtw::RC_HTW_ERR_NO_LOG2:
      return "RC_HTW_ERR_NO_LOG2";
    case RCtw::RC_HTW_ERR_MAX_WHEELS:
      return "RC_HTW_ERR_MAX_WHEELS";
    case RCtw::RC_HTW_ERR_NOT_ENOUGH_BITS:
      return "RC_HTW_ERR_NOT_ENOUGH_BITS";
  }
  return "Unknown RC_HTW_ERR";
}

RCtw CNATimerWheel::InitTW(uint32_t size, uint32_t level1Div, uint8_t levels) {
  for (int l = 0; l < kLevels; l++) {
    if (!IsPow2(size)) return RCtw::RC_HTW_ERR_NO_LOG2;
    cHTimerOneWheel& w = timerw[l];
    w.buckets = std::make_unique<cHTimerBucket[]>(size);
    for (uint32_t i = 0; i < size; i++) {
      w.buckets[i].head.next = &w.buckets[i].head;
      w.buckets[i].head.prev = &w.buckets[i].head;
    }
    w.wheelSize = size;
    w.wheelMask = size - 1;
    w.bucketIndex = 0;
    w.activeBucket = &w.buckets[0];
    w.ticks = 0;
    w.tickDone = 0;
    ticks[l] = 0;
  }
  if (!IsPow2(level1Div)) return RCtw::RC_HTW_ERR_NO_LOG2;
  wheelShift = Log2(size);
  wheelSize = size;
  wheelMask = size - 1;
  wheelLevel1Shift = wheelShift - Log2(level1Div);
  wheelLevel1Err = Pow2(wheelLevel1Shift) - 1;
  maxLevels = levels;
  // A wheel without levels could hold no timer.
  if (maxLevels > kLevels || maxLevels == 0) return RCtw::RC_HTW_ERR_NO_LOG2;
  cntDiv = static_cast<uint16_t>(Pow2(wheelLevel1Shift));
  for (int l = 1; l < kLevels; l++) {
    exData[l] = cnaTimerExData{};
    exData[l].cntDiv = Pow2(static_cast<uint32_t>(l) * wheelLevel1Shift);
  }
  return RCtw::RC_HTW_OK;
}

void CNATimerWheel::Append(cHTimerBucket* b, CHTimerObj* tmr) {
  cHTimerWheelLink* last = b->head.prev;
  tmr->next = &b->head;
  tmr->prev = last;
  last->next = tmr;
  b->head.prev = tmr;
  tmr->root = b;
  b->count++;
}

void CNATimerWheel::Unlink(CHTimerObj* tmr) {
  cHTimerBucket* b = tmr->root;
  if (b->count == 0) Fatal(" counter can't be zero ");
  b->count--;
  tmr->root = nullptr;
  if (tmr->next == nullptr || tmr->prev == nullptr) Fatal(" next can't zero ");
  tmr->prev->next = tmr->next;
  tmr->next->prev = tmr->prev;
  tmr->next = nullptr;
  tmr->prev = nullptr;
}

CHTimerObj* CNATimerWheel::Pop(cHTimerBucket* b) {
  auto* tmr = static_cast<CHTimerObj*>(b->head.next);
  Unlink(tmr);
  return tmr;
}

void CNATimerWheel::Advance(cHTimerOneWheel& w) {
  w.ticks++;
  w.tickDone = 0;
  w.bucketIndex++;
  if (w.bucketIndex == w.wheelSize) {
    w.bucketIndex = 0;
    w.tickDone = 1;
  }
  w.activeBucket = &w.buckets[w.bucketIndex];
}

void CNATimerWheel::Fire(CHTimerObj* tmr) {
  Bump(activeTimers, -1);
  // The timer is idle from here on: the callback may start it again or discard its owner.
  tmr->cb->OnEvent(tmr->cbA, tmr->cbB);
  Bump(processedEvents, 1);
}

RCtw CNATimerWheel::Start(CHTimerObj* tmr, uint32_t t) {
  if (tmr->IsRunning()) Fatal(" can't start a running timer ");
  Bump(activeTimers, 1);
  // Level 0's active bucket is being drained: a 0-tick timer placed there would be taken again in
  // this same tick, and a callback that restarts its own timer for 0 ticks would never let the tick
  // end. It goes to the next tick's bucket instead.
  if (t == 0 && inLevel0) t = 1;
  if (t >= wheelSize) return Restart(tmr, t);
  tmr->ticksLeft = 0;
  tmr->wheel = 0;
  cHTimerOneWheel& w = timerw[0];
  Append(&w.buckets[(w.bucketIndex + t) & wheelMask], tmr);
  return RCtw::RC_HTW_OK;
}

// Places a timer on level 1 and up. Computed in 64 bits so that tick counts near 2^32 do not wrap
// to a short timer.
RCtw CNATimerWheel::Restart(CHTimerObj* tmr, uint32_t t) {
  const uint32_t s = wheelLevel1Shift;
  for (uint32_t l = 1; l < maxLevels; l++) {
    const uint32_t sh = l * s;
    const uint64_t d =
        sh >= 64 ? (t != 0 ? 1 : 0) : ((uint64_t{t} + (uint64_t{1} << sh) - 1) >> sh);
    if (d < wheelSize) {
      tmr->ticksLeft = 0;
      tmr->wheel = static_cast<uint8_t>(l);
      if (tmr->IsRunning()) return RCtw::RC_HTW_ERR_TIMER_IS_ON;
      const uint32_t e = std::max<uint32_t>(static_cast<uint32_t>(d), 2);
      cHTimerOneWheel& w = timerw[l];
      Append(&w.buckets[(w.bucketIndex + e - 1) & wheelMask], tmr);
      return RCtw::RC_HTW_OK;
    }
  }
  // No level reaches that far: wait in the farthest bucket of the last level with the rest.
  const uint32_t m = maxLevels - 1u;
  const uint32_t sh = m * s;
  const uint64_t span = sh >= 64 ? 0 : (uint64_t{wheelSize - 1} << sh);
  tmr->ticksLeft = static_cast<uint32_t>(t - std::min<uint64_t>(span, t));
  tmr->wheel = static_cast<uint8_t>(m);
  if (tmr->IsRunning()) return RCtw::RC_HTW_ERR_TIMER_IS_ON;
  cHTimerOneWheel& w = timerw[m];
  Append(&w.buckets[(w.bucketIndex + wheelSize - 1) & wheelMask], tmr);
  return RCtw::RC_HTW_OK;
}

RCtw CNATimerWheel::Stop(CHTimerObj* tmr) {
  if (!tmr->IsRunning()) return RCtw::RC_HTW_OK;
  Unlink(tmr);
  Bump(activeTimers, -1);
  return RCtw::RC_HTW_OK;
}

void CNATimerWheel::OnTick(uint32_t minPerTick) {
  // Level 0: every timer of the active bucket, first in, first out.
  cHTimerBucket* b = timerw[0].activeBucket;
  inLevel0 = true;
  while (b->head.next != &b->head) {
    CHTimerObj* tmr = Pop(b);
    if (tmr->ticksLeft != 0) {
      // Only with a one-level wheel: the remainder waits another revolution.
      (void)Restart(tmr, tmr->ticksLeft);
      continue;
    }
    Fire(tmr);
  }
  inLevel0 = false;
  Advance(timerw[0]);
  ticks[0]++;

  // Higher levels: spread the active bucket over the ticks of its slot.
  for (uint32_t l = 1; l < maxLevels; l++) {
    cHTimerOneWheel& w = timerw[l];
    cnaTimerExData& ex = exData[l];
    const uint32_t c = w.activeBucket->count;
    if (c != 0) {
      if (ex.cntState == 0) {
        const uint32_t per = ex.cntDiv == 0 ? c : (c + ex.cntDiv - 1) / ex.cntDiv;
        ex.cntPerIte = std::max(per, minPerTick);
      }
      cHTimerBucket* ab = w.activeBucket;
      for (uint32_t taken = 0; taken < ex.cntPerIte && ab->head.next != &ab->head; taken++) {
        CHTimerObj* tmr = Pop(ab);
        if (tmr->ticksLeft != 0) {
          (void)Restart(tmr, tmr->ticksLeft);  // stays counted as active
        } else {
          Fire(tmr);
        }
      }
    }
    ex.cntState++;
    if (ex.cntState == ex.cntDiv) {
      Advance(w);
      ticks[l]++;
      ex.cntState = 0;
    }
  }
}

void CNATimerWheel::RefreshTimer(CHTimerObj*, uint32_t) {
  Fatal(" not implemented yet ");
}

}  // namespace emu
