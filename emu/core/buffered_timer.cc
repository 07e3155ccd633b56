#include "emu/core/buffered_timer.h"

namespace emu {

Result<std::unique_ptr<BufferedTimer>> BufferedTimer::NewBufferedTimer(
    std::chrono::nanoseconds interval, int capacity) {
  if (capacity <= 0) return Error("invalid parameter");
  return std::unique_ptr<BufferedTimer>(new BufferedTimer(interval, capacity));
}

BufferedTimer::BufferedTimer(std::chrono::nanoseconds interval, int capacity)
    : ticksChan_(static_cast<size_t>(capacity)),
      interval_(interval),
      capacity_(capacity),
      thread_([this](std::stop_token st) { Run(std::move(st)); }) {}

BufferedTimer::~BufferedTimer() {
  Stop();
}

void BufferedTimer::Stop() {
  if (thread_.joinable()) {
    thread_.request_stop();  // wakes the deadline wait and a send waiting for room
    thread_.join();
  }
  ticksChan_.Close();
}

void BufferedTimer::Run(std::stop_token st) {
  auto deadline = std::chrono::steady_clock::now() + interval_;
  for (;;) {
    {
      std::unique_lock lk(mu_);
      cv_.wait_until(lk, st, deadline, [] { return false; });
    }
    if (st.stop_requested()) return;
    const TickTime fired = std::chrono::system_clock::now();
    // Re-arm first, so that a deadline passing while the queue is full is delivered right after.
    deadline = std::chrono::steady_clock::now() + interval_;
    if (!ticksChan_.Send(fired, st)) return;
  }
}

}  // namespace emu
