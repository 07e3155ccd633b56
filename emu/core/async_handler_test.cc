// ctest-labels: unit;threads
#include "emu/core/async_handler.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <thread>
#include <vector>

#include "emu/log/logger.h"

namespace emu {
namespace {

using namespace std::chrono_literals;

// Runs during static initialization, before a test creates a manager and with it the manager's
// logger. The comma expression only gives the constant a value to hold.
const bool kLogToStdout = (SetLoggerOutput("stdout"), true);

// A handler that records what it gets; its Handle and Close can be told to fail.
struct Recorder : IAsyncHandler {
  explicit Recorder(std::string name, bool failHandle = false, bool failClose = false)
      : db(std::move(name)), failHandle(failHandle), failClose(failClose) {
    // The group stores the address of handled, a plain integer here. That is enough because Handle
    // runs on one thread in these tests.
    db.Add({.Counter = &handled, .Name = "handled", .Help = "messages", .Unit = "num"});
  }
  Error Close() override {
    // Counted before the result is chosen, so a Close that is told to fail is still visible to the
    // test.
    closed++;
    return failClose ? Error("close failed") : Error();
  }
  CCounterDb* GetCountersDb() override { return &db; }
  Error Handle(CThreadCtx* ctx, AsyncHandlerDataType& msg) override {
    lastCtx = ctx;
    handled++;
    // any_cast throws std::bad_any_cast unless Data holds exactly an int, so messages for this
    // handler must carry a plain int such as 5.
    sum += std::any_cast<int>(msg.Data);
    return failHandle ? Error("handler broke") : Error();
  }
  CCounterDb db;
  bool failHandle, failClose;
  uint64_t handled = 0;
  int sum = 0;
  int closed = 0;
  CThreadCtx* lastCtx = nullptr;
};

// The handlers a test registry creates; the test reads them through these pointers.
struct Made {
  // Null until the factory has run. The manager owns the handler, so the pointer is valid only
  // while that manager lives.
  Recorder* good = nullptr;
  Recorder* bad = nullptr;
};

// The lambdas hold made by reference, so it must outlive every use of the returned registry.
AsyncHandlerRegistry TestRegistry(Made& made) {
  return {
      {"Good",
       [&made]() -> Result<std::unique_ptr<IAsyncHandler>> {
         auto h = std::make_unique<Recorder>("Good Db");
         // The raw pointer is taken before the move below empties h.
         made.good = h.get();
         return std::unique_ptr<IAsyncHandler>(std::move(h));
       }},
      {"Bad",
       [&made]() -> Result<std::unique_ptr<IAsyncHandler>> {
         // Both flags are set, so this handler records each call and then reports failure from
         // Handle and from Close.
         auto h = std::make_unique<Recorder>("Bad Db", true, true);
         made.bad = h.get();
         return std::unique_ptr<IAsyncHandler>(std::move(h));
       }},
  };
}

// Gives each test its own manager with the handlers "Good" and "Bad", so the counters start at
// zero every time.
class AsyncMgr : public ::testing::Test {
 protected:
  void SetUp() override {
    // The registry is a temporary that ends with this statement; the handlers live on because the
    // manager took ownership of them.
    auto m = AsyncHandlerMgr::New(TestRegistry(made_));
    ASSERT_TRUE(m.ok()) << m.error().What();
    mgr_ = std::move(m).value();
  }
  Made made_;
  std::unique_ptr<AsyncHandlerMgr> mgr_;
  // A marker that is never dereferenced: the recorder only stores it, and the test compares it to
  // see that the context is passed through unchanged.
  CThreadCtx* ctx_ = reinterpret_cast<CThreadCtx*>(0x1234);
};

TEST_F(AsyncMgr, MessagesReachTheirHandlerAndErrorsAreCounted) {
  AsyncHandlerDataType good{"Good", 5};
  EXPECT_TRUE(mgr_->Handle(ctx_, good).ok());
  EXPECT_EQ(made_.good->handled, 1u);
  EXPECT_EQ(made_.good->lastCtx, ctx_);

  AsyncHandlerDataType bad{"Bad", 1};
  Error e = mgr_->Handle(ctx_, bad);
  EXPECT_EQ(e.Message(), "handler broke");
  EXPECT_EQ(mgr_->Counters().errHandling.load(), 1u);

  AsyncHandlerDataType none{"Nobody", 1};
  e = mgr_->Handle(ctx_, none);
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.Message(), "AsyncHandler: Bad or missing handler, name=Nobody handler=<nil>");
  EXPECT_EQ(mgr_->Counters().errInvalidData.load(), 1u);
  // Still 1, from "Bad": an unknown name raises errInvalidData and leaves the handler errors
  // alone.
  EXPECT_EQ(mgr_->Counters().errHandling.load(), 1u);
  EXPECT_EQ(made_.good->handled, 1u);
}

TEST_F(AsyncMgr, SendersOnManyThreadsMainLoopHandlesAll) {
  // 4 threads with 2000 messages each make 8000, below the queue's 40000, so no sender has to wait
  // for room. Each message carries 1, so the sum must be 8000 as well.
  constexpr int kThreads = 4, kPer = 2000;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; t++) {
    senders.emplace_back([&] {
      for (int i = 0; i < kPer; i++) EXPECT_TRUE(mgr_->SendToMain({"Good", 1}).ok());
    });
  }
  // This thread plays the main loop.
  Select sel(1);
  mgr_->GetC().SetWaker(sel.waker());
  for (int got = 0; got < kThreads * kPer; got++) {
    // Only one channel is listed, so 0 is the expected index of the ready one.
    ASSERT_EQ(sel.Wait({&mgr_->GetC()}), 0);
    auto m = mgr_->GetC().TryRecv();
    ASSERT_TRUE(m);
    EXPECT_TRUE(mgr_->Handle(ctx_, *m).ok());
  }
  for (auto& s : senders) s.join();
  // The braces accept the int product because it is a constant expression, so no narrowing takes
  // place.
  EXPECT_EQ(mgr_->Counters().sentToMain.load(), uint64_t{kThreads * kPer});
  EXPECT_EQ(made_.good->sum, kThreads * kPer);
}

TEST_F(AsyncMgr, DrainDropsPendingMessages) {
  for (int i = 0; i < 3; i++) ASSERT_TRUE(mgr_->SendToMain({"Good", 1}).ok());
  // Draining returns the 3 queued messages as a count, and the checks below show that the queue is
  // empty and the handler saw none of them.
  EXPECT_EQ(mgr_->DrainChannel(), 3u);
  EXPECT_FALSE(mgr_->GetC().TryRecv());
  EXPECT_EQ(made_.good->handled, 0u);
}

TEST_F(AsyncMgr, CloseClosesEveryHandlerCountsErrorsAndRefusesLaterMessages) {
  mgr_->Close();
  // The map visits "Bad" before "Good", so this also proves that the failed close did not end the
  // loop.
  EXPECT_EQ(made_.good->closed, 1);
  EXPECT_EQ(made_.bad->closed, 1);
  EXPECT_EQ(mgr_->Counters().errClosing.load(), 1u);
  Error e = mgr_->SendToMain({"Good", 1});
  EXPECT_EQ(e.Message(), "async handler queue is closed");
  // The refused send added one and took it back, so the counter is at zero again.
  EXPECT_EQ(mgr_->Counters().sentToMain.load(), 0u);
  mgr_->Close();  // idempotent: handlers are not closed twice
  EXPECT_EQ(made_.good->closed, 1);
}

TEST_F(AsyncMgr, SenderBlockedOnAFullQueueIsReleasedByClose) {
  // Nobody reads the queue here, so exactly this many sends fill it and the next one has to wait.
  for (size_t i = 0; i < kAsyncHandlerChanCap; i++) ASSERT_TRUE(mgr_->SendToMain({"Good", 1}).ok());
  // The launch::async policy forces a separate thread; a deferred task would not start, and its
  // wait_for would not report a timeout.
  auto blocked = std::async(std::launch::async, [&] { return mgr_->SendToMain({"Good", 1}); });
  EXPECT_EQ(blocked.wait_for(50ms), std::future_status::timeout);  // it waits for room
  mgr_->Close();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(blocked.get().Message(), "async handler queue is closed");
  // The released sender was counted as the 40001st message and withdrew its count when the send
  // failed.
  EXPECT_EQ(mgr_->Counters().sentToMain.load(), uint64_t{kAsyncHandlerChanCap});
}

TEST_F(AsyncMgr, StoppableSendGivesUpOnStop) {
  for (size_t i = 0; i < kAsyncHandlerChanCap; i++) ASSERT_TRUE(mgr_->SendToMain({"Good", 1}).ok());
  std::stop_source stop;
  // The stop may come before the send begins to wait or during the wait. Nothing frees room in the
  // queue, so the send has to fail in both cases.
  auto blocked = std::async(std::launch::async, [&] {
    return mgr_->SendToMain({"Good", 1}, stop.get_token());
  });
  stop.request_stop();
  ASSERT_EQ(blocked.wait_for(10s), std::future_status::ready);
  // The queue is still open here, so the second of the two error texts is chosen.
  EXPECT_EQ(blocked.get().Message(), "async handler send stopped");
}

TEST_F(AsyncMgr, CounterTreeHoldsTheManagerGroupThenHandlerGroups) {
  auto tree = mgr_->GetCountersDbVec();
  EXPECT_EQ(tree->Name, "Async Handler");
  // One group for the manager, then "Bad" and "Good".
  ASSERT_EQ(tree->Vec.size(), 3u);
  EXPECT_EQ(tree->Vec[0]->Name, "Async Handler Mgr");
  auto meta = tree->Vec[0]->MarshalMeta();
  ASSERT_EQ(meta["meta"].size(), 5u);
  // Each pair is a counter name and the number its Info level has in JSON: kCounterInfo appears as
  // 18 and kCounterError as 20.
  const std::pair<const char*, int> want[] = {{"sentToMain", 18},
                                              {"errHandling", 20},
                                              {"errInvalidData", 20},
                                              {"errCreatingHandler", 20},
                                              {"errClosing", 20}};
  for (size_t i = 0; i < 5; i++) {
    EXPECT_EQ(meta["meta"][i]["name"], want[i].first);
    EXPECT_EQ(meta["meta"][i]["info"], want[i].second);
    EXPECT_EQ(meta["meta"][i]["unit"], "num");
    EXPECT_EQ(meta["meta"][i]["zero"], false);
  }
  EXPECT_EQ(meta["meta"][0]["help"], "Number of events sent to main");
  EXPECT_EQ(meta["meta"][2]["help"], "Invalid Data with no handler");

  // The events happen after the tree was built, so the values below show that the tree reads the
  // live counters.
  AsyncHandlerDataType none{"Nobody", 1};
  (void)mgr_->Handle(ctx_, none);
  ASSERT_TRUE(mgr_->SendToMain({"Good", 1}).ok());
  auto vals = tree->MarshalValues(false);
  EXPECT_EQ(vals["Async Handler Mgr"]["sentToMain"], 1);
  EXPECT_EQ(vals["Async Handler Mgr"]["errInvalidData"], 1);
  // With the argument false, counters still at zero are left out of the values, and no close has
  // failed here.
  EXPECT_FALSE(vals["Async Handler Mgr"].contains("errClosing"));
}

TEST(AsyncHandlerMgrNew, FailingCreatorFailsTheManager) {
  // "Broken" sorts before "Fine", so it runs first and the creator of "Fine" is not reached.
  AsyncHandlerRegistry reg = {
      {"Fine",
       [] { return Result<std::unique_ptr<IAsyncHandler>>(std::make_unique<Recorder>("F")); }},
      {"Broken", [] { return Result<std::unique_ptr<IAsyncHandler>>(Error("cannot build")); }},
  };
  auto m = AsyncHandlerMgr::New(reg);
  ASSERT_FALSE(m.ok());
  EXPECT_EQ(m.error().Message(), "cannot build");
}

// The process-wide registry, filled by a static registrar like the framework's own.
const AsyncHandlerRegistrar kGlobal("TestGlobal", [] {
  return Result<std::unique_ptr<IAsyncHandler>>(std::make_unique<Recorder>("Global Db"));
});

TEST(AsyncHandlerRegistry, StartUpRegistrationsBuildTheManager) {
  EXPECT_EQ(GetAsyncHandlerRegistry().count("TestGlobal"), 1u);
  auto m = NewAsyncHandlerMgr();
  ASSERT_TRUE(m.ok());
  ASSERT_NE(m.value()->GetHandler("TestGlobal"), nullptr);
  AsyncHandlerDataType msg{"TestGlobal", 3};
  // A null context is fine for this handler, which stores the pointer without using it.
  EXPECT_TRUE(m.value()->Handle(nullptr, msg).ok());
}

TEST(AsyncHandlerRegistryDeathTest, SecondRegistrationOfANameIsFatal) {
  // This style runs the test binary again for the child, so the static registrar has already put
  // "TestGlobal" into the child's registry before the call below repeats the name.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the fatal message goes to standard output
        RegisterAsyncHandler("TestGlobal",
                             [] { return Result<std::unique_ptr<IAsyncHandler>>(Error("x")); });
      },
      ::testing::ExitedWithCode(1),
      "RegisterAsyncHandler failed. Handler with the same name already registered: TestGlobal");
}

}  // namespace
}  // namespace emu
