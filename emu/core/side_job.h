// Side jobs: the main loop hands slow work to a pool of worker threads, rate-limited by a token
// bucket. When a worker is done, the job comes back to the main loop as an asynchronous message
// for the handler "SideJobMgr", which calls the job's OnJobDone there.
//
// Submission never blocks the main loop: an empty bucket or a full job queue refuses the job at
// once and the job's OnError is called.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <vector>

#include "emu/core/async_handler.h"
#include "emu/core/policer.h"
#include "emu/core/worker_thread.h"
#include "emu/util/chan.h"
#include "emu/util/error.h"

namespace emu {

class CThreadCtx;
class Logger;

// The work of one side job. Each operation says on which thread it runs.
class ISideJobHandler {
 public:
  virtual ~ISideJobHandler() = default;
  // The work itself; runs on a worker thread and must not touch main-loop state.
  virtual void DoJob(std::any& data) = 0;
  // The job was refused; runs on the thread that submitted it (the main loop).
  virtual void OnError(std::any& data, const Error& err) = 0;
  // Runs on the main loop after DoJob has returned.
  virtual Error OnJobDone(std::any& data) = 0;
};

// One job: its handler and its data. Shared between the main loop and one worker, one at a time.
struct SideJob {
  std::shared_ptr<ISideJobHandler> Handler;
  std::any Data;
};

struct SideJobMgrConf {
  int64_t ChannelSize = 20000;        // capacity of the job queue
  int64_t NumWorkers = 5;             // worker threads
  uint64_t PolicerCidr = 10000;       // tokens added per second (0: no limit)
  uint64_t PolicerMaxBucket = 16000;  // bucket size
};

// The configuration the thread context uses: queue 20000, workers from SIDE_JOB_NUM_WORKERS (read
// once at program start, decimal, default 5), 10000 tokens per second, bucket 16000.
SideJobMgrConf DefaultSideJobMgrConf();

// The name under which side jobs come back to the main loop.
inline constexpr const char* kSideJobAsyncHandlerName = "SideJobMgr";

// AddRemoteJob: Main loop only. Close: Main loop only (joins the workers). The workers are threads
// owned by the manager; they stop on Close (after their current job) or on destruction.
class SideJobMgr {
 public:
  // Creates the policer, the job queue and the stop signal and starts `conf.NumWorkers` workers.
  // `async` receives the finished jobs and must outlive the manager; `ticks` gives the thread's
  // tick count (read by the policer on the main loop).
  SideJobMgr(CThreadCtx* ctx, AsyncHandlerMgr* async, Policer::TickSource ticks,
             SideJobMgrConf conf);
  ~SideJobMgr();
  SideJobMgr(const SideJobMgr&) = delete;
  SideJobMgr& operator=(const SideJobMgr&) = delete;

  // Main loop: queues the job for a worker without waiting. Returns false when there are no
  // workers (logged only), when the bucket has no token ("no side job tokens available") or when
  // the queue is full ("channel from main to side job is full"); in the last two cases the job's
  // OnError is called with that error.
  bool AddRemoteJob(std::shared_ptr<SideJob> job);

  // Raises the stop signal, waits for every worker to end (a worker blocked on a full
  // asynchronous queue gives up and drops its job), then closes the job queue. Idempotent.
  void Close();

  const SideJobMgrConf& Conf() const { return conf_; }
  Policer& GetPolicer() { return policer_; }
  Chan<std::shared_ptr<SideJob>>& JobsChannel() { return jobsChannel_; }
  CThreadCtx* ThreadCtx() const { return ctx_; }

 private:
  SideJobMgrConf conf_;
  CThreadCtx* ctx_;
  Logger& logger_;
  Chan<std::shared_ptr<SideJob>> jobsChannel_;
  Policer policer_;
  std::stop_source cancel_;
  std::vector<std::unique_ptr<SideJobWorker>> wg_;
  bool closed_ = false;
};

// NewSideJobMgr(thread context, conf) with the thread's asynchronous manager and tick count.
std::unique_ptr<SideJobMgr> NewSideJobMgr(CThreadCtx* ctx, AsyncHandlerMgr* async,
                                          Policer::TickSource ticks, SideJobMgrConf conf);

// Main loop only. The asynchronous handler registered as "SideJobMgr": the message's data must be
// a std::shared_ptr<SideJob>; Handle returns its OnJobDone. Any other data: the error
// "type assertion failed for side job".
class SideJobAsyncHandler : public IAsyncHandler {
 public:
  Error Close() override { return {}; }
  CCounterDb* GetCountersDb() override { return nullptr; }
  Error Handle(CThreadCtx* ctx, AsyncHandlerDataType& msg) override;
};

Result<std::unique_ptr<IAsyncHandler>> CreateSideJobAsyncHandlerCb();

}  // namespace emu
