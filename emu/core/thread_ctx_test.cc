// ctest-labels: unit;threads
#include "emu/core/thread_ctx.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

namespace emu {
namespace {

// Fatal errors print on standard output; death tests read standard error.
void StdoutToStderr() {
  dup2(2, 1);
}

using namespace std::chrono_literals;

// What the main loop handled, in order: 'A' asynchronous message, 'V' datagram item, 'T' task.
// Written by the main loop only; read by the test once the loop has returned.
std::string g_trace;
CThreadCtx* g_ctx = nullptr;
size_t g_stopAtA = 0;  // Shutdown(0) once this many 'A' and this many 'V' were handled (0: never)

void Record(char c) {
  g_trace += c;
  if (g_stopAtA != 0 &&
      static_cast<size_t>(std::count(g_trace.begin(), g_trace.end(), 'A')) == g_stopAtA &&
      static_cast<size_t>(std::count(g_trace.begin(), g_trace.end(), 'V')) == g_stopAtA) {
    g_ctx->Shutdown(0ns);
  }
}

class RecAsync : public IAsyncHandler {
 public:
  Error Close() override { return {}; }
  CCounterDb* GetCountersDb() override { return nullptr; }
  Error Handle(CThreadCtx*, AsyncHandlerDataType&) override {
    Record('A');
    return {};
  }
};
const AsyncHandlerRegistrar kRecAsync("ThreadCtxTestRec",
                                      []() -> Result<std::unique_ptr<IAsyncHandler>> {
                                        return std::unique_ptr<IAsyncHandler>(
                                            std::make_unique<RecAsync>());
                                      });

// A numbered queue item of the test source.
struct NumItem : VethRxItem {
  int n = 0;
};

class TestVeth : public VethIF {
 public:
  TestVeth() {
    for (size_t i = 0; i < items.size(); i++) items[i].n = static_cast<int>(i);
  }
  VethChan* GetC() override { return &ch; }
  CCounterDbVec* GetCdbv() override { return &cdbv; }
  int GetListenPort() override { return 7; }
  void OnRemove() override {
    removed = true;
    Record('R');
  }
  void OnRxStream(VethRxItem* item) override {
    EXPECT_EQ(static_cast<NumItem*>(item)->n, next++);
    Record('V');
  }
  void StartRxThread() override {}

  VethChan ch{512};
  std::array<NumItem, 512> items;  // item i carries the number i
  CCounterDb cdb{"test veth"};
  CCounterDbVec cdbv{"test veth tree"};
  int next = 0;
  bool removed = false;
};

std::shared_ptr<TaskHandler> Func(std::function<std::any(std::any)> f) {
  return std::make_shared<BasicTaskHandler>(std::move(f));
}

// One thread context (RPC port 0, never started) per test.
class ThreadCtxTest : public testing::Test {
 protected:
  void SetUp() override {
    ctx = NewThreadCtx(0, 0);
    g_ctx = ctx.get();
    g_trace.clear();
    g_stopAtA = 0;
    veth.cdbv.Add(&veth.cdb);
  }
  void TearDown() override { g_ctx = nullptr; }

  // Waits until `n` senders wait on the task hand-over.
  void WaitTaskSenders(size_t n) {
    auto deadline = std::chrono::steady_clock::now() + 10s;
    while (ctx->GetTasksMgr()->TasksChannel().Len() < n) {
      ASSERT_LT(std::chrono::steady_clock::now(), deadline);
      std::this_thread::yield();
    }
  }

  TestVeth veth;
  std::unique_ptr<CThreadCtx> ctx;
};

TEST_F(ThreadCtxTest, BuildsItsCounterTreeAndPluginContext) {
  CCounterDbVec* t = ctx->GetCounterDbVec();
  EXPECT_EQ(t->Name, "ctx");
  ASSERT_FALSE(t->Vec.empty());
  EXPECT_EQ(t->Vec[0]->Name, "timerw");
  EXPECT_NE(t->Vec[0]->Find("ticks"), nullptr);
  EXPECT_TRUE(t->HasName("Async Handler"));
  ctx->SetTxRxVeth(&veth);
  EXPECT_TRUE(t->HasName("test veth tree"));
  EXPECT_EQ(ctx->GetVeth(), &veth);
  EXPECT_EQ(ctx->Id, 0u);
  ASSERT_NE(ctx->PluginCtx, nullptr);
  EXPECT_EQ(ctx->PluginCtx->T, PLUGIN_LEVEL_THREAD);
  EXPECT_EQ(ctx->PluginCtx->Tctx, ctx.get());
  EXPECT_FALSE(ctx->DefNsPlugs);
}

// Asynchronous messages, datagram items and tasks are all ready from the start: the loop must mix
// them, each being picked about equally often, with no source waiting for another to drain.
TEST_F(ThreadCtxTest, PicksUniformlyAmongReadySources) {
  constexpr int kEach = 300;
  ctx->SetTxRxVeth(&veth);
  for (int i = 0; i < kEach; i++) {
    ASSERT_TRUE(ctx->GetAsyncHandlerMgr()->SendToMain({"ThreadCtxTestRec", i}).ok());
    ASSERT_TRUE(veth.ch.Offer(&veth.items[i]));
  }
  std::atomic<bool> stop{false};
  auto task = Func([](std::any) {
    Record('T');
    return std::any();
  });
  std::vector<std::jthread> senders;
  for (int s = 0; s < 2; s++) {
    senders.emplace_back([&, task] {
      while (!stop.load() && ctx->GetTasksMgr()->RunTask(task, {})) {
      }
    });
  }
  WaitTaskSenders(2);
  g_stopAtA = kEach;
  ctx->MainLoop();
  stop = true;
  senders.clear();  // released by the closed task queue

  EXPECT_TRUE(veth.removed) << "the source is told when the loop ends";
  EXPECT_EQ(veth.next, kEach);
  // Up to the moment one prefilled queue ran dry both were ready all along: the other must have
  // been picked about as often (a biased or prioritised choice gives ~0 or ~kEach here).
  size_t a = 0, v = 0, t = 0, i = 0;
  for (; i < g_trace.size() && a < kEach && v < kEach; i++) {
    a += g_trace[i] == 'A';
    v += g_trace[i] == 'V';
    t += g_trace[i] == 'T';
  }
  EXPECT_GE(std::min(a, v), static_cast<size_t>(kEach * 0.7)) << g_trace;
  EXPECT_GE(t, 2u) << "both waiting tasks were served while the queues were full: " << g_trace;
  // Not one long run of a single source at the start.
  size_t switches = 0;
  for (size_t k = 1; k < std::min<size_t>(g_trace.size(), 100); k++)
    switches += g_trace[k] != g_trace[k - 1];
  EXPECT_GT(switches, 20u) << g_trace;
}

TEST_F(ThreadCtxTest, ShutdownZeroEndsAfterTheItemAndLaterSendersAreRefusedAtOnce) {
  ctx->WithDummyVeth();
  std::jthread sender([&] {
    EXPECT_TRUE(ctx->GetTasksMgr()->RunTask(Func([&](std::any) {
                                              ctx->Shutdown(0ns);
                                              ctx->Shutdown(5s);  // ignored: the flag is set
                                              return std::any();
                                            }),
                                            {}));
  });
  ctx->MainLoop();
  sender.join();
  EXPECT_TRUE(ctx->IsMarkedForShutdown());
  EXPECT_EQ(ctx->GetTimerCtx()->ActiveTimers(), 0u) << "no shutdown timer after the flag";

  // After the loop: tasks and asynchronous messages get an answer at once.
  bool ran = false;
  auto r = ctx->GetTasksMgr()->RunTaskWithResult(Func([&](std::any) {
                                                   ran = true;
                                                   return std::any(1);
                                                 }),
                                                 {});
  EXPECT_FALSE(r.ok());
  EXPECT_FALSE(ran);
  EXPECT_FALSE(ctx->GetTasksMgr()->RunTask(Func([](std::any) { return std::any(); }), {}));
  EXPECT_FALSE(ctx->GetAsyncHandlerMgr()->SendToMain({"ThreadCtxTestRec", 0}).ok());
  ctx->Delete();
}

TEST_F(ThreadCtxTest, TaskWaitingWhenTheLoopEndsIsNeverRun) {
  ctx->WithDummyVeth();
  std::atomic<bool> bRan{false};
  std::atomic<int> bResult{-1};  // 0 refused with an error, 1 got a result
  std::jthread bSender;
  std::jthread aSender([&] {
    EXPECT_TRUE(ctx->GetTasksMgr()->RunTask(Func([&](std::any) {
                                              // While A runs, B's sender starts waiting on the
                                              // queue.
                                              bSender = std::jthread([&] {
                                                auto r = ctx->GetTasksMgr()->RunTaskWithResult(
                                                    Func([&](std::any) {
                                                      bRan = true;
                                                      return std::any(7);
                                                    }),
                                                    {});
                                                bResult = r.ok() ? 1 : 0;
                                              });
                                              WaitTaskSenders(1);
                                              ctx->Shutdown(0ns);
                                              return std::any();
                                            }),
                                            {}));
  });
  ctx->MainLoop();
  aSender.join();
  bSender.join();  // returns: the sender was released
  EXPECT_FALSE(bRan);
  EXPECT_EQ(bResult.load(), 0);
  ctx->Delete();
}

TEST_F(ThreadCtxTest, LaterDelayReplacesThePendingShutdown) {
  ctx->WithDummyVeth();
  ctx->Shutdown(5s);
  ctx->Shutdown(50ms);  // 5 ticks
  EXPECT_FALSE(ctx->IsMarkedForShutdown());
  EXPECT_EQ(ctx->GetTimerCtx()->ActiveTimers(), 1u);
  ctx->MainLoop();
  // Ended by the 50 ms timer, counted in ticks: the 5 s one (500 ticks) was replaced.
  EXPECT_GE(ctx->GetTickSim(), 5u);
  EXPECT_LT(ctx->GetTickSim(), 100u);
  EXPECT_EQ(ctx->GetTimerCtx()->ActiveTimers(), 0u);
  EXPECT_DOUBLE_EQ(ctx->GetTickSimInSec(), static_cast<double>(ctx->GetTickSim()) * 0.01);
  ctx->Delete();
}

TEST_F(ThreadCtxTest, ShutdownBelowOneTickFiresAtTheNextTick) {
  ctx->WithDummyVeth();
  ctx->Shutdown(3ms);
  EXPECT_FALSE(ctx->IsMarkedForShutdown());
  ctx->MainLoop();
  EXPECT_GE(ctx->GetTickSim(), 1u);
  EXPECT_LT(ctx->GetTickSim(), 50u);
  ctx->Delete();
}

TEST_F(ThreadCtxTest, DeleteClosesTheWorkQueues) {
  ctx->WithDummyVeth();
  ctx->Shutdown(0ns);
  ctx->Delete();
  EXPECT_FALSE(ctx->GetAsyncHandlerMgr()->SendToMain({"ThreadCtxTestRec", 0}).ok());
  EXPECT_TRUE(ctx->GetSideJobMgr()->JobsChannel().Closed());
}

// The loop ends with datagram items still queued: the source stops reading first, then they are
// served, then the graceful-end work runs in order with one deadline, after the task queue was
// closed (so no thread it waits for can hang on the loop).
TEST_F(ThreadCtxTest, GracefulEndServesWhatTheSourceQueuedThenRunsTheWork) {
  ctx->SetTxRxVeth(&veth);
  for (int i = 0; i < 3; i++) ASSERT_TRUE(veth.ch.Offer(&veth.items[i]));
  ctx->SetShutdownDeadline(1234ms);
  std::vector<std::chrono::steady_clock::time_point> deadlines;
  bool taskRefused = false;
  for (char c : {'1', '2'}) {
    ctx->AddGracefulEnd([&, c](std::chrono::steady_clock::time_point d) {
      Record(c);
      deadlines.push_back(d);
      taskRefused = !ctx->GetTasksMgr()->RunTask(Func([](std::any) { return std::any(); }), {});
    });
  }
  ctx->Shutdown(0ns);
  const auto before = std::chrono::steady_clock::now();
  ctx->MainLoop();
  const auto after = std::chrono::steady_clock::now();
  EXPECT_EQ(g_trace, "RVVV12");
  EXPECT_EQ(veth.next, 3);
  EXPECT_TRUE(taskRefused);
  ASSERT_EQ(deadlines.size(), 2u);
  EXPECT_EQ(deadlines[0], deadlines[1]);
  EXPECT_GE(deadlines[0], before + 1234ms);
  EXPECT_LE(deadlines[0], after + 1234ms);
  ctx->Delete();
}

// A watched signal sent to the loop's thread ends the loop on the next tick.
TEST_F(ThreadCtxTest, AWatchedSignalEndsTheLoopOnATick) {
  ctx->WithDummyVeth();
  ctx->WatchSignals({SIGUSR2});
  EXPECT_EQ(ctx->ShutdownSignal(), 0);
  const pthread_t loop = pthread_self();
  std::jthread sender([&] { pthread_kill(loop, SIGUSR2); });
  ctx->MainLoop();
  sender.join();
  EXPECT_EQ(ctx->ShutdownSignal(), SIGUSR2);
  EXPECT_TRUE(ctx->IsMarkedForShutdown());
  sigset_t s;
  sigemptyset(&s);
  sigaddset(&s, SIGUSR2);
  pthread_sigmask(SIG_UNBLOCK, &s, nullptr);
  ctx->Delete();
}

TEST(ThreadCtxDeath, FatalMisuse) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        auto ctx = NewThreadCtx(0, 0);
        DummyVeth d(ctx.get());
        d.StartRxThread();
      },
      testing::ExitedWithCode(1), "StartRxThread\\(\\) should not be used in DummyVeth");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        auto ctx = NewThreadCtx(0, 0);
        DummyVeth d(ctx.get());
        d.OnRxStream(nullptr);
      },
      testing::ExitedWithCode(1), "OnRxStream\\(\\) should not be used in DummyVeth");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        auto ctx = NewThreadCtx(0, 0);
        ShutdownTimerCallback cb(ctx.get());
        int other = 0;
        cb.OnEvent(&other, nullptr);
      },
      testing::ExitedWithCode(1), "not the thread context");
}

TEST(DummyVeth, HasNoQueue) {
  auto ctx = NewThreadCtx(0, 0);
  DummyVeth d(ctx.get());
  EXPECT_EQ(d.GetC(), nullptr);
  EXPECT_EQ(d.GetListenPort(), 0);
  ASSERT_NE(d.GetCdbv(), nullptr);
  EXPECT_EQ(d.GetCdbv()->Name, "Dummy Veth");
  EXPECT_TRUE(d.GetCdbv()->HasName("Dummy Veth"));
  d.OnRemove();
}

}  // namespace
}  // namespace emu
