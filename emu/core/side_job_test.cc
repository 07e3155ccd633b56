// ctest-labels: unit;threads
#include "emu/core/side_job.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <future>
#include <latch>
#include <mutex>
#include <thread>
#include <vector>

#include "emu/log/logger.h"

namespace emu {
namespace {

using namespace std::chrono_literals;

// The comma expression sets the logger output during static initialization, before the first test
// runs.
const bool kLogToStdout = (SetLoggerOutput("stdout"), true);

// Polls until the condition holds or the limit passes, and returns false on timeout. The condition
// is tested before the clock, so it is evaluated at least once.
template <class F>
bool WaitFor(F cond, std::chrono::milliseconds limit = 10s) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::yield();
  }
  return true;
}

// Records where and in which order its operations ran. DoJob may be held on a gate.
struct JobRecorder : ISideJobHandler {
  void DoJob(std::any& data) override {
    // The gate comes before any recording, so a held job shows up neither in workerIds nor in
    // done.
    if (gate) gate->wait();
    {
      // Several workers may run jobs of the same recorder at once, and the vector needs the lock.
      std::lock_guard lk(mu);
      workerIds.push_back(std::this_thread::get_id());
    }
    data = std::any_cast<int>(data) * 10;  // the result travels back in the data
    // Raised after the result is written, so a test that sees the new count knows the work on the
    // data is over.
    done++;
  }
  void OnError(std::any&, const Error& err) override { errors.push_back(err.Message()); }
  Error OnJobDone(std::any& data) override {
    doneOnMainSum += std::any_cast<int>(data);
    jobsDoneOnMain++;
    return {};
  }
  // Needs self to be set. With a null handler AddRemoteJob would refuse the job without calling
  // OnError.
  std::shared_ptr<SideJob> Job(int v) {
    return std::make_shared<SideJob>(SideJob{std::shared_ptr<ISideJobHandler>(self), v});
  }
  std::shared_ptr<JobRecorder> self;  // set by Make
  std::latch* gate = nullptr;
  std::mutex mu;
  std::vector<std::thread::id> workerIds;
  std::atomic<int> done{0};
  std::vector<std::string> errors;  // main loop only
  int doneOnMainSum = 0, jobsDoneOnMain = 0;
};

std::shared_ptr<JobRecorder> MakeRecorder() {
  auto r = std::make_shared<JobRecorder>();
  r->self = r;  // the jobs share it; broken in TearDown
  return r;
}

class SideJobs : public ::testing::Test {
 protected:
  void SetUp() override {
    auto m = NewAsyncHandlerMgr();  // the process-wide registry holds "SideJobMgr"
    ASSERT_TRUE(m.ok()) << m.error().What();
    async_ = std::move(m).value();
    rec_ = MakeRecorder();
  }
  void TearDown() override {
    if (jobs_) jobs_->Close();
    // Drops the recorder's reference to itself; while it stands, the reference count cannot reach
    // zero.
    rec_->self.reset();
  }
  void Start(SideJobMgrConf conf) {
    // The tick source reads ticks_ at each call, so a test moves the policer's time by assigning
    // to it.
    jobs_ = NewSideJobMgr(
        nullptr, async_.get(), [this] { return ticks_; }, conf);
  }
  // Plays the main loop for `n` messages.
  void HandleMessages(int n) {
    for (int i = 0; i < n; i++) {
      std::optional<AsyncHandlerDataType> m;
      // A failed assertion returns from this helper only; the calling test goes on.
      ASSERT_TRUE(WaitFor([&] { return (m = async_->GetC().TryRecv()).has_value(); }));
      EXPECT_TRUE(async_->Handle(nullptr, *m).ok());
    }
  }

  uint64_t ticks_ = 1;
  std::unique_ptr<AsyncHandlerMgr> async_;
  // Declared after async_ and therefore destroyed before it, because the asynchronous manager must
  // outlive this one.
  std::unique_ptr<SideJobMgr> jobs_;
  std::shared_ptr<JobRecorder> rec_;
};

TEST_F(SideJobs, JobsRunOnWorkersAndComeBackToMain) {
  // A rate of 0 switches the limit off, so the bucket size of 0 refuses nothing.
  Start({.ChannelSize = 100, .NumWorkers = 3, .PolicerCidr = 0, .PolicerMaxBucket = 0});
  constexpr int kJobs = 50;
  for (int i = 1; i <= kJobs; i++) ASSERT_TRUE(jobs_->AddRemoteJob(rec_->Job(i)));
  HandleMessages(kJobs);
  EXPECT_EQ(rec_->jobsDoneOnMain, kJobs);
  // Job i comes back as 10 * i, so the sum is 10 * 1275 = 12750.
  EXPECT_EQ(rec_->doneOnMainSum, 10 * kJobs * (kJobs + 1) / 2);  // DoJob's result seen on main
  std::lock_guard lk(rec_->mu);
  for (auto id : rec_->workerIds) EXPECT_NE(id, std::this_thread::get_id());
  EXPECT_EQ(async_->Counters().sentToMain.load(), uint64_t{kJobs});
  EXPECT_TRUE(rec_->errors.empty());
}

TEST_F(SideJobs, NoWorkersOnlyLogs) {
  Start({.ChannelSize = 10, .NumWorkers = 0, .PolicerCidr = 0, .PolicerMaxBucket = 0});
  EXPECT_FALSE(jobs_->AddRemoteJob(rec_->Job(1)));
  EXPECT_TRUE(rec_->errors.empty());  // OnError is not called
  EXPECT_EQ(jobs_->JobsChannel().Len(), 0u);
}

TEST_F(SideJobs, PolicerRefusesPastTheBucketAndRefillsPerTick) {
  std::latch gate(1);  // keep the one worker on its first job: the queue only fills
  rec_->gate = &gate;
  Start({.ChannelSize = 20000, .NumWorkers = 1, .PolicerCidr = 10000, .PolicerMaxBucket = 16000});
  int accepted = 0;
  // Time stands still at tick 1, so the full bucket serves 16000 jobs and the last one is refused.
  // The queue holds 20000, so it cannot be the cause.
  for (int i = 0; i < 16001; i++) accepted += jobs_->AddRemoteJob(rec_->Job(1)) ? 1 : 0;
  EXPECT_EQ(accepted, 16000);
  ASSERT_EQ(rec_->errors.size(), 1u);
  EXPECT_EQ(rec_->errors[0], "no side job tokens available");
  ticks_ = 2;
  accepted = 0;
  // One tick brings 100 tokens, which at 10000 per second means a tick of 10 ms. The 101st job
  // finds the bucket empty again.
  for (int i = 0; i < 101; i++) accepted += jobs_->AddRemoteJob(rec_->Job(1)) ? 1 : 0;
  EXPECT_EQ(accepted, 100);
  // The gate must open before Close, which joins the worker and would otherwise wait for ever on a
  // job held at the latch.
  gate.count_down();
  jobs_->Close();  // the workers stop using `gate` before it goes away
}

TEST_F(SideJobs, FullQueueRefusesAtOnce) {
  std::latch gate(1);
  rec_->gate = &gate;
  Start({.ChannelSize = 2, .NumWorkers = 1, .PolicerCidr = 0, .PolicerMaxBucket = 0});
  ASSERT_TRUE(jobs_->AddRemoteJob(rec_->Job(1)));
  // Without this wait job 1 might still fill one of the two places, and job 3 would be refused
  // instead of job 4.
  ASSERT_TRUE(WaitFor([&] { return jobs_->JobsChannel().Len() == 0; }));  // the worker holds it
  ASSERT_TRUE(jobs_->AddRemoteJob(rec_->Job(2)));
  ASSERT_TRUE(jobs_->AddRemoteJob(rec_->Job(3)));
  EXPECT_FALSE(jobs_->AddRemoteJob(rec_->Job(4)));
  ASSERT_EQ(rec_->errors.size(), 1u);
  EXPECT_EQ(rec_->errors[0], "channel from main to side job is full");
  gate.count_down();
  HandleMessages(3);
  // Jobs 1, 2 and 3 return as 10, 20 and 30; the refused job 4 adds nothing.
  EXPECT_EQ(rec_->doneOnMainSum, 60);
  jobs_->Close();  // the workers stop using `gate` before it goes away
}

TEST_F(SideJobs, CloseStopsIdleWorkers) {
  Start({.ChannelSize = 10, .NumWorkers = 5, .PolicerCidr = 0, .PolicerMaxBucket = 0});
  // Close runs on its own thread so that the wait for it can have a time limit.
  auto closing = std::async(std::launch::async, [&] { jobs_->Close(); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(jobs_->JobsChannel().Closed());
}

TEST_F(SideJobs, CloseDoesNotHangOnAWorkerBlockedByAFullAsyncQueue) {
  // Nothing receives these messages, so the queue stays full and the worker's own send finds no
  // room.
  for (size_t i = 0; i < kAsyncHandlerChanCap; i++) ASSERT_TRUE(async_->SendToMain({"x", 0}).ok());
  Start({.ChannelSize = 10, .NumWorkers = 1, .PolicerCidr = 0, .PolicerMaxBucket = 0});
  ASSERT_TRUE(jobs_->AddRemoteJob(rec_->Job(1)));
  ASSERT_TRUE(WaitFor([&] { return rec_->done.load() == 1; }));  // now it waits for room
  auto closing = std::async(std::launch::async, [&] { jobs_->Close(); });
  ASSERT_EQ(closing.wait_for(10s), std::future_status::ready);
  EXPECT_EQ(async_->Counters().sentToMain.load(), uint64_t{kAsyncHandlerChanCap});  // job dropped
}

TEST(SideJobAsyncHandler, WrongDataIsAnError) {
  SideJobAsyncHandler h;
  // The int fails the type check itself, while the empty pointer further down has the right type
  // but holds no job.
  AsyncHandlerDataType wrong{"SideJobMgr", 5};
  EXPECT_EQ(h.Handle(nullptr, wrong).Message(), "type assertion failed for side job");
  AsyncHandlerDataType empty{"SideJobMgr", std::shared_ptr<SideJob>()};
  EXPECT_EQ(h.Handle(nullptr, empty).Message(), "type assertion failed for side job");
  EXPECT_TRUE(h.Close().ok());
  EXPECT_EQ(h.GetCountersDb(), nullptr);
}

TEST(SideJobMgrConf, DefaultsAndRegistration) {
  SideJobMgrConf c = DefaultSideJobMgrConf();
  EXPECT_EQ(c.ChannelSize, 20000);
  EXPECT_EQ(c.PolicerCidr, 10000u);
  EXPECT_EQ(c.PolicerMaxBucket, 16000u);
  // The worker count was fixed at program start from the environment, so 5 is certain only when
  // the variable is unset.
  if (getenv("SIDE_JOB_NUM_WORKERS") == nullptr) {
    EXPECT_EQ(c.NumWorkers, 5);
  }
  EXPECT_EQ(GetAsyncHandlerRegistry().count("SideJobMgr"), 1u);
}

TEST(SideJobMgrDeathTest, RegisteringSideJobMgrTwiceIsFatal) {
  // The threadsafe style runs the test binary again for the child instead of continuing from a
  // bare fork.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The name was already registered during static initialization, so one call here is the
  // duplicate. EXPECT_EXIT matches the child's standard error, hence the redirection of descriptor
  // 1 to 2.
  EXPECT_EXIT(
      {
        dup2(2, 1);  // the fatal message goes to standard output
        RegisterAsyncHandler("SideJobMgr", &CreateSideJobAsyncHandlerCb);
      },
      ::testing::ExitedWithCode(1),
      "RegisterAsyncHandler failed. Handler with the same name already registered: SideJobMgr");
}

}  // namespace
}  // namespace emu
