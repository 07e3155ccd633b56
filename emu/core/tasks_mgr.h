// The task queue: other threads hand a function and its data to the main loop, optionally waiting
// for its result. The queue is a hand-over (capacity 0): a sender waits until the main loop took
// the task. Tasks run one at a time on the main loop, so a task may read and change any main-loop
// state.
//
// After the main loop ended (`Close`), a task handed in is refused at once: `RunTask` returns false
// and `RunTaskWithResult` returns an error, so that no sender waits for ever.
#pragma once

#include <any>
#include <functional>
#include <memory>
#include <stop_token>
#include <utility>

#include "emu/util/chan.h"
#include "emu/util/error.h"

namespace emu {

// A unit of work run on the main loop. `DoTask` runs on the main loop only.
class TaskHandler {
 public:
  virtual ~TaskHandler() = default;
  virtual std::any DoTask(std::any data) = 0;
};

// A TaskHandler that calls one function. Thread-safe to construct; `DoTask` runs on the main loop.
class BasicTaskHandler : public TaskHandler {
 public:
  using FuncType = std::function<std::any(std::any)>;
  BasicTaskHandler() = default;
  explicit BasicTaskHandler(FuncType f) : Func(std::move(f)) {}
  std::any DoTask(std::any data) override { return Func ? Func(std::move(data)) : std::any(); }

  FuncType Func;
};

// One task: the handler, its data and, for a task with result, the hand-over queue of the result.
struct Task {
  std::shared_ptr<TaskHandler> Handler;
  std::any Data;
  std::shared_ptr<Chan<std::any>> ResultChan;
};

// Thread-safe for RunTask/RunTaskWithResult (from any thread except the main loop);
// Main loop only for HandleTask and Close.
class TasksMgr {
 public:
  TasksMgr() { Init(); }
  TasksMgr(const TasksMgr&) = delete;
  TasksMgr& operator=(const TasksMgr&) = delete;

  // Creates a fresh queue (capacity 0). The constructor already does it; call it only before any
  // thread uses the manager.
  void Init();

  // Hands a task without result to the main loop; returns once the main loop has taken it. Returns
  // false, at once, when the queue is closed (the task never runs). Not on the main loop.
  bool RunTask(std::shared_ptr<TaskHandler> handler, std::any data);

  // Hands a task to the main loop and waits for its result. Fails with "task queue is closed"
  // when the main loop has ended. Never call it on the main loop: it would wait for itself.
  Result<std::any> RunTaskWithResult(std::shared_ptr<TaskHandler> handler, std::any data);
  // As above, but gives up with "task hand-over stopped" when `st` is stopped before the main loop
  // took the task (once taken, the task runs and its result is awaited).
  Result<std::any> RunTaskWithResult(std::shared_ptr<TaskHandler> handler, std::any data,
                                     std::stop_token st);

  // Shorthand for RunTaskWithResult with a BasicTaskHandler around `f`.
  Result<std::any> RunFuncWithResult(BasicTaskHandler::FuncType f, std::any data = {}) {
    return RunTaskWithResult(std::make_shared<BasicTaskHandler>(std::move(f)), std::move(data));
  }

  // Main loop: runs the task and, when it has a result queue, hands the result back (waiting until
  // the requester takes it).
  void HandleTask(Task task);

  // The queue the main loop selects on (register the loop's waker with SetWaker).
  Chan<Task>& TasksChannel() { return *tasksChannel_; }

  // Main loop, after the loop ended: drops every waiting task without running it, then closes the
  // queue. Senders that were waiting get false / an error. Idempotent.
  void Close();

 private:
  std::unique_ptr<Chan<Task>> tasksChannel_;
};

}  // namespace emu
