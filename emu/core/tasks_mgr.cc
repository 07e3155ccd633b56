/*
 * Passes tasks from other threads to the main loop and, on request, brings a result back.
 * RunTaskWithResult sends a task carrying its own result channel and then waits on that channel.
 * HandleTask runs the handler on the main loop and fills the channel, which releases the
 * requester.
 */
#include "emu/core/tasks_mgr.h"

namespace emu {

void TasksMgr::Init() {
  tasksChannel_ = std::make_unique<Chan<Task>>(0);
}

bool TasksMgr::RunTask(std::shared_ptr<TaskHandler> handler, std::any data) {
  return tasksChannel_->Send(Task{std::move(handler), std::move(data), nullptr});
}

Result<std::any> TasksMgr::RunTaskWithResult(std::shared_ptr<TaskHandler> handler, std::any data) {
  return RunTaskWithResult(std::move(handler), std::move(data), std::stop_token());
}

Result<std::any> TasksMgr::RunTaskWithResult(std::shared_ptr<TaskHandler> handler, std::any data,
                                             std::stop_token st) {
  auto resultChan = std::make_shared<Chan<std::any>>(0, Chan<std::any>::OneReceiver{});
  if (!tasksChannel_->Send(Task{std::move(handler), std::move(data), resultChan}, st)) {
    // When the queue is closed and the stop is requested too, the closed queue is the error
    // reported.
    if (st.stop_requested() && !tasksChannel_->Closed()) return Error("task hand-over stopped");
    return Error("task queue is closed");
  }
  // The main loop took the task: it runs it and hands the result over before taking anything
  // else, so this wait ends.
  std::optional<std::any> result = resultChan->Recv();
  resultChan->Close();
  if (!result) return Error("task result queue is closed");
  return std::move(*result);
}

void TasksMgr::HandleTask(Task task) {
  std::any result;
  // A null handler still produces an empty result, so the requester is not left waiting.
  if (task.Handler) result = task.Handler->DoTask(std::move(task.Data));
  if (task.ResultChan) (void)task.ResultChan->Send(std::move(result));
}

void TasksMgr::Close() {
  tasksChannel_->Drain();
  tasksChannel_->Close();
}

}  // namespace emu
