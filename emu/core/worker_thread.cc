/*
 * Runs the worker loop: receive a job, call its handler on this thread, then pass ownership of the
 * job to the main loop.
 */
#include "emu/core/worker_thread.h"

#include <utility>

#include "emu/core/async_handler.h"
#include "emu/core/side_job.h"
#include "emu/log/logger.h"

namespace emu {

// The lambda takes no token of its own, so jthread's built-in stop request never reaches Run; only
// `stop` or a closed queue ends it.
SideJobWorker::SideJobWorker(Chan<std::shared_ptr<SideJob>>& jobs, AsyncHandlerMgr& async,
                             Logger& logger, std::stop_token stop)
    : jobs_(jobs), async_(async), logger_(logger), thread_([this, stop] { Run(stop); }) {}

void SideJobWorker::Run(std::stop_token stop) {
  for (;;) {
    std::optional<std::shared_ptr<SideJob>> job = jobs_.Recv(stop);
    if (!job) return;  // stop signal, or the queue was closed
    std::shared_ptr<SideJob> j = std::move(*job);
    if (!j) continue;
    if (j->Handler) j->Handler->DoJob(j->Data);
    Error err =
        async_.SendToMain(AsyncHandlerDataType{kSideJobAsyncHandlerName, std::move(j)}, stop);
    if (!err.ok()) {
      logger_.Error("side job result dropped", {{"error", err.What()}});
      // Without a stop request, a failed send costs only this job and the loop goes on.
      if (stop.stop_requested()) return;
    }
  }
}

}  // namespace emu
