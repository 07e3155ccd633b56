/*
 * Joins the tick queue to the timer wheel and turns durations into wheel ticks. The constructor
 * builds the tick source, then the wheel, then fills the counter group with pointers to the live
 * atomics, so readings need no copying. Start converts a duration to whole ticks, and
 * DurationString supplies its fatal message, using Frac for decimal fractions.
 */
#include "emu/core/timer_ctx.h"

#include <limits>

#include "emu/util/fatal.h"

namespace emu {

TimerCtx::TimerCtx() {
  auto bt = BufferedTimer::NewBufferedTimer(kTick, kTickQueueCapacity);
  if (!bt.ok()) Fatal(bt.error().What());
  timer = std::move(bt).value();
  if (timerw.InitTW(1024, 16, 3) != RCtw::RC_HTW_OK) Fatal("can't init timew");
  for (const auto& c : CounterRefs()) {
    Cdb.Add(CCounterRec{
        .Counter = c.value, .Name = c.name, .Help = c.help, .Unit = c.unit, .Gauge = c.gauge});
  }
}

void TimerCtx::Start(CHTimerObj* tmr, std::chrono::nanoseconds d) {
  owner.Check();
  // Checked before the division, which truncates toward zero: -5ms would otherwise become 0 ticks
  // and start a timer.
  if (d.count() < 0) Fatal(DurationString(d));
  // A duration beyond the 32-bit tick range (about 497 days) is held at the longest timer rather
  // than wrapped to a short one.
  const auto t = static_cast<uint64_t>(d / kTick);
  (void)timerw.Start(tmr, t > std::numeric_limits<uint32_t>::max()
                              ? std::numeric_limits<uint32_t>::max()
                              : static_cast<uint32_t>(t));
}

std::array<TimerCounterRef, 3> TimerCtx::CounterRefs() {
  return {{
      {"activeTimer", "active timers", "timers", &timerw.ActiveTimersRef(), true},
      {"processedEvents", "processed events", "", &timerw.ProcessedEventsRef()},
      {"ticks", "ticks", "ops", &Ticks},
  }};
}

namespace {

// v / 10^prec with the trailing zeros of the fraction dropped.
std::string Frac(uint64_t v, int prec) {
  uint64_t p = 1;
  for (int i = 0; i < prec; i++) p *= 10;
  std::string s = std::to_string(v / p);
  uint64_t f = v % p;
  if (f != 0) {
    std::string fs = std::to_string(f);
    // Restores leading zeros lost by to_string: v = 1050000 with prec 6 leaves f = 50000, padded
    // to "050000" and trimmed to give "1.05".
    fs.insert(0, static_cast<size_t>(prec) - fs.size(), '0');
    while (fs.back() == '0') fs.pop_back();
    s += "." + fs;
  }
  return s;
}

}  // namespace

std::string TimerCtx::DurationString(std::chrono::nanoseconds d) {
  const int64_t ns = d.count();
  if (ns == 0) return "0s";
  const bool neg = ns < 0;
  // Negating in unsigned arithmetic also covers the most negative int64_t, whose magnitude does
  // not fit in the signed type.
  uint64_t u = neg ? uint64_t{0} - static_cast<uint64_t>(ns) : static_cast<uint64_t>(ns);
  std::string out;
  if (u < 1000) {
    out = std::to_string(u) + "ns";
  } else if (u < 1000000) {
    out = Frac(u, 3) + "\u00b5s";
  } else if (u < 1000000000) {
    out = Frac(u, 6) + "ms";
  } else {
    constexpr uint64_t kMin = 60ull * 1000000000ull, kHour = 60 * kMin;
    const uint64_t h = u / kHour;
    u -= h * kHour;
    const uint64_t m = u / kMin;
    u -= m * kMin;
    if (h != 0) out += std::to_string(h) + "h";
    // Zero minutes are kept after hours, so one hour reads "1h0m0s", while 90s reads "1m30s".
    if (h != 0 || m != 0) out += std::to_string(m) + "m";
    out += Frac(u, 9) + "s";
  }
  return neg ? "-" + out : out;
}

}  // namespace emu
