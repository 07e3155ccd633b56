// ctest-labels: unit;threads
#include "emu/util/chan.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <optional>
#include <stop_token>
#include <thread>
#include <vector>

namespace emu {
namespace {

using namespace std::chrono_literals;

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

// A sender thread whose result can be awaited with a deadline.
struct AsyncSend {
  std::atomic<int> result{-1};  // -1 still waiting, 0 false, 1 true
  Chan<int>& ch;
  std::jthread th;
  AsyncSend(Chan<int>& c, int v) : ch(c), th([&c, v, this] { result = c.Send(v) ? 1 : 0; }) {}
  // A sender still blocked after a failed check is released so that the test can end.
  ~AsyncSend() {
    if (result.load() == -1) ch.Close();
  }
  bool Done() {
    return WaitFor([&] { return result.load() != -1; });
  }
};

TEST(Chan, BoundedQueueKeepsOrderAndBound) {
  Chan<int> c(3);
  EXPECT_EQ(c.Cap(), 3u);
  EXPECT_FALSE(c.Ready());
  EXPECT_FALSE(c.TryRecv().has_value());
  EXPECT_TRUE(c.Send(1));
  EXPECT_TRUE(c.Offer(2));
  EXPECT_TRUE(c.Send(3));
  EXPECT_FALSE(c.Offer(4));  // full
  EXPECT_EQ(c.Len(), 3u);
  EXPECT_TRUE(c.Ready());

  AsyncSend s(c, 5);  // waits for room
  EXPECT_EQ(*c.Recv(), 1);
  ASSERT_TRUE(s.Done());
  EXPECT_EQ(s.result, 1);
  EXPECT_EQ(*c.TryRecv(), 2);
  EXPECT_EQ(*c.TryRecv(), 3);
  EXPECT_EQ(*c.TryRecv(), 5);
  EXPECT_FALSE(c.TryRecv().has_value());
  EXPECT_FALSE(c.Ready());
}

TEST(Chan, HandOverWaitsForTheReceiver) {
  Chan<int> c(0);
  EXPECT_FALSE(c.Offer(1));  // nobody waits
  AsyncSend s(c, 7);
  ASSERT_TRUE(WaitFor([&] { return c.Len() == 1; }));
  EXPECT_EQ(s.result, -1);  // not taken yet
  EXPECT_TRUE(c.Ready());
  EXPECT_EQ(*c.Recv(), 7);
  ASSERT_TRUE(s.Done());
  EXPECT_EQ(s.result, 1);

  // Offer succeeds once a receiver waits in Recv.
  std::atomic<int> got{0};
  std::jthread r([&] { got = *c.Recv(); });
  ASSERT_TRUE(WaitFor([&] { return c.Offer(9); }));
  r.join();
  EXPECT_EQ(got, 9);
}

// One receiver: a sender whose receiver is inside Recv is done at once, and the item reaches that
// receiver even when the channel is closed right after. Without a receiver it still waits.
TEST(Chan, OneReceiverHandOverCompletesForTheWaitingReceiver) {
  for (int round = 0; round < 50; round++) {
    Chan<int> c(0, Chan<int>::OneReceiver{});
    std::optional<int> got;
    std::jthread r([&] { got = c.Recv(); });
    EXPECT_TRUE(c.Send(round));
    c.Close();
    r.join();
    ASSERT_TRUE(got.has_value()) << "round " << round;
    EXPECT_EQ(*got, round);
  }
  Chan<int> c(0, Chan<int>::OneReceiver{});
  AsyncSend s(c, 7);
  ASSERT_TRUE(WaitFor([&] { return c.Len() == 1; }));
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(s.result, -1);  // no receiver: not taken yet
  EXPECT_EQ(*c.Recv(), 7);
  ASSERT_TRUE(s.Done());
  EXPECT_EQ(s.result, 1);
}

TEST(Chan, CloseReleasesSendersAndLetsReceiversDrain) {
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  AsyncSend blocked(c, 2);
  ASSERT_TRUE(WaitFor([&] { return blocked.result == -1 && c.Len() == 1; }));
  c.Close();
  c.Close();  // idempotent
  ASSERT_TRUE(blocked.Done());
  EXPECT_EQ(blocked.result, 0);
  EXPECT_TRUE(c.Closed());
  EXPECT_TRUE(c.Ready());
  EXPECT_FALSE(c.Send(3));
  EXPECT_FALSE(c.Offer(3));
  EXPECT_EQ(*c.Recv(), 1);  // queued before the close
  EXPECT_FALSE(c.Recv().has_value());
  EXPECT_FALSE(c.TryRecv().has_value());
}

// A hand-over sender released by Close was told its item was dropped: no receiver may get it.
TEST(Chan, CloseOfHandOverWithdrawsTheWaitingItem) {
  Chan<int> c(0);
  AsyncSend s(c, 4);
  ASSERT_TRUE(WaitFor([&] { return c.Len() == 1; }));
  c.Close();
  ASSERT_TRUE(s.Done());
  EXPECT_EQ(s.result, 0);
  EXPECT_FALSE(c.TryRecv().has_value());
  EXPECT_FALSE(c.Recv().has_value());
}

TEST(Chan, DrainDropsQueuedItems) {
  Chan<int> c(2);
  ASSERT_TRUE(c.Send(1));
  ASSERT_TRUE(c.Send(2));
  AsyncSend s(c, 3);
  ASSERT_TRUE(WaitFor([&] { return c.Len() == 2; }));
  EXPECT_GE(c.Drain(), 2u);
  ASSERT_TRUE(s.Done());  // room again
  EXPECT_EQ(s.result, 1);
  c.Drain();
  EXPECT_FALSE(c.TryRecv().has_value());
  EXPECT_FALSE(c.Ready());
}

// Draining a hand-over releases the senders whose items were dropped, and later hand-overs still
// complete as soon as their item is taken.
TEST(Chan, DrainOfHandOverReleasesSendersAndKeepsLaterHandOversWorking) {
  Chan<int> c(0);
  {
    AsyncSend dropped(c, 1);
    ASSERT_TRUE(WaitFor([&] { return c.Len() == 1; }));
    EXPECT_EQ(c.Drain(), 1u);
    ASSERT_TRUE(dropped.Done());
    EXPECT_EQ(dropped.result, 0);
  }
  for (int i = 0; i < 3; i++) {
    AsyncSend s(c, 10 + i);
    EXPECT_EQ(*c.Recv(), 10 + i);
    const bool done = s.Done();
    if (!done) c.Close();  // lets the thread end before the failure is reported
    ASSERT_TRUE(done) << "hand-over " << i << " never completed";
    EXPECT_EQ(s.result, 1);
  }
}

TEST(Chan, SendWithStopToken) {
  // Bounded: a stop releases a sender waiting for room.
  Chan<int> c(1);
  ASSERT_TRUE(c.Send(1));
  std::stop_source ss;
  std::atomic<int> res{-1};
  std::jthread t([&] { res = c.Send(2, ss.get_token()) ? 1 : 0; });
  ASSERT_TRUE(WaitFor([&] { return c.Len() == 1; }));
  ss.request_stop();
  ASSERT_TRUE(WaitFor([&] { return res != -1; }));
  EXPECT_EQ(res, 0);
  EXPECT_EQ(*c.TryRecv(), 1);
  EXPECT_FALSE(c.TryRecv().has_value());

  // Hand-over: completes when taken; a stop withdraws the item.
  Chan<int> h(0);
  std::stop_source s2;
  std::atomic<int> r2{-1};
  std::jthread t2([&] { r2 = h.Send(5, s2.get_token()) ? 1 : 0; });
  EXPECT_EQ(*h.Recv(), 5);
  ASSERT_TRUE(WaitFor([&] { return r2 != -1; }));
  EXPECT_EQ(r2, 1);
  std::stop_source s3;
  std::atomic<int> r3{-1};
  std::jthread t3([&] { r3 = h.Send(6, s3.get_token()) ? 1 : 0; });
  ASSERT_TRUE(WaitFor([&] { return h.Len() == 1; }));
  s3.request_stop();
  ASSERT_TRUE(WaitFor([&] { return r3 != -1; }));
  EXPECT_EQ(r3, 0);
  EXPECT_FALSE(h.TryRecv().has_value());
}

// A thread bound to one CPU looks at the condition once instead of spinning on it (its peer cannot
// run while it spins); a thread free to run on two CPUs keeps looking until the spin's time is up.
TEST(Chan, SpinsOnlyWhenThePeerCanRunMeanwhile) {
  auto looks = [](int cpus) {
    int n = -1;
    std::thread([&] {
      cpu_set_t set;
      CPU_ZERO(&set);
      for (int c = 0; c < cpus; c++) CPU_SET(c, &set);
      if (sched_setaffinity(0, sizeof(set), &set) != 0) return;
      n = 0;
      EXPECT_FALSE(chan_detail::SpinUntil([&] { return ++n < 0; }));
    }).join();
    return n;
  };
  EXPECT_EQ(looks(1), 1);
  if (std::thread::hardware_concurrency() >= 2) {
    EXPECT_GT(looks(2), 64);
  }
}

TEST(Select, PicksUniformlyAmongReadyChannels) {
  Select sel(12345);
  Chan<int> a(4000), b(4000), idle(10), c(4000);
  for (Chan<int>* ch : {&a, &b, &idle, &c}) ch->SetWaker(sel.waker());
  for (int i = 0; i < 3000; i++) {
    ASSERT_TRUE(a.Send(i));
    ASSERT_TRUE(b.Send(i));
    ASSERT_TRUE(c.Send(i));
  }
  std::vector<ChanBase*> chans{&a, nullptr, &b, &idle, &c};
  int picks[5] = {};
  for (int i = 0; i < 3000; i++) {
    int k = sel.Wait(chans);
    ASSERT_GE(k, 0);
    ASSERT_LT(k, 5);
    picks[k]++;
    ASSERT_TRUE(static_cast<Chan<int>*>(chans[k])->TryRecv().has_value());
  }
  EXPECT_EQ(picks[1], 0);  // null entry
  EXPECT_EQ(picks[3], 0);  // never ready
  for (int k : {0, 2, 4}) {
    EXPECT_GT(picks[k], 850) << k;
    EXPECT_LT(picks[k], 1150) << k;
  }
  // Different seeds give different orders: no fixed priority.
  Chan<int> x(100), y(100);
  auto order = [&](uint64_t seed) {
    Select s(seed);
    x.SetWaker(s.waker());
    y.SetWaker(s.waker());
    for (int i = 0; i < 32; i++) {
      (void)x.Send(i);
      (void)y.Send(i);
    }
    std::vector<int> o;
    for (int i = 0; i < 32; i++) {
      int k = s.Wait({&x, &y});
      o.push_back(k);
      (void)(k == 0 ? x : y).TryRecv();
    }
    x.Drain();
    y.Drain();
    return o;
  };
  EXPECT_NE(order(1), order(2));
}

TEST(Select, WakesOnSendAndOnClose) {
  Select sel;
  Chan<int> a(1), b(0);
  a.SetWaker(sel.waker());
  b.SetWaker(sel.waker());
  std::jthread t([&] { (void)a.Send(1); });
  EXPECT_EQ(sel.Wait({&a, &b}), 0);
  EXPECT_EQ(*a.TryRecv(), 1);
  std::jthread t2([&] { b.Close(); });
  EXPECT_EQ(sel.Wait({&a, &b}), 1);
  EXPECT_FALSE(b.TryRecv().has_value());
}

// Producers on a bounded queue, a one-slot queue and a hand-over; one Select receiver. Every item
// arrives once, in each producer's order, and the receiver never sleeps through a send.
TEST(Select, NoLostWakeUpsUnderConcurrency) {
  constexpr int kPerProducer = 20000;
  Select sel;
  Chan<std::pair<int, int>> c16(16), c1(1), c0(0);
  std::vector<Chan<std::pair<int, int>>*> chans{&c16, &c1, &c0};
  for (auto* c : chans) c->SetWaker(sel.waker());
  std::vector<std::jthread> producers;
  constexpr int kProducers = 4;
  for (int p = 0; p < kProducers; p++) {
    producers.emplace_back([&, p] {
      auto* c = chans[p % 3];
      for (int i = 0; i < kPerProducer; i++) ASSERT_TRUE(c->Send({p, i}));
    });
  }
  std::vector<int> next(kProducers, 0);
  std::vector<ChanBase*> bases{&c16, &c1, &c0};
  for (int got = 0; got < kProducers * kPerProducer; got++) {
    int k = sel.Wait(bases);
    auto item = chans[k]->TryRecv();
    ASSERT_TRUE(item.has_value());
    ASSERT_EQ(item->second, next[item->first]) << "producer " << item->first;
    next[item->first]++;
  }
  for (int p = 0; p < kProducers; p++) EXPECT_EQ(next[p], kPerProducer);
  for (auto* c : chans) EXPECT_FALSE(c->TryRecv().has_value());
}

}  // namespace
}  // namespace emu
