// Bounded channels and a waiter that blocks on several channels at once.
//
// Chan<T>: Thread-safe. Any number of senders; receivers may be several for Recv, but a Select
// assumes it is the only receiver of the channels it watches (the main loop owns its five sources).
// Capacity N > 0 is a bounded queue; capacity 0 is a hand-over: Send returns only once a receiver
// took the item (or the channel was closed).
#pragma once

#include <linux/futex.h>
#include <sched.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <climits>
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

namespace chan_detail {

inline void CpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

// Whether the calling thread may run on more than one CPU, learnt at its first spin. A thread bound
// to one CPU never spins: the peer it waits for can only run once it gives the CPU up.
inline bool SpinHelps() {
  thread_local const bool helps = [] {
    cpu_set_t set;
    CPU_ZERO(&set);
    return sched_getaffinity(0, sizeof(set), &set) != 0 || CPU_COUNT(&set) > 1;
  }();
  return helps;
}

// Spins up to `spin` (about 20 us at most) until `ready()` holds. A peer thread that is running
// (the producer of a busy queue, or its consumer) usually makes progress within that time, which
// saves the two system calls and the context switch of sleeping and being woken for every item.
// The callers adapt the time to how their spins end. On one CPU it only looks once.
inline constexpr std::chrono::nanoseconds kMaxSpin = std::chrono::microseconds(20);

template <class F>
bool SpinUntil(F&& ready, std::chrono::nanoseconds spin = kMaxSpin) {
  if (!SpinHelps()) return ready();
  auto deadline = std::chrono::steady_clock::time_point::min();
  for (uint32_t i = 0;; i++) {
    if (ready()) return true;
    CpuRelax();
    if ((i & 63) == 63) {
      const auto now = std::chrono::steady_clock::now();
      if (deadline == std::chrono::steady_clock::time_point::min()) {
        deadline = now + spin;
      } else if (now >= deadline) {
        return ready();
      }
    }
  }
}

// The spin of a hand-over sender waiting for its receiver (most often the main loop) adapts per
// thread: a spin that succeeds keeps the full time; one that fails shortens the next by a quarter,
// down to none after a dozen failures in a row, since on a machine with more running threads than
// cores the receiver is often not running and the spin only takes its core. A thread that no
// longer spins probes with a short spin every 16th wait, so that it finds out when the receiver
// keeps up again. (Receives keep the fixed spin: a busy queue's consumer gains most from it.)
struct ThreadSpin {
  std::chrono::nanoseconds budget = kMaxSpin;
  uint32_t skipped = 0;
};
inline thread_local ThreadSpin tlsSpin;

template <class F>
bool AdaptiveSpinUntil(F&& ready) {
  ThreadSpin& t = tlsSpin;
  std::chrono::nanoseconds spin = t.budget;
  if (spin.count() == 0) {
    if (++t.skipped % 16 != 0) return ready();
    spin = kMaxSpin / 4;
  }
  if (SpinUntil(ready, spin)) {
    t.budget = kMaxSpin;
    return true;
  }
  t.budget =
      t.budget < std::chrono::microseconds(1) ? std::chrono::nanoseconds(0) : t.budget * 3 / 4;
  return false;
}

inline void FutexWait(std::atomic<uint32_t>* addr, uint32_t expected) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAIT_PRIVATE, expected, nullptr,
          nullptr, 0);
}

inline void FutexWakeAll(std::atomic<uint32_t>* addr) {
  syscall(SYS_futex, reinterpret_cast<uint32_t*>(addr), FUTEX_WAKE_PRIVATE, INT32_MAX, nullptr,
          nullptr, 0);
}

}  // namespace chan_detail

// The one wake-up primitive of a waiter: a sequence number that senders bump and the waiter sleeps
// on (a futex, after a short spin). Thread-safe; one waiting thread.
//
// Notify (bump, then read `sleeping_`) and WaitChange (set `sleeping_`, then read the number) form
// a store-load pair on two variables: all four accesses are sequentially consistent, so at least
// one side sees the other's store and a wake-up cannot be lost. The futex itself re-checks the
// number in the kernel before sleeping.
class Waker {
 public:
  uint64_t Seq() const { return seq_.load(std::memory_order_seq_cst); }
  void Notify() {
    seq_.fetch_add(1, std::memory_order_seq_cst);
    if (sleeping_.load(std::memory_order_seq_cst)) chan_detail::FutexWakeAll(&seq_);
  }
  // Sleeps until the sequence number differs from `seen`. The waiter spins first, for a time that
  // adapts to how the waits end: a wait that ends while spinning, or soon after falling asleep,
  // brings the full spin back (a busy peer is about to send); a spin that ends asleep for longer
  // halves the next one down to none, so a loop that only wakes for a 10 ms tick sleeps at once.
  void WaitChange(uint64_t seen) {
    const auto s = static_cast<uint32_t>(seen);
    if (spin_.count() > 0 &&
        chan_detail::SpinUntil([&] { return seq_.load(std::memory_order_acquire) != s; }, spin_)) {
      spin_ = chan_detail::kMaxSpin;
      return;
    }
    const auto slept = std::chrono::steady_clock::now();
    sleeping_.store(true, std::memory_order_seq_cst);
    while (seq_.load(std::memory_order_seq_cst) == s) chan_detail::FutexWait(&seq_, s);
    sleeping_.store(false, std::memory_order_relaxed);
    if (std::chrono::steady_clock::now() - slept < 4 * chan_detail::kMaxSpin) {
      spin_ = chan_detail::kMaxSpin;
    } else {
      spin_ = spin_ < std::chrono::microseconds(1) ? std::chrono::nanoseconds(0) : spin_ / 2;
    }
  }

 private:
  std::atomic<uint32_t> seq_{0};
  std::atomic<bool> sleeping_{false};
  std::chrono::nanoseconds spin_ = chan_detail::kMaxSpin;  // the waiter's own
};

// The part of a channel a Select needs, independent of the item type.
class ChanBase {
 public:
  virtual ~ChanBase() = default;
  // True when a receive would not block (an item is there, or the channel is closed).
  bool Ready() const {
    return avail_.load(std::memory_order_acquire) > 0 || closed_.load(std::memory_order_acquire);
  }
  bool Closed() const { return closed_.load(std::memory_order_acquire); }
  // Registers the waker notified on every send and on close. Call before the waiter starts.
  void SetWaker(Waker* w) {
    std::lock_guard lk(mu_);
    waker_ = w;
  }
  // Number of queued items (for a hand-over: senders waiting).
  size_t Len() const { return avail_.load(std::memory_order_acquire); }

 protected:
  // Takes `mu_`, trying a little before sleeping on it: the sections it guards are a few tens of
  // nanoseconds, far shorter than the sleep and wake-up of a contended mutex (a thread bound to
  // one CPU does not try: the holder cannot run meanwhile).
  std::unique_lock<std::mutex> LockSpin() const {
    for (int i = 0; i < 128 && chan_detail::SpinHelps(); i++) {
      if (mu_.try_lock()) return std::unique_lock<std::mutex>(mu_, std::adopt_lock);
      chan_detail::CpuRelax();
    }
    return std::unique_lock<std::mutex>(mu_);
  }

  mutable std::mutex mu_;
  std::atomic<size_t> avail_{0};
  std::atomic<bool> closed_{false};
  Waker* waker_ = nullptr;
  std::atomic<int> receivers_waiting_{0};
  // Receivers inside a plain blocking Recv: they never give up before taking an item (or seeing
  // the channel closed and empty). Decremented only under `mu_`, with the item taken.
  std::atomic<int> committed_receivers_{0};
};

template <class T>
class Chan : public ChanBase {
 public:
  explicit Chan(size_t capacity) : cap_(capacity) {}
  // A channel that only ever has one receiving thread (the answer of one task, say). A hand-over
  // sender then need not wait for that thread to run once it is inside a plain Recv: the item can
  // only go to it.
  struct OneReceiver {};
  Chan(size_t capacity, OneReceiver) : cap_(capacity), oneReceiver_(true) {}
  Chan(const Chan&) = delete;
  Chan& operator=(const Chan&) = delete;

  size_t Cap() const { return cap_; }

  // Blocking send. Returns false (item dropped) when the channel is or becomes closed before the
  // item was queued (capacity N) or taken (hand-over), or when a hand-over item is drained before
  // it was taken. A false hand-over item never reaches a receiver.
  bool Send(T v) { return SendImpl(std::move(v), nullptr); }

  // Blocking send that also gives up when `st` is stopped while it waits for room (capacity N) or
  // for the receiver (hand-over: the item is withdrawn). Returns false when the item was not
  // queued or taken.
  bool Send(T v, std::stop_token st) {
    std::stop_callback wake(st, [this] {
      std::lock_guard g(mu_);
      not_full_.notify_all();
      taken_cv_.notify_all();
    });
    return SendImpl(std::move(v), &st);
  }

  // Non-blocking send: false when the queue is full, when no receiver waits (hand-over) or when
  // the channel is closed.
  bool Offer(T v) {
    std::unique_lock lk = LockSpin();
    if (closed_.load(std::memory_order_relaxed)) return false;
    if (cap_ > 0) {
      if (q_.size() >= cap_) return false;
      PushLocked(Slot{std::move(v), nullptr}, lk);
      return true;
    }
    if (receivers_waiting_.load(std::memory_order_relaxed) <= static_cast<int>(q_.size()))
      return false;
    PushLocked(Slot{std::move(v), nullptr}, lk);
    return true;
  }

  // Blocking receive; nullopt once the channel is closed and empty.
  std::optional<T> Recv() {
    committed_receivers_.fetch_add(1, std::memory_order_relaxed);
    chan_detail::SpinUntil([&] { return Ready(); });
    std::unique_lock lk = LockSpin();
    receivers_waiting_.fetch_add(1, std::memory_order_relaxed);
    not_empty_.wait(lk, [&] { return !q_.empty() || closed_.load(std::memory_order_relaxed); });
    receivers_waiting_.fetch_sub(1, std::memory_order_relaxed);
    committed_receivers_.fetch_sub(1, std::memory_order_relaxed);
    return PopLocked(lk);
  }

  // Blocking receive that also returns nullopt as soon as `st` is stopped.
  std::optional<T> Recv(std::stop_token st) {
    std::stop_callback wake(st, [this] {
      std::lock_guard g(mu_);
      not_empty_.notify_all();
    });
    std::unique_lock lk = LockSpin();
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
    std::unique_lock lk = LockSpin();
    return PopLocked(lk);
  }

  // Closes the channel: blocked senders return false, receivers drain what is queued then get
  // nullopt. A hand-over's waiting senders are told false, so their items are withdrawn (an item
  // accepted by Offer stays for the receiver). Idempotent.
  void Close() {
    std::lock_guard lk(mu_);
    closed_.store(true, std::memory_order_release);
    if (cap_ == 0) {
      for (auto it = q_.begin(); it != q_.end();) {
        if (it->ho != nullptr) {
          it->ho->store(HandOver::kDropped, std::memory_order_release);
          it = q_.erase(it);
        } else {
          ++it;
        }
      }
      avail_.store(q_.size(), std::memory_order_release);
    }
    not_full_.notify_all();
    not_empty_.notify_all();
    taken_cv_.notify_all();
    if (waker_) waker_->Notify();
  }

  // Drops every queued item without handing it to anyone. Hand-over senders whose item was dropped
  // return false.
  size_t Drain() {
    std::lock_guard lk(mu_);
    size_t n = q_.size();
    for (Slot& s : q_) {
      if (s.ho != nullptr) s.ho->store(HandOver::kDropped, std::memory_order_release);
    }
    q_.clear();
    avail_.store(0, std::memory_order_release);
    not_full_.notify_all();
    if (cap_ == 0) taken_cv_.notify_all();
    return n;
  }

  // Lets a Select-based receiver be counted as waiting, so that Offer on a hand-over can succeed.
  void MarkReceiverWaiting(bool waiting) {
    receivers_waiting_.fetch_add(waiting ? 1 : -1, std::memory_order_relaxed);
  }

 private:
  // What became of a hand-over sender's item; lives on the sender's stack while it waits.
  // Written under `mu_`; atomic so that the waiting sender may spin on it without the lock.
  enum class HandOver : uint8_t { kPending, kTaken, kDropped };
  struct Slot {
    T v;
    std::atomic<HandOver>* ho;  // the waiting hand-over sender, or null
  };

  bool SendImpl(T&& v, const std::stop_token* st) {
    auto stopped = [st] { return st != nullptr && st->stop_requested(); };
    std::unique_lock lk = LockSpin();
    if (cap_ > 0) {
      if (q_.size() >= cap_) {
        // Full: give the receiver a moment before sleeping on the condition variable, and let it
        // take a few items first, so that the two threads do not fight over the lock for every
        // single slot.
        lk.unlock();
        const size_t resume = cap_ - 1 - (cap_ - 1) / 4;
        chan_detail::SpinUntil([&] {
          return avail_.load(std::memory_order_acquire) <= resume ||
                 closed_.load(std::memory_order_relaxed) || stopped();
        });
        lk.lock();
      }
      not_full_.wait(lk, [&] {
        return closed_.load(std::memory_order_relaxed) || stopped() || q_.size() < cap_;
      });
      if (closed_.load(std::memory_order_relaxed) || q_.size() >= cap_) return false;
      PushLocked(Slot{std::move(v), nullptr}, lk);
      return true;
    }
    // A hand-over into a closed channel is refused at once: the item must not sit in the queue
    // where nobody will ever take it.
    if (closed_.load(std::memory_order_relaxed) || stopped()) return false;
    // The only receiver, inside a plain Recv, takes the item whenever it runs: the hand-over is
    // done without waiting for that thread to be scheduled (the answer of a task goes back without
    // holding up the main loop). With several receivers the item could go to another one than the
    // receiver the sender was paired with, so they keep the strict hand-over.
    if (oneReceiver_ &&
        committed_receivers_.load(std::memory_order_relaxed) > static_cast<int>(q_.size())) {
      PushLocked(Slot{std::move(v), nullptr}, lk);
      return true;
    }
    std::atomic<HandOver> ho{HandOver::kPending};
    PushLocked(Slot{std::move(v), &ho}, lk);
    // A running receiver takes the item within microseconds: spin a little before sleeping.
    chan_detail::AdaptiveSpinUntil(
        [&] { return ho.load(std::memory_order_acquire) != HandOver::kPending || stopped(); });
    lk.lock();
    taken_cv_.wait(
        lk, [&] { return ho.load(std::memory_order_relaxed) != HandOver::kPending || stopped(); });
    if (ho.load(std::memory_order_relaxed) ==
        HandOver::kPending) {  // stopped before a receiver took it: withdraw the item
      for (auto it = q_.begin(); it != q_.end(); ++it) {
        if (it->ho == &ho) {
          q_.erase(it);
          break;
        }
      }
      avail_.store(q_.size(), std::memory_order_release);
      return false;
    }
    return ho.load(std::memory_order_relaxed) == HandOver::kTaken;
  }

  // The waker is told only when the queue turns non-empty: its Select is the channel's only
  // receiver and sleeps only after it saw the queue empty, so an item added behind others is found
  // without a wake-up.
  void PushLocked(Slot&& s, std::unique_lock<std::mutex>& lk) {
    const bool wasEmpty = q_.empty();
    q_.push_back(std::move(s));
    avail_.store(q_.size(), std::memory_order_release);
    Waker* w = wasEmpty ? waker_ : nullptr;
    lk.unlock();
    not_empty_.notify_one();
    if (w) w->Notify();
  }
  std::optional<T> PopLocked(std::unique_lock<std::mutex>&) {
    if (q_.empty()) return std::nullopt;
    Slot& s = q_.front();
    std::optional<T> v(std::move(s.v));
    std::atomic<HandOver>* ho = s.ho;
    q_.pop_front();
    avail_.store(q_.size(), std::memory_order_release);
    if (cap_ > 0) {
      not_full_.notify_one();
    } else if (ho != nullptr) {
      ho->store(HandOver::kTaken, std::memory_order_release);
      taken_cv_.notify_all();
    }
    return v;
  }

  const size_t cap_;
  const bool oneReceiver_ = false;
  std::deque<Slot> q_;
  std::condition_variable not_full_, not_empty_, taken_cv_;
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
