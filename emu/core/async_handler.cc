/*
 * Keeps a process-wide table of handler factories and builds from it a manager that routes queued
 * messages to handlers by name. Factories are registered at start-up; New works on a copy of the
 * table, runs the factories in name order and keeps the handlers they return. Senders put messages
 * into the channel, and the main loop takes them out through GetC and passes them to Handle. Close
 * shuts the handlers first and the queue last; the destructor runs it too.
 */
#include "emu/core/async_handler.h"

#include <mutex>
#include <utility>

#include "emu/log/logger.h"
#include "emu/util/fatal.h"

namespace emu {

namespace {

struct Registry {
  std::mutex mu;
  AsyncHandlerRegistry map;
};

Registry& GlobalRegistry() {
  static Registry* r = new Registry();  // never destroyed: static registrars may run in any order
  return *r;
}

}  // namespace

void RegisterAsyncHandler(const std::string& name, AsyncHandlerCreatorCb creator) {
  Registry& r = GlobalRegistry();
  std::lock_guard lk(r.mu);
  // Checked and inserted under one lock, so two threads cannot both pass with the same name.
  // Without the check, emplace would silently keep the first creator.
  if (r.map.count(name) != 0) {
    Fatal("RegisterAsyncHandler failed. Handler with the same name already registered: " + name);
  }
  r.map.emplace(name, std::move(creator));
}

AsyncHandlerRegistry GetAsyncHandlerRegistry() {
  Registry& r = GlobalRegistry();
  std::lock_guard lk(r.mu);
  // The copy is made while the lock is held, so New can run the creators later with the mutex
  // free.
  return r.map;
}

AsyncHandlerMgr::AsyncHandlerMgr() : logger_(GetOrCreateLogger("AsyncHandlerMgr", Level::Info)) {
  logger_.SetCaller(true);
  // Each entry takes the address of a field in counters_, so the group reports live values. The
  // manager cannot be copied, which keeps those addresses valid for its lifetime.
  cdb_.Add({
      {.Counter = &counters_.sentToMain,
       .Name = "sentToMain",
       .Help = "Number of events sent to main",
       .Unit = "num",
       .Info = kCounterInfo},
      {.Counter = &counters_.errHandling,
       .Name = "errHandling",
       .Help = "Error handling a message from another thread in main",
       .Unit = "num",
       .Info = kCounterError},
      {.Counter = &counters_.errInvalidData,
       .Name = "errInvalidData",
       .Help = "Invalid Data with no handler",
       .Unit = "num",
       .Info = kCounterError},
      {.Counter = &counters_.errCreatingHandler,
       .Name = "errCreatingHandler",
       .Help = "Error creating AsyncHandler",
       .Unit = "num",
       .Info = kCounterError},
      {.Counter = &counters_.errClosing,
       .Name = "errClosing",
       .Help = "Error closing handler",
       .Unit = "num",
       .Info = kCounterError},
  });
}

AsyncHandlerMgr::~AsyncHandlerMgr() {
  Close();
}

Result<std::unique_ptr<AsyncHandlerMgr>> AsyncHandlerMgr::New() {
  return New(GetAsyncHandlerRegistry());
}

Result<std::unique_ptr<AsyncHandlerMgr>> AsyncHandlerMgr::New(
    const AsyncHandlerRegistry& registry) {
  // The constructor is private, so std::make_unique could not reach it.
  std::unique_ptr<AsyncHandlerMgr> m(new AsyncHandlerMgr());
  for (const auto& [name, creator] : registry) {
    // Calling an empty std::function would throw, so a missing creator is turned into an ordinary
    // error.
    Result<std::unique_ptr<IAsyncHandler>> h =
        creator ? creator() : Result<std::unique_ptr<IAsyncHandler>>(Error("no creator"));
    // A null handler counts as a failure too, so handlersMap_ holds no null pointers; Close relies
    // on this when it calls each handler unchecked.
    if (h.ok() && !h.value()) h = Error("creator returned no handler");
    if (!h.ok()) {
      m->counters_.errCreatingHandler.fetch_add(1, std::memory_order_relaxed);
      m->logger_.Error("error creating async handler",
                       {{"name", name}, {"error", h.error().What()}});
      // Returning destroys m, and its destructor closes the handlers built before this one.
      return h.error();
    }
    m->handlersMap_.emplace(name, std::move(h).value());
    m->logger_.Debug("registered async handler successfully", {{"name", name}});
  }
  return m;
}

Result<std::unique_ptr<AsyncHandlerMgr>> NewAsyncHandlerMgr() {
  return AsyncHandlerMgr::New();
}

// The message is counted before it is queued, so the main loop never sees a message that the
// counter does not include yet; a refused send takes its count back.
Error AsyncHandlerMgr::SendToMain(AsyncHandlerDataType msg) {
  counters_.sentToMain.fetch_add(1, std::memory_order_relaxed);
  if (!channel_.Send(std::move(msg))) {
    counters_.sentToMain.fetch_sub(1, std::memory_order_relaxed);
    return Error("async handler queue is closed");
  }
  return {};
}

Error AsyncHandlerMgr::SendToMain(AsyncHandlerDataType msg, std::stop_token st) {
  counters_.sentToMain.fetch_add(1, std::memory_order_relaxed);
  if (!channel_.Send(std::move(msg), st)) {
    counters_.sentToMain.fetch_sub(1, std::memory_order_relaxed);
    // A failed send has two possible causes. The closed queue is tested first, so it is the one
    // reported when st has been stopped as well.
    if (channel_.Closed()) return Error("async handler queue is closed");
    return Error("async handler send stopped");
  }
  return {};
}

Error AsyncHandlerMgr::Handle(CThreadCtx* ctx, AsyncHandlerDataType& msg) {
  auto it = handlersMap_.find(msg.Name);
  if (it != handlersMap_.end() && it->second) {
    Error err = it->second->Handle(ctx, msg);
    if (!err.ok()) {
      counters_.errHandling.fetch_add(1, std::memory_order_relaxed);
      logger_.Error("error handling async message", {{"name", msg.Name}, {"error", err.What()}});
    }
    return err;
  }
  counters_.errInvalidData.fetch_add(1, std::memory_order_relaxed);
  logger_.Error("bad or missing handler", {{"name", msg.Name}, {"handler", nullptr}});
  return Error("AsyncHandler: Bad or missing handler, name=" + msg.Name + " handler=<nil>");
}

std::unique_ptr<CCounterDbVec> AsyncHandlerMgr::GetCountersDbVec() {
  auto v = std::make_unique<CCounterDbVec>("Async Handler");
  v->Add(&cdb_);
  // The map is ordered by name, so the groups follow in that order, whatever the order of
  // registration.
  for (auto& [name, h] : handlersMap_) {
    if (CCounterDb* db = h->GetCountersDb()) v->Add(db);
  }
  return v;
}

IAsyncHandler* AsyncHandlerMgr::GetHandler(const std::string& name) const {
  auto it = handlersMap_.find(name);
  return it == handlersMap_.end() ? nullptr : it->second.get();
}

void AsyncHandlerMgr::Close() {
  if (closed_) return;
  // Set before the loop, so a second Close made from inside a handler's own Close returns at once.
  closed_ = true;
  logger_.Debug("closing async handler manager");
  for (auto& [name, h] : handlersMap_) {
    Error err = h->Close();
    if (!err.ok()) {
      counters_.errClosing.fetch_add(1, std::memory_order_relaxed);
      logger_.Error("error closing async handler", {{"name", name}, {"error", err.What()}});
    }
  }
  // Closing the queue last also wakes senders that wait for room; their send then fails and takes
  // back its count.
  channel_.Close();
}

}  // namespace emu
