// Bounded channels and a waiter that blocks on several channels at once.
//
// Chan<T>: Thread-safe. Any number of senders; receivers may be several for Recv, but a Select
// assumes it is the only receiver of the channels it watches (the main loop owns its five sources).
// Capacity N > 0 is a bounded queue; capacity 0 is a hand-over: Send returns only once a receiver
// took the item (or the channel was closed).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>
#include <optional>
#include <random>
#include <stop_token>
#include <vector>

namespace emu {

// The one wake-up primitive of a waiter: a sequence number that senders bump and the waiter sleeps
// on (futex-backed atomic wait). Thread-safe.
class Waker {
 public:
  uint64_t Seq() const { return seq_.load(std::memory_order_acquire); }
  void Notify() {
    seq_.fetch_add(1, std::memory_order_acq_rel);
    if (sleeping_.load(std::memory_order_acquire)) seq_.notify_all();
  }
  // Sleeps until the sequence number differs from `seen`.
  void WaitChange(uint64_t seen) {
    sleeping_.store(true, std::memory_order_seq_cst);
    seq_.wait(seen, std::memory_order_acquire);
    sleeping_.store(false, std::memory_order_relaxed);
  }

 private:
  std::atomic<uint64_t> seq_{0};
  std::atomic<bool> sleeping_{false};
};

// The part of a channel a Select needs, independent of the item type.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  // True when a receive would not block (an item is there, or the channel is closed).
  bool Ready() const { return avail_.load(std::memory_order_acquire) > 0 || closed_.load(std::memory_order_acquire); }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Registers the waker notified on every send and on close. Call before the waiter starts.
  void SetWaker(Waker* w) {
    std::lock_guard lk(mu_);
    waker_ = w;
  }
  // Number of queued items (for a hand-over: senders waiting).
  size_t Len() const { return avail_.load(std::memory_order_acquire); }

 protected:
  mutable std::mutex mu_;
  std::atomic<size_t> avail_{0};
  std::atomic<bool> closed_{false};
  Waker* waker_ = nullptr;
  std::atomic<int> receivers_waiting_{0};
};

template <class T>
class Chan : public ChanBase {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }

  // Blocking send. Returns false (item dropped) when the channel is or becomes closed before the
  // item was queued (capacity N) or taken (hand-over).
  bool Send(T v) {
    std::unique_lock lk(mu_);
    if (cap_ > 0) {
      not_full_.wait(lk, [&] { return closed_.load(std::memory_order_relaxed) || q_.size() < cap_; });
      if (closed_.load(std::memory_order_relaxed)) return false;
      PushLocked(std::move(v), lk);
      return true;
    }
    // A hand-over into a closed channel is refused at once: the item must not sit in the queue
    // where nobody will ever take it.
    if (closed_.load(std::memory_order_relaxed)) return false;
    uint64_t my = ++pushed_seq_;
    PushLocked(std::move(v), lk);
    lk.lock();
    taken_cv_.wait(lk, [&] { return taken_seq_ >= my || closed_.load(std::memory_order_relaxed); });
    return taken_seq_ >= my;
  }

  // Blocking send that also gives up when `st` is stopped while it waits for room (capacity N > 0
  // only). Returns false when the item was not queued (closed, or stopped with no room).
  bool Send(T v, std::stop_token st) {
    std::stop_callback wake(st, [this] {
      std::lock_guard g(mu_);
      not_full_.notify_all();
    });
    std::unique_lock lk(mu_);
    not_full_.wait(lk, [&] {
      return closed_.load(std::memory_order_relaxed) || st.stop_requested() || q_.size() < cap_;
    });
    if (closed_.load(std::memory_order_relaxed) || q_.size() >= cap_) return false;
    PushLocked(std::move(v), lk);
    return true;
  }

  // Non-blocking send: false when the queue is full, when no receiver waits (hand-over) or when
  // the channel is closed.
  bool Offer(T v) {
    std::unique_lock lk(mu_);
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (cap_ > 0) {
      if (q_.size() >= cap_) return false;
      PushLocked(std::move(v), lk);
      return true;
    }
    if (receivers_waiting_.load(std::memory_order_relaxed) <= static_cast<int>(q_.size())) return false;
    uint64_t my = ++pushed_seq_;
    (void)my;
    PushLocked(std::move(v), lk);
    return true;
  }

  // Blocking receive; nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    std::unique_lock lk(mu_);
    receivers_waiting_.fetch_add(1, std::memory_order_relaxed);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_.load(std::memory_order_relaxed); });
    receivers_waiting_.fetch_sub(1, std::memory_order_relaxed);
    return PopLocked(lk);
  }

  // Blocking receive that also returns nullopt as soon as `st` is stopped.
  std::optional<T> Recv(std::stop_token st) {
    std::stop_callback wake(st, [this] {
      std::lock_guard g(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lk(mu_);
    receivers_waiting_.fetch_add(1, std::memory_order_relaxed);
    not_empty_.wait(lk, [&] {
      return !q_.empty() || closed_.load(std::memory_order_relaxed) || st.stop_requested();
    });
    receivers_waiting_.fetch_sub(1, std::memory_order_relaxed);
    if (st.stop_requested()) return std::nullopt;
    return PopLocked(lk);
  }

  // Non-blocking receive.
  std::optional<T> TryRecv() {
    std::unique_lock lk(mu_);
    return PopLocked(lk);
  }

  // Closes the channel: blocked senders return false, receivers drain what is queued then get
  // nullopt. Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_release);
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
    if (waker_) waker_->Notify();
  }

  // Drops every queued item without handing it to anyone. Hand-over senders whose item was dropped
  // stay blocked until Close, which releases them with false.
  size_t Drain() {
    std::lock_guard lk(mu_);
    size_t n = q_.size();
    q_.clear();
    avail_.store(0, std::memory_order_release);
    not_full_.notify_all();
    return n;
  }

  // Lets a Select-based receiver be counted as waiting, so that Offer on a hand-over can succeed.
  void MarkReceiverWaiting(bool waiting) {
    receivers_waiting_.fetch_add(waiting ? 1 : -1, std::memory_order_relaxed);
  }

 private:
  void PushLocked(T&& v, std::unique_lock<std::mutex>& lk) {
    q_.push_back(std::move(v));
    avail_.store(q_.size(), std::memory_order_release);
    Waker* w = waker_;
    lk.unlock();
    not_empty_.notify_one();
    if (w) w->Notify();
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>&) {
    if (q_.empty()) return std::nullopt;
    std::optional<T> v(std::move(q_.front()));
    q_.pop_front();
    avail_.store(q_.size(), std::memory_order_release);
    if (cap_ > 0) {
      not_full_.notify_one();
    } else {
      ++taken_seq_;
      taken_cv_.notify_all();
    }
    return v;
  }

  const size_t cap_;
  std::deque<T> q_;
  std::condition_variable not_full_, not_empty_, taken_cv_;
  uint64_t pushed_seq_ = 0, taken_seq_ = 0;
};

// Waits on several channels at once and picks one of the ready ones uniformly at random.
// Owned by one receiving thread.
class Select {
 public:
  explicit Select(uint64_t seed = std::random_device{}()) : rng_(seed) {}

  // Returns the index in `chans` of a ready channel (null entries are never ready). Blocks until
  // one is ready. Every non-null channel must have `waker()` registered with SetWaker.
  int Wait(const std::vector<ChanBase*>& chans) {
    for (;;) {
      uint64_t seen = waker_.Seq();
      int n = 0;
      int ready[16];
      for (size_t i = 0; i < chans.size() && i < 16; i++) {
        if (chans[i] && chans[i]->Ready()) ready[n++] = static_cast<int>(i);
      }
      if (n == 1) return ready[0];
      if (n > 1) return ready[std::uniform_int_distribution<int>(0, n - 1)(rng_)];
      waker_.WaitChange(seen);
    }
  }
  Waker* waker() { return &waker_; }

 private:
  Waker waker_;
  std::mt19937_64 rng_;
};

}  // namespace emu
