// One side-job worker: a thread that takes jobs from the queue it shares with the other workers,
// runs them, and sends each finished job back to the main loop as the asynchronous message
// {"SideJobMgr", job}.
#pragma once

#include <memory>
#include <stop_token>
#include <thread>

#include "emu/util/chan.h"

namespace emu {

class AsyncHandlerMgr;
class Logger;
struct SideJob;

// Thread-safe to construct and join from the owner (the side-job manager). The worker thread
// ends when `stop` is raised (after its current job) or when the job queue is closed; if it is
// waiting for room in a full asynchronous queue when `stop` is raised, it drops that job.
class SideJobWorker {
 public:
  SideJobWorker(Chan<std::shared_ptr<SideJob>>& jobs, AsyncHandlerMgr& async, Logger& logger,
                std::stop_token stop);
  ~SideJobWorker() { Join(); }
  SideJobWorker(const SideJobWorker&) = delete;
  SideJobWorker& operator=(const SideJobWorker&) = delete;

  // Waits for the thread to end; the owner raises the stop signal first.
  void Join() {
    if (thread_.joinable()) thread_.join();
  }

 private:
  void Run(std::stop_token stop);

  Chan<std::shared_ptr<SideJob>>& jobs_;
  AsyncHandlerMgr& async_;
  Logger& logger_;
  std::jthread thread_;  // last: started once the members above exist
};

}  // namespace emu
