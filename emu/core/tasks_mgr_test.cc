// ctest-labels: unit;threads
#include "emu/core/tasks_mgr.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

namespace emu {
namespace {

using namespace std::chrono_literals;

// Waits for `cond` with a deadline.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Owns a receiving loop that selects on the task queue and a stop queue, like the main loop.
class TasksLoop : public ::testing::Test {
 protected:
  void StartLoop() {
    // Both queues need the waker before the loop starts to wait, or a send could go unnoticed by
    // Wait.
    mgr_.TasksChannel().SetWaker(sel_.waker());
    stop_.SetWaker(sel_.waker());
    loop_ = std::thread([this] {
      loopId_ = std::this_thread::get_id();
      for (;;) {
        // Wait returns the position in this list: 0 is the task queue, 1 the stop queue.
        int i = sel_.Wait({&mgr_.TasksChannel(), &stop_});
        if (i == 1) break;
        // TryRecv may find nothing; the loop then simply waits again.
        if (auto t = mgr_.TasksChannel().TryRecv()) mgr_.HandleTask(std::move(*t));
      }
      mgr_.Close();  // the loop ended: waiting tasks are dropped, the queue closed
    });
  }
  // After the join the thread is no longer joinable, so TearDown does nothing when a test has
  // already stopped the loop.
  void StopLoop() {
    if (!loop_.joinable()) return;
    (void)stop_.Send(1);
    loop_.join();
  }
  void TearDown() override { StopLoop(); }

  TasksMgr mgr_;
  Select sel_{1};
  // Room for one value lets StopLoop leave its message without waiting for the loop to take it.
  Chan<int> stop_{1};
  std::thread loop_;
  // Written before the loop takes its first task, so a test may read it once a result has come
  // back.
  std::thread::id loopId_;
  int loopState_ = 0;  // touched by tasks only, i.e. on the loop thread
};

TEST_F(TasksLoop, ResultComesBackFromTheLoopThread) {
  StartLoop();
  std::thread::id ranOn;
  auto r = mgr_.RunTaskWithResult(std::make_shared<BasicTaskHandler>([&](std::any d) -> std::any {
                                    ranOn = std::this_thread::get_id();
                                    return std::any_cast<int>(d) + 1;
                                  }),
                                  42);
  ASSERT_TRUE(r.ok()) << r.error().What();
  EXPECT_EQ(std::any_cast<int>(r.value()), 43);
  EXPECT_EQ(ranOn, loopId_);
  EXPECT_NE(ranOn, std::this_thread::get_id());
}

TEST_F(TasksLoop, ManySendersWithAndWithoutResult) {
  StartLoop();
  constexpr int kThreads = 4, kPerThread = 300;
  auto inc = std::make_shared<BasicTaskHandler>([this](std::any d) -> std::any {
    loopState_ += std::any_cast<int>(d);
    return loopState_;
  });
  std::atomic<int> bad{0};
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; i++) {
        // Each thread alternates between the two calls, and neighbouring threads start with
        // different ones, so both kinds mix in the queue.
        if ((i + t) % 2 == 0) {
          if (!mgr_.RunTask(inc, 1)) bad++;
        } else {
          auto r = mgr_.RunTaskWithResult(inc, 1);
          // The state only grows, and the result is the state right after this task.
          if (!r.ok() || std::any_cast<int>(r.value()) < 1) bad++;
        }
      }
    });
  }
  for (auto& s : senders) s.join();
  EXPECT_EQ(bad.load(), 0);
  // Every task ran exactly once: read the total on the loop.
  auto total = mgr_.RunFuncWithResult([this](std::any) -> std::any { return loopState_; });
  ASSERT_TRUE(total.ok());
  EXPECT_EQ(std::any_cast<int>(total.value()), kThreads * kPerThread);
}

TEST_F(TasksLoop, EmptyHandlerAndEmptyResult) {
  StartLoop();
  // The missing handler is not an error: the result is ok but holds no value, just like that of a
  // function returning an empty any.
  auto r = mgr_.RunTaskWithResult(nullptr, 7);
  ASSERT_TRUE(r.ok());
  EXPECT_FALSE(r.value().has_value());
  auto v = mgr_.RunFuncWithResult([](std::any) -> std::any { return {}; });
  ASSERT_TRUE(v.ok());
  EXPECT_FALSE(v.value().has_value());
}

TEST_F(TasksLoop, AfterTheLoopEndedSendersGetAnErrorAtOnce) {
  StartLoop();
  // StopLoop joins the thread, whose last step is to close the queue, so the calls below surely
  // meet a closed one.
  StopLoop();
  std::atomic<bool> ran{false};
  auto h = std::make_shared<BasicTaskHandler>([&](std::any) -> std::any {
    ran = true;
    return 1;
  });
  EXPECT_FALSE(mgr_.RunTask(h, {}));
  auto r = mgr_.RunTaskWithResult(h, {});
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "task queue is closed");
  EXPECT_FALSE(ran.load());
  EXPECT_EQ(mgr_.TasksChannel().Len(), 0u);  // nothing left behind in the closed queue
}

// No loop runs here, so the tasks can only wait until Close drops them.
TEST(TasksMgr, TaskWaitingWhenTheLoopEndsIsNeverRunAndItsSenderIsReleased) {
  TasksMgr mgr;
  std::atomic<bool> ran{false};
  auto h = std::make_shared<BasicTaskHandler>([&](std::any) -> std::any {
    ran = true;
    return 1;
  });
  auto withResult = std::async(std::launch::async, [&] { return mgr.RunTaskWithResult(h, {}); });
  auto noResult = std::async(std::launch::async, [&] { return mgr.RunTask(h, {}); });
  // Closing earlier would test senders that arrive late, not ones already waiting.
  ASSERT_TRUE(WaitFor([&] { return mgr.TasksChannel().Len() == 2; }));  // both senders wait
  mgr.Close();
  // The bounded waits come before get(), which has no time limit of its own.
  ASSERT_EQ(withResult.wait_for(10s), std::future_status::ready);
  ASSERT_EQ(noResult.wait_for(10s), std::future_status::ready);
  auto r = withResult.get();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().Message(), "task queue is closed");
  EXPECT_FALSE(noResult.get());
  EXPECT_FALSE(ran.load());
}

}  // namespace
}  // namespace emu
