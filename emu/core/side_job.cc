/*
 * Admits jobs from the main loop to a pool of worker threads and finishes them when they return as
 * asynchronous messages. AddRemoteJob checks worker count, handler, token and queue room in that
 * order, and the first failure ends the submission. The constructor gives the workers one shared
 * queue and one stop token, so a single stop request in Close reaches the whole pool. Handle is
 * the far end of the path, where a message's data becomes a job again.
 */
#include "emu/core/side_job.h"

#include <cerrno>
#include <cstdlib>
#include <utility>

#include "emu/log/logger.h"

namespace emu {

namespace {

// SIDE_JOB_NUM_WORKERS as a decimal signed integer; unset, empty or not a number: 5.
int64_t ReadNumWorkersEnv() {
  const char* v = std::getenv("SIDE_JOB_NUM_WORKERS");
  if (v == nullptr || *v == '\0') return 5;
  // strtoll reports overflow through errno but does not reset it on success, so a stale value must
  // go first.
  errno = 0;
  char* end = nullptr;
  long long n = std::strtoll(v, &end, 10);
  // Trailing characters reject the whole value: "8x" gives 5, while "-2" is accepted and later
  // starts no worker.
  if (errno != 0 || end == v || *end != '\0') return 5;
  return static_cast<int64_t>(n);
}

// Read once, while the program starts.
const int64_t kEnvNumWorkers = ReadNumWorkersEnv();

const AsyncHandlerRegistrar kSideJobRegistrar(kSideJobAsyncHandlerName,
                                              &CreateSideJobAsyncHandlerCb);

}  // namespace

SideJobMgrConf DefaultSideJobMgrConf() {
  SideJobMgrConf c;
  c.NumWorkers = kEnvNumWorkers;
  return c;
}

// A negative ChannelSize becomes 0, since the cast would turn it into a huge capacity.
SideJobMgr::SideJobMgr(CThreadCtx* ctx, AsyncHandlerMgr* async, Policer::TickSource ticks,
                       SideJobMgrConf conf)
    : conf_(conf),
      ctx_(ctx),
      logger_(GetOrCreateLogger("SideJobMgr", Level::Info)),
      jobsChannel_(static_cast<size_t>(conf.ChannelSize > 0 ? conf.ChannelSize : 0)),
      policer_(conf.PolicerCidr, conf.PolicerMaxBucket, std::move(ticks)) {
  logger_.SetCaller(true);
  // A negative worker count starts none, like 0.
  for (int64_t i = 0; i < conf_.NumWorkers; i++) {
    wg_.push_back(
        std::make_unique<SideJobWorker>(jobsChannel_, *async, logger_, cancel_.get_token()));
  }
}

SideJobMgr::~SideJobMgr() {
  Close();
}

std::unique_ptr<SideJobMgr> NewSideJobMgr(CThreadCtx* ctx, AsyncHandlerMgr* async,
                                          Policer::TickSource ticks, SideJobMgrConf conf) {
  return std::make_unique<SideJobMgr>(ctx, async, std::move(ticks), conf);
}

bool SideJobMgr::AddRemoteJob(std::shared_ptr<SideJob> job) {
  if (conf_.NumWorkers <= 0) {
    logger_.Error("adding remote job when no workers");
    return false;
  }
  if (!job || !job->Handler) {
    logger_.Error("adding remote job without handler");
    return false;
  }
  // The token is taken before the queue is tried, so a job refused by a full queue has still used
  // one.
  if (!policer_.getTokens(1)) {
    job->Handler->OnError(job->Data, Error("no side job tokens available"));
    logger_.Error("out of tokens");
    return false;
  }
  if (!jobsChannel_.Offer(job)) {
    job->Handler->OnError(job->Data, Error("channel from main to side job is full"));
    logger_.Error("side job channel full");
    return false;
  }
  return true;
}

void SideJobMgr::Close() {
  if (closed_) return;
  closed_ = true;
  logger_.Debug("closing side job manager");
  // The stop must precede the joins, or Join would wait for workers that are idle.
  cancel_.request_stop();
  for (auto& w : wg_) w->Join();
  jobsChannel_.Close();
}

Error SideJobAsyncHandler::Handle(CThreadCtx* /*ctx*/, AsyncHandlerDataType& msg) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing.
  auto* job = std::any_cast<std::shared_ptr<SideJob>>(&msg.Data);
  if (job == nullptr || !*job || !(*job)->Handler)
    return Error("type assertion failed for side job");
  return (*job)->Handler->OnJobDone((*job)->Data);
}

Result<std::unique_ptr<IAsyncHandler>> CreateSideJobAsyncHandlerCb() {
  return std::unique_ptr<IAsyncHandler>(std::make_unique<SideJobAsyncHandler>());
}

}  // namespace emu
