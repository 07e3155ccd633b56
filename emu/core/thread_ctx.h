// The thread context and its main loop.
//
// One thread context owns the timers, the namespaces, the plugins, the JSON-RPC server object, the
// datagram source and the work queues. Its main loop runs everything that touches them, one item
// at a time, taken from five sources:
//
//   source                     capacity   handled by
//   -------------------------  ---------  ---------------------------------------------
//   tasks (TasksMgr)           0          HandleTask: runs the task, hands back its result
//   asynchronous messages      40000      AsyncHandlerMgr::Handle
//   datagram items (Veth)      source's   Veth->OnRxStream
//   ticks (10 ms)              50         HandleMainTimerTicks: tick count + wheel OnTick(32)
//   JSON-RPC request bodies    0          served, answer handed to the HTTP thread (capacity 0)
//
// When several sources are ready the loop picks one uniformly at random, so none can starve
// another. The shutdown flag is looked at after each item; it is set by Shutdown, by the shutdown
// timer, or on a tick that finds one of the watched signals (SIGTERM, SIGINT in the program)
// pending.
//
// The graceful end, when the loop has ended, in this order:
//   1. the datagram source stops reading (OnRemove); the items it had already queued are served,
//      so that every datagram read from the socket reaches its exporter's batch;
//   2. the asynchronous and task queues are emptied without being served and closed (a sender that
//      comes later is refused at once, so no other thread waits for the loop any more);
//   3. the graceful-end work the plugins added runs, in the order added, each given the same
//      deadline: now + the shutdown deadline (kDefaultShutdownDeadline unless set); the proxy
//      hands its open batches to the transmitter and lets it post them until then;
//   4. the loggers are flushed.
#pragma once

#include <any>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "emu/core/addr_keys.h"
#include "emu/core/async_handler.h"
#include "emu/core/counters.h"
#include "emu/core/dlist.h"
#include "emu/core/plugin_ctx.h"
#include "emu/core/rpc_server.h"
#include "emu/core/side_job.h"
#include "emu/core/tasks_mgr.h"
#include "emu/core/timer_ctx.h"
#include "emu/core/timer_wheel.h"
#include "emu/core/tunnel_key.h"
#include "emu/core/veth.h"
#include "emu/util/chan.h"
#include "emu/util/error.h"
#include "emu/util/json_text.h"
#include "jsonrpc/envelope.h"
#include "jsonrpc/method_repository.h"

namespace emu {

class CNSCtx;
class CThreadCtx;

// Statistics of the namespace table.
struct CThreadCtxStats : CCounterOp {
  uint64_t addNs = 0;
  uint64_t removeNs = 0;
  uint64_t activeNs = 0;
  // activeNs = addNs - removeNs, 0 when not positive.
  void PreUpdate() override { activeNs = addNs > removeNs ? addNs - removeNs : 0; }
};

// Main loop only. The callback of the shutdown timer: `a` must be the thread context (anything
// else is fatal); sets its shutdown flag.
class ShutdownTimerCallback : public CHTimerOnEvent {
 public:
  explicit ShutdownTimerCallback(CThreadCtx* owner) : owner_(owner) {}
  void OnEvent(void* a, void* b) override;

 private:
  CThreadCtx* owner_;
};

// Main loop only, except where a member says otherwise. Created once with NewThreadCtx; after
// Delete it is not used again.
class CThreadCtx {
 public:
  // Builds the thread context (tick thread, namespace table, JSON-RPC server object for `rpcPort`
  // with a copy of the method registry, thread-level plugin context, validator and capture list,
  // asynchronous-handler manager, side-job workers, task queue, shutdown timer, counter tree "ctx"
  // registered with the metric exporters). Construction failures are fatal.
  CThreadCtx(uint32_t id, uint16_t rpcPort);
  ~CThreadCtx();
  CThreadCtx(const CThreadCtx&) = delete;
  CThreadCtx& operator=(const CThreadCtx&) = delete;

  // ---- Life ----
  // Attaches the datagram source (not owned) and adds its counter tree to "ctx". Before MainLoop.
  void SetTxRxVeth(VethIF* veth);
  // Same, owning the source.
  void SetTxRxVeth(std::unique_ptr<VethIF> veth);
  // Attaches a new DummyVeth (its tree is not added) and returns this context.
  CThreadCtx* WithDummyVeth();
  // Starts a thread that runs the JSON-RPC server's StartRxThread; returns at once. The thread is
  // owned by the context and lives until the process exits (the destructor stops the server).
  void StartRpcThread();
  // Runs on the calling thread until shutdown.
  void MainLoop();
  // Requests the end of the main loop: at once for a zero (or negative) delay, otherwise when the
  // shutdown timer fires after floor(delay / 10 ms) ticks; a later call replaces a pending delay.
  // Does nothing once the flag is set.
  void Shutdown(std::chrono::nanoseconds delay);
  // After MainLoop: stops the shutdown timer, closes the side-job manager and the asynchronous
  // handlers.
  void Delete();

  // ---- Graceful end (see the top of this file); all before MainLoop ----
  // How long the work after the loop may take by default.
  static constexpr std::chrono::milliseconds kDefaultShutdownDeadline{5000};
  using GracefulEndFn = std::function<void(std::chrono::steady_clock::time_point deadline)>;
  void SetShutdownDeadline(std::chrono::milliseconds d) { shutdownDeadline_ = d; }
  std::chrono::milliseconds GetShutdownDeadline() const { return shutdownDeadline_; }
  // Adds work to run on the loop's thread after the loop ended and the datagram source stopped;
  // it must return by the deadline it is given.
  void AddGracefulEnd(GracefulEndFn fn) { gracefulEnd_.push_back(std::move(fn)); }
  // On every tick the loop takes one of these signals if it is pending and ends as Shutdown(0)
  // does. Blocks them in the calling thread (the loop's); the program blocks them in every thread
  // before it starts any, so that they stay pending until a tick takes them.
  void WatchSignals(const std::vector<int>& sigs);
  // The watched signal that ended the loop, or 0.
  int ShutdownSignal() const { return shutdownSignal_; }
  // One tick: count it, then advance the wheel with OnTick(32).
  void HandleMainTimerTicks() { timerctx->HandleTicks(); }
  bool IsMarkedForShutdown() const { return markForShutdown; }

  // ---- Accessors ----
  TimerCtx* GetTimerCtx() { return timerctx.get(); }
  CCounterDbVec* GetCounterDbVec() { return &cdbv; }
  AsyncHandlerMgr* GetAsyncHandlerMgr() { return asyncHandlerMgr.get(); }
  SideJobMgr* GetSideJobMgr() { return sideJobMgr.get(); }
  TasksMgr* GetTasksMgr() { return &tasksMgr; }
  CHttpJsonRPC2& GetRpc() { return rpc; }
  // Thread-safe. The configured port until the server listens, then the bound one.
  uint16_t GetRpcPort() const { return rpc.GetPort(); }
  std::string GetRpcListenAddr() const { return rpc.GetListenAddr(); }
  void SetRpcMr(std::unique_ptr<jsonrpc::MethodRepository> mr);
  void SetRpcParams(bool verbose, bool capture) { rpc.SetParams(verbose, capture); }
  uint64_t GetTickSim() const { return timerctx->GetTicks(); }
  double GetTickSimInSec() const { return timerctx->TicksInSec(); }
  const std::vector<nlohmann::json>& GetSimRecorder() const { return simRecorder; }
  VethIF* GetVeth() { return Veth; }

  // JSON-RPC runners (see CHttpJsonRPC2).
  Result<std::vector<jsonrpc::Response>> RunRpcsNoApiValidate(std::string_view bytes) {
    return rpc.RunRpcsNoApiValidate(bytes);
  }
  Result<std::vector<jsonrpc::Response>> RunRpcsNoApiValidateBytes(std::string_view bytes) {
    return rpc.RunRpcsNoApiValidate(bytes);
  }
  // Not on the main loop (it waits for the main loop).
  Result<jsonrpc::Response> RunRpcChanNoApiValidateBytes(std::string bytes) {
    return rpc.RunRpcChanNoApiValidate(std::move(bytes));
  }

  // ---- Namespace table ----
  // "ns with tunnel %v already exists". Takes ownership of `ns` on success only.
  Error AddNs(const CTunnelKey& key, CNSCtx* ns);
  // "ns with tunnel %v does not exist, could not remove"; "ns with tunnel %v still has active
  // clients, remove them". On success the namespace's plugins are told and it is deleted.
  Error RemoveNs(const CTunnelKey& key);
  CNSCtx* GetNs(const CTunnelKey& key) const;
  bool HasNs(const CTunnelKey& key) const { return mapNs.count(key) != 0; }
  size_t NsCount() const { return mapNs.size(); }
  // Resets the iterator to the first namespace; returns whether there is one.
  bool IterReset();
  // Up to `count` keys from the iterator's position (see the .cc for the exact rules).
  Result<std::vector<const CTunnelKey*>> GetNext(uint32_t count);
  bool IterIsStopped() const { return !iterReady; }

  // ---- JSON-RPC helpers (main loop; `params` are a request's raw parameter bytes) ----
  // Decodes JSON into `record` over its current values, then checks its rules.
  template <class T>
  Error UnmarshalValidate(std::string_view bytes, T& record) {
    if (Error e = JsonDecodeOver(bytes, record); !e.ok()) return e;
    return JsonValidate(record);
  }
  // Decodes a list or map, then checks each element's rules.
  template <class C>
  Error UnmarshalValidateDive(std::string_view bytes, C& value) {
    if (Error e = JsonDecodeOver(bytes, value); !e.ok()) return e;
    return JsonValidateDive(value);
  }
  Result<CTunnelKey> UnmarshalTunnel(std::string_view params);
  Result<std::vector<CTunnelKey>> UnmarshalTunnels(std::string_view params);
  // The "plugs" of each tunnel, in order (absent ones as nullopt).
  Result<std::vector<std::optional<MapJsonPlugs>>> UnmarshalTunnelsPlugins(std::string_view params);
  Error AddNsRpcSlice(std::string_view params);
  Error RemoveNsRpcSlice(std::string_view params);
  Result<CNSCtx*> GetNsRpc(std::string_view params);
  Result<PluginBase*> GetNsPlugin(std::string_view params, const std::string& name);
  // {"mac": MACKey} / {"macs": [MACKey]}.
  Result<MACKey> UnmarshalMacKey(std::string_view params);
  Result<std::vector<MACKey>> UnmarshalMacKeys(std::string_view params);
  // UnmarshalMacKey, then UnmarshalTunnel on the same bytes.
  Result<std::pair<MACKey, CTunnelKey>> UnmarshalClient(std::string_view params);
  // The plugin `name` of the client with `mac` in the namespace `key` (an all-zero MAC finds no
  // client). Errors: "error there is no valid namespace for this tunnel ", "error there is no
  // valid client %v for this MAC ", "error there is no valid plugin %s for this client ".
  Result<PluginBase*> GetClientPlugin(const CTunnelKey& key, const MACKey& mac,
                                      const std::string& name);
  // The same for each MAC in order (the MAC printed as "&[...]"); the first error ends the call.
  Result<std::vector<PluginBase*>> GetClientsPlugin(const CTunnelKey& key,
                                                    const std::vector<MACKey>& macs,
                                                    const std::string& name);
  Result<PluginBase*> GetClientPluginJson(std::string_view params, const std::string& name);
  Result<std::vector<PluginBase*>> GetClientsPluginJson(std::string_view params,
                                                        const std::string& name);

  // ---- Members (the names the framework's users know) ----
 private:
  // Deletes a namespace (defined where CNSCtx is complete).
  struct NsDeleter {
    void operator()(CNSCtx* ns) const;
  };
  Select select_;  // first: the tick thread may notify its waker until timerctx is gone
  std::unique_ptr<TimerCtx> timerctx;

 public:
  uint32_t Id;

 private:
  std::unordered_map<CTunnelKey, std::unique_ptr<CNSCtx, NsDeleter>, CTunnelKeyHash> mapNs;
  DList nsHead;

 public:
  std::unique_ptr<emu::PluginCtx> PluginCtx;

 private:
  CHttpJsonRPC2 rpc;

 public:
  std::string apiHandler;
  CThreadCtxStats stats;

 private:
  uint32_t epoch = 0;
  uint32_t iterEpoch = 0;
  bool iterReady = false;
  DListIterHead iter;
  VethIF* Veth = nullptr;
  std::unique_ptr<VethIF> ownedVeth_;
  jsonrpc::RpcRecorder simRecorder;
  CCounterDbVec cdbv{"ctx"};
  CCounterDb timerwDb_{"timerw"};

 public:
  // Plugins given to a new namespace whose command names none; absent at start.
  std::optional<MapJsonPlugs> DefNsPlugs;

 private:
  CHTimerObj shutdownTimer;
  ShutdownTimerCallback shutdownTimerCb{this};
  bool markForShutdown = false;
  std::unique_ptr<AsyncHandlerMgr> asyncHandlerMgr;
  std::unique_ptr<SideJobMgr> sideJobMgr;
  TasksMgr tasksMgr;
  std::chrono::milliseconds shutdownDeadline_ = kDefaultShutdownDeadline;
  std::vector<GracefulEndFn> gracefulEnd_;
  sigset_t watched_{};
  bool watching_ = false;
  int shutdownSignal_ = 0;
  std::jthread rpcThread_;  // last: joined first, after the server was stopped
  friend class ShutdownTimerCallback;

  CNSCtx* NsFromNode(DList* node) const;
  // On a tick: ends the loop when a watched signal is pending.
  void takeWatchedSignal();
  // Steps 1-4 of the graceful end.
  void endGracefully();
};

// Builds the thread context (see CThreadCtx's constructor).
std::unique_ptr<CThreadCtx> NewThreadCtx(uint32_t id, uint16_t rpcPort);

}  // namespace emu
