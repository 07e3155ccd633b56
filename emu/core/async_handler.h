// Asynchronous handlers: named handlers, created when the thread context is built from a
// process-wide registry of factories, receive messages that any thread posts to the main loop.
//
// The registry is filled while the program starts (static registrars), before any thread context
// exists, and does not change afterwards. The manager's queue holds up to 40000 messages; a sender
// waits only while it is full. After `Close`, a message is refused at once with an error.
#pragma once

#include <any>
#include <atomic>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <stop_token>
#include <string>

#include "emu/core/counters.h"
#include "emu/util/chan.h"
#include "emu/util/error.h"

namespace emu {

class CThreadCtx;
class Logger;

// A message to the main loop: the name of the handler that receives it and its data.
struct AsyncHandlerDataType {
  std::string Name;
  std::any Data;
};

// Main loop only (Close and Handle run on the main loop; the manager creates handlers there too).
class IAsyncHandler {
 public:
  virtual ~IAsyncHandler() = default;
  virtual Error Close() = 0;
  // The handler's counter group, or null. It must live as long as the handler.
  virtual CCounterDb* GetCountersDb() = 0;
  virtual Error Handle(CThreadCtx* ctx, AsyncHandlerDataType& msg) = 0;
};

// Creates one handler (or fails).
using AsyncHandlerCreatorCb = std::function<Result<std::unique_ptr<IAsyncHandler>>()>;
using AsyncHandlerRegistry = std::map<std::string, AsyncHandlerCreatorCb>;

// Thread-safe; call at program start. A name already present is the fatal error
// "RegisterAsyncHandler failed. Handler with the same name already registered: <name>".
void RegisterAsyncHandler(const std::string& name, AsyncHandlerCreatorCb creator);

// Thread-safe. A copy of the registry.
AsyncHandlerRegistry GetAsyncHandlerRegistry();

// Registers a factory from a static initializer:
//   static const AsyncHandlerRegistrar kReg("Name", &CreateMyHandler);
struct AsyncHandlerRegistrar {
  AsyncHandlerRegistrar(const std::string& name, AsyncHandlerCreatorCb creator) {
    RegisterAsyncHandler(name, std::move(creator));
  }
};

// The manager's counters. `sentToMain` is written by any thread and sits on its own cache line,
// away from the error counters the main loop writes. All are atomic (relaxed) because the
// metrics exporters read them from their own threads.
struct AsyncHandlerMgrCounters {
  alignas(64) std::atomic<uint64_t> sentToMain{0};
  alignas(64) std::atomic<uint64_t> errHandling{0};
  std::atomic<uint64_t> errInvalidData{0};
  std::atomic<uint64_t> errCreatingHandler{0};
  std::atomic<uint64_t> errClosing{0};
};

// Capacity of the asynchronous queue.
inline constexpr size_t kAsyncHandlerChanCap = 40000;

// SendToMain: Thread-safe. Everything else: Main loop only.
class AsyncHandlerMgr {
 public:
  // Builds the manager from the process-wide registry (see NewAsyncHandlerMgr).
  static Result<std::unique_ptr<AsyncHandlerMgr>> New();
  // Builds the manager from `registry`: one handler per creator. A creator that fails is counted
  // (errCreatingHandler), logged, and fails the whole construction with its error.
  static Result<std::unique_ptr<AsyncHandlerMgr>> New(const AsyncHandlerRegistry& registry);

  ~AsyncHandlerMgr();
  AsyncHandlerMgr(const AsyncHandlerMgr&) = delete;
  AsyncHandlerMgr& operator=(const AsyncHandlerMgr&) = delete;

  // Any thread: queues the message (waiting while the queue is full), then counts sentToMain.
  // Fails at once with "async handler queue is closed" after Close.
  Error SendToMain(AsyncHandlerDataType msg);
  // The same, but gives up with "async handler send stopped" when `st` is stopped while waiting
  // for room (used by threads that have their own stop path).
  Error SendToMain(AsyncHandlerDataType msg, std::stop_token st);

  // Main loop: hands the message to the handler of its name. Handler errors are counted
  // (errHandling), logged and returned; a name without handler is counted (errInvalidData),
  // logged and answered with "AsyncHandler: Bad or missing handler, name=<name> handler=<nil>".
  Error Handle(CThreadCtx* ctx, AsyncHandlerDataType& msg);

  // The queue the main loop selects on (register the loop's waker with SetWaker).
  Chan<AsyncHandlerDataType>& GetC() { return channel_; }
  // Drops every pending message without handling it; returns how many.
  size_t DrainChannel() { return channel_.Drain(); }

  // A new tree "Async Handler": the group "Async Handler Mgr", then the group of every handler
  // that has one. The groups stay owned by the manager and its handlers.
  std::unique_ptr<CCounterDbVec> GetCountersDbVec();
  CCounterDb& GetCountersDb() { return cdb_; }
  const AsyncHandlerMgrCounters& Counters() const { return counters_; }

  // The handler registered under `name`, or null.
  IAsyncHandler* GetHandler(const std::string& name) const;

  // Closes every handler (errors counted in errClosing and logged; the others are still closed),
  // then closes the queue. Idempotent.
  void Close();

 private:
  AsyncHandlerMgr();

  AsyncHandlerMgrCounters counters_;
  Logger& logger_;
  Chan<AsyncHandlerDataType> channel_{kAsyncHandlerChanCap};
  std::map<std::string, std::unique_ptr<IAsyncHandler>> handlersMap_;
  CCounterDb cdb_{"Async Handler Mgr"};
  bool closed_ = false;
};

// Builds the manager from the process-wide registry.
Result<std::unique_ptr<AsyncHandlerMgr>> NewAsyncHandlerMgr();

}  // namespace emu
