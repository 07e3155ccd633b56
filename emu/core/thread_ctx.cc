#include "emu/core/thread_ctx.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <ctime>

#include "emu/core/counter_observers.h"
#include "emu/log/logger.h"
#include "emu/util/fatal.h"

namespace emu {

void ShutdownTimerCallback::OnEvent(void* a, void* /*b*/) {
  if (a == nullptr || a != static_cast<void*>(owner_)) {
    Fatal("shutdown timer callback: the first argument is not the thread context");
  }
  static_cast<CThreadCtx*>(a)->markForShutdown = true;
}

CThreadCtx::CThreadCtx(uint32_t id, uint16_t rpcPort)
    : timerctx(TimerCtx::NewTimerCtx()), Id(id), rpc(rpcPort) {
  // The namespace map and its list start empty; the server gets this context as its object.
  rpc.SetCtx(this);
  PluginCtx = std::make_unique<emu::PluginCtx>(this, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
  rpc.SetRpcRecorder(&simRecorder);

  auto async = NewAsyncHandlerMgr();
  if (!async.ok()) Fatal("Could not create async handler manager");
  asyncHandlerMgr = std::move(async).value();

  sideJobMgr = NewSideJobMgr(
      this, asyncHandlerMgr.get(), [this] { return GetTickSim(); }, DefaultSideJobMgrConf());

  // The task queue (a hand-over) was created with tasksMgr.
  shutdownTimer.SetCB(&shutdownTimerCb, this, nullptr);

  for (const TimerCounterRef& r : timerctx->CounterRefs()) {
    timerwDb_.Add(CCounterRec{.Counter = r.value,
                              .Name = r.name,
                              .Help = r.help,
                              .Unit = r.unit,
                              .Info = kCounterInfo,
                              .Gauge = r.gauge});
  }
  cdbv.Add(&timerwDb_);
  cdbv.AddVec(asyncHandlerMgr->GetCountersDbVec());
  if (Error e = RegisterObserversCounters(cdbv); !e.ok()) Fatal(e.What());
}

CThreadCtx::~CThreadCtx() {
  // The RPC thread serves until its server stops; the tick thread may still notify the loop's
  // waker: end both before the members go. The metric exporters stop reading "ctx" first, so a
  // scrape never reads counters that are gone.
  UnregisterObserversCounters(cdbv.Name);
  rpc.Stop(std::chrono::seconds(1));
  if (rpcThread_.joinable()) rpcThread_.join();
  timerctx->Stop(&shutdownTimer);
  timerctx->GetBufferedTimer().Stop();
  if (sideJobMgr) sideJobMgr->Close();
  if (asyncHandlerMgr) asyncHandlerMgr->Close();
  tasksMgr.Close();
  if (Veth) {
    if (VethChan* c = Veth->GetC()) c->SetWaker(nullptr);
  }
  // Namespaces go before the plugin context and the rest they refer to.
  mapNs.clear();
  nsHead.SetSelf();
  // The plugins' threads (the transmitter's worker among them) may still hand tasks over until
  // their plugin stops them: the plugins go while the task queue they refer to is still there.
  PluginCtx.reset();
}

std::unique_ptr<CThreadCtx> NewThreadCtx(uint32_t id, uint16_t rpcPort) {
  return std::make_unique<CThreadCtx>(id, rpcPort);
}

void CThreadCtx::SetTxRxVeth(VethIF* veth) {
  Veth = veth;
  if (veth != nullptr) {
    if (CCounterDbVec* t = veth->GetCdbv()) cdbv.AddVec(t);
  }
}

void CThreadCtx::SetTxRxVeth(std::unique_ptr<VethIF> veth) {
  ownedVeth_ = std::move(veth);
  SetTxRxVeth(ownedVeth_.get());
}

CThreadCtx* CThreadCtx::WithDummyVeth() {
  ownedVeth_ = std::make_unique<DummyVeth>(this);
  Veth = ownedVeth_.get();
  return this;
}

void CThreadCtx::StartRpcThread() {
  // Serves until the server is stopped (by the destructor); in the program, until the process ends.
  rpcThread_ = std::jthread([this] { rpc.StartRxThread(); });
}

void CThreadCtx::SetRpcMr(std::unique_ptr<jsonrpc::MethodRepository> mr) {
  rpc.SetMr(std::move(mr));
}

void CThreadCtx::MainLoop() {
  // The loop's thread owns the timer wheel while the loop runs.
  timerctx->owner.Bind();
  struct Unbind {
    ThreadOwner& o;
    ~Unbind() { o.Release(); }
  } unbind{timerctx->owner};
  enum Src { kTask = 0, kAsync, kVeth, kTick, kRpc, kNumSrc };
  Chan<Task>& tasks = tasksMgr.TasksChannel();
  Chan<AsyncHandlerDataType>& async = asyncHandlerMgr->GetC();
  Chan<TickTime>& ticks = timerctx->GetC();
  Chan<std::string>& rpcC = rpc.GetC();
  Waker* w = select_.waker();
  tasks.SetWaker(w);
  async.SetWaker(w);
  ticks.SetWaker(w);
  rpcC.SetWaker(w);

  // A source seen closed and empty is left out from then on (a closed channel is always "ready").
  bool dead[kNumSrc] = {};
  VethChan* vethReg = nullptr;
  std::vector<ChanBase*> chans(kNumSrc, nullptr);

  while (!markForShutdown) {
    VethChan* vc = Veth != nullptr ? Veth->GetC() : nullptr;
    if (vc != vethReg) {
      if (vethReg != nullptr) vethReg->SetWaker(nullptr);
      if (vc != nullptr) vc->SetWaker(w);
      vethReg = vc;
      dead[kVeth] = false;
    }
    chans[kTask] = dead[kTask] ? nullptr : &tasks;
    chans[kAsync] = dead[kAsync] ? nullptr : &async;
    chans[kVeth] = dead[kVeth] ? nullptr : vc;
    chans[kTick] = dead[kTick] ? nullptr : &ticks;
    chans[kRpc] = dead[kRpc] ? nullptr : &rpcC;

    switch (select_.Wait(chans)) {
      case kTask:
        if (auto t = tasks.TryRecv()) {
          tasksMgr.HandleTask(std::move(*t));
        } else if (tasks.Closed()) {
          dead[kTask] = true;
        }
        break;
      case kAsync:
        if (auto m = async.TryRecv()) {
          (void)asyncHandlerMgr->Handle(this, *m);  // counted and logged by the manager
        } else if (async.Closed()) {
          dead[kAsync] = true;
        }
        break;
      case kVeth:
        if (auto item = vc->TryRecv()) {
          Veth->OnRxStream(std::move(*item));
        } else if (vc->Closed()) {
          dead[kVeth] = true;
        }
        break;
      case kTick:
        if (ticks.TryRecv()) {
          HandleMainTimerTicks();
          takeWatchedSignal();
        } else if (ticks.Closed()) {
          dead[kTick] = true;
        }
        break;
      case kRpc:
        if (auto body = rpcC.TryRecv()) {
          rpc.HandleReqToChan(std::move(*body));
        } else if (rpcC.Closed()) {
          dead[kRpc] = true;
        }
        break;
      default:
        break;
    }
  }

  if (vethReg != nullptr) vethReg->SetWaker(nullptr);
  endGracefully();
}

void CThreadCtx::endGracefully() {
  // The source stops reading first; what it read before is served (its queue is bounded by the
  // source's capacity, and nothing refills it now).
  if (Veth != nullptr) {
    Veth->OnRemove();
    if (VethChan* vc = Veth->GetC()) {
      while (auto item = vc->TryRecv()) Veth->OnRxStream(std::move(*item));
    }
  }
  // Nothing else queued is served any more; senders that come later are refused at once, so no
  // thread the work below waits for can be stuck waiting for the loop.
  asyncHandlerMgr->GetC().Close();
  (void)asyncHandlerMgr->DrainChannel();
  tasksMgr.Close();
  const auto deadline = std::chrono::steady_clock::now() + shutdownDeadline_;
  for (GracefulEndFn& fn : gracefulEnd_) fn(deadline);
  SyncLoggers();
}

void CThreadCtx::WatchSignals(const std::vector<int>& sigs) {
  sigemptyset(&watched_);
  for (int s : sigs) sigaddset(&watched_, s);
  watching_ = !sigs.empty();
  if (watching_) pthread_sigmask(SIG_BLOCK, &watched_, nullptr);
}

void CThreadCtx::takeWatchedSignal() {
  if (!watching_ || markForShutdown) return;
  // A signal blocked in every thread stays pending until taken here; zero timeout: no waiting.
  const struct timespec zero = {0, 0};
  const int sig = sigtimedwait(&watched_, nullptr, &zero);
  if (sig <= 0) return;
  shutdownSignal_ = sig;
  Shutdown(std::chrono::nanoseconds::zero());
}

void CThreadCtx::Shutdown(std::chrono::nanoseconds delay) {
  if (markForShutdown) return;
  if (delay <= std::chrono::nanoseconds::zero()) {
    markForShutdown = true;
    return;
  }
  timerctx->Stop(&shutdownTimer);
  timerctx->Start(&shutdownTimer, delay);
}

void CThreadCtx::Delete() {
  timerctx->Stop(&shutdownTimer);
  sideJobMgr->Close();
  asyncHandlerMgr->Close();
}

}  // namespace emu
