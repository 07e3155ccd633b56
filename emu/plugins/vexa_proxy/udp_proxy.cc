/*
 * Assembles a pipeline that takes UDP datagrams, packs them into batches and posts the batches
 * over HTTP, with an optional copy going to a traffic mirror. OnCreate wires the parts together
 * with raw pointers to shared state owned here: the running settings, the counters and the batch
 * pool. Batches go from the receiver to the transmitter's queue and return to the pool once the
 * transmitter's worker is done with them. That direction sets the order of calls: the transmitter
 * starts before the receiver, and the receiver stops before the transmitter. SetConfig, control
 * plane updates and the graceful end all work by stopping and starting these same parts.
 */
#include "emu/plugins/vexa_proxy/udp_proxy.h"

#include <fmt/format.h>

#include "emu/core/thread_ctx.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/device_id.h"
#include "emu/plugins/vexa_proxy/http_transmitter.h"
#include "emu/plugins/vexa_proxy/traffic_mirror.h"
#include "emu/plugins/vexa_proxy/udp_receiver.h"

namespace vexa {
namespace {

constexpr const char* kStartStopErr = "failed to set HandleRxPacket callback for UDP socket";

emu::Logger& Log() {
  return emu::GetLogger("Proxy");
}

}  // namespace

// Main loop only. The datagram source the thread context is given: the UDP receiver itself, with
// the datagrams of every batch taken while forwarding is off counted as not forwarded (they are
// still mirrored and counted by the receiver).
class UdpProxy::CountingVeth : public emu::VethIF {
 public:
  explicit CountingVeth(UdpProxy* p) : p_(p) {}
  emu::VethChan* GetC() override { return p_->udpVeth->GetC(); }
  emu::CCounterDbVec* GetCdbv() override { return p_->udpVeth->GetCdbv(); }
  int GetListenPort() override { return p_->udpVeth->GetListenPort(); }
  void OnRemove() override { p_->udpVeth->OnRemove(); }
  void StartRxThread() override { p_->udpVeth->StartRxThread(); }
  void OnRxStream(emu::VethRxItem* item) override {
    // The queue is the datagram receiver's: its items are its batches.
    if (!p_->udpReceiver->Started() && item != nullptr) {
      // Counted before the item is handed on, while it can still be read here. A null item adds
      // nothing and is passed through as it came.
      p_->counters.udpRxPktsNotForwarded += static_cast<emu::VethIFUdpRxData*>(item)->Len();
    }
    p_->udpVeth->OnRxStream(item);
  }

 private:
  UdpProxy* p_;
};

// Stores the context and builds nothing. The parts stay null until OnCreate, which is why the
// destructor and GracefulEnd test for them.
UdpProxy::UdpProxy(emu::CThreadCtx* tctx) : Tctx(tctx) {}

UdpProxy::~UdpProxy() {
  // The receiver and the mirror hold callbacks on the datagram receiver, the transmitter's worker
  // puts batches back into the pool: end them before the pool and the receiver go.
  if (udpReceiver) (void)udpReceiver->Stop();
  if (trafficMirror) (void)trafficMirror->Stop();
  if (httpTransmitter) (void)httpTransmitter->Stop();
}

// Registers counters by the address of their fields in `counters`, so the parts update plain
// fields and the database sees the new values without a copy step. The dumpZero argument is true
// just for the two basic receive counters added here, udpRxPkts and udpRxPktsBlocked.
void UdpProxy::InitCountersDb() {
  cdb = std::make_unique<emu::CCounterDb>("Proxy");
  auto add = [&](emu::CounterRef c, const char* name, const char* help, const char* unit,
                 bool dumpZero) {
    cdb->Add({.Counter = c,
              .Name = name,
              .Help = help,
              .Unit = unit,
              .DumpZero = dumpZero,
              .Info = emu::kCounterInfo});
  };
  UdpProxyCounters& c = counters;
  add(&c.pktsBatchAllocs, "pktsBatchAllocs", "Number packets batch allocations in pool", "num",
      false);
  add(&c.pktsBatchGets, "pktsBatchGets", "Number of packets batch gets from pool", "num", false);
  add(&c.pktsBatchPuts, "pktsBatchPuts", "Number of packets batch puts to pool", "num", false);
  add(&c.udpRxChanFull, "udpRxChanFull", "Number of HTTP tx channel full events", "num", false);
  add(&c.udpRxChanPeak, "udpRxChanPeak", "Peak number of packets batches in HTTP tx channel", "num",
      false);
  // Has to follow the udpRxChanPeak entry directly, because Vec.back() is whatever was added last.
  // An add placed in between would turn the wrong counter into a gauge.
  cdb->Vec.back()->Gauge = true;  // a high-water mark, not a count of events
  add(&c.udpRxPkts, "udpRxPkts", "Number of received UDP packets", "pkts", true);
  add(&c.udpRxPktsBlocked, "UdpRxPktsBlocked", "Number of received UDP packets blocked", "pkts",
      true);
  add(&c.httpTxPosts, "httpTxPosts", "Number of HTTP posts", "num", false);
  add(&c.httpTxPostsFailed, "httpTxPostsFailed", "Number of HTTP posts failed", "num", false);
  add(&c.httpStatusFailed, "httpStatusFailed", "Number of HTTP responses with failure status",
      "num", false);
  add(&c.httpTxStatus2xx, "httpTxStatus2xx", "Number of 2xx status reply received", "num", false);
  add(&c.httpTxStatus3xx, "httpTxStatus3xx", "Number of 3xx status reply received", "num", false);
  add(&c.httpTxStatus4xx, "httpTxStatus4xx", "Number of 4xx status reply received", "num", false);
  add(&c.httpTxStatus5xx, "httpTxStatus5xx", "Number of 5xx status reply received", "num", false);
  add(&c.rpcStart, "rpcStart", "Number of RPC start commands", "num", false);
  add(&c.rpcStop, "rpcStop", "Number of RPC stop commands", "num", false);
  add(&c.rpcGetConfig, "rpcGetConfig", "Number of RPC get config commands", "num", false);
  add(&c.rpcSetConfig, "rpcSetConfig", "Number of RPC set config commands", "num", false);
  add(&c.rpcSetTrafficCfg, "rpcSetTrafficCfg", "Number of RPC set white list commands", "num",
      false);
  AddExporterLimitCounters(*cdb, c);
  add(&c.udpRxChanFullPkts, "udpRxChanFullPkts",
      "Number of UDP packets in batches the HTTP tx channel refused", "pkts", false);
  add(&c.httpTxPktsFailed, "httpTxPktsFailed",
      "Number of UDP packets in HTTP posts failed or answered with failure status", "pkts", false);
  add(&c.udpRxPktsNotForwarded, "udpRxPktsNotForwarded",
      "Number of received UDP packets not forwarded: forwarding was off", "pkts", false);
  add(&c.httpTxBatchesAbandoned, "httpTxBatchesAbandoned",
      "Number of packets batches abandoned when the HTTP transmitter stopped", "num", false);
  add(&c.httpTxPktsAbandoned, "httpTxPktsAbandoned",
      "Number of UDP packets in the batches abandoned when the HTTP transmitter stopped", "pkts",
      false);
}

// The order of construction matters: the transmitter and the veth must exist before the receiver,
// which keeps raw pointers to both, and the mirror needs the veth. Failures of the resource
// monitor, the veth or the final Start end the creation with an error.
emu::Error UdpProxy::OnCreate(const UdpProxyParams& params) {
  emu::Logger& log = Log();
  const UdpProxyConfigParams& up = params.UdpProxy;
  // Assigned in place, since the pool already holds the address of Config. The batching sizes keep
  // their defaults here; SetConfig is what changes them later.
  Config = UdpProxyConfig{};
  Config.DeviceId = getDeviceId(params.DeviceId);
  Config.IsUseHttps = up.IsUseHttps;
  Config.IsCompress = up.IsCompress;

  InitCountersDb();
  cdbv.Add(cdb.get());

  resMonitor = std::make_unique<emu::ResMonitor>();
  if (emu::Error e = resMonitor->Init(); !e.ok()) {
    EMU_LOG_ERROR(log, fmt::format("failed to init resource monitor, err: {}", e.What()));
    return emu::Error(e.What());
  }

  pktsBatchPool.Clear();

  // Ties the limit on readers in the plugin's settings to the receiver's own limit, so changing
  // just one of them breaks the build.
  static_assert(kMaxUdpReaders == emu::VethIFUdp::kMaxReaders);
  // 0 readers: the receiver takes the environment's number, else 1.
  auto veth = emu::NewVethIFUdp(up.RxUdpPort, Tctx->GetTimerCtx(),
                                static_cast<int>(up.RxUdpReaders.value_or(0)));
  if (!veth.ok()) {
    EMU_LOG_ERROR(log, fmt::format("failed to create UDP veth, err: {}", veth.error().What()));
    return emu::Error(veth.error().What());
  }
  udpVeth = std::move(veth.value());

  HttpTransmitterParams tp;
  tp.counters = &counters;
  tp.pktsBatchPool = &pktsBatchPool;
  tp.TxHttpAddr = up.TxHttpAddr;
  tp.TxHttpPort = up.TxHttpPort;
  tp.Config = &Config;
  // Passed as a pointer so the worker sees later starts and stops, not the value at creation.
  tp.ProxyStarted = &isStarted_;
  tp.TxHttpLocation = up.TxHttpLocation;
  tp.UrlFormat = up.UrlFormat;
  // The tenants are copied once into an immutable shared map. UpdateControlPlaneConfig later swaps
  // in a whole new map instead of editing this one.
  tp.TenantsInfo = std::make_shared<const TenantsInfoMap>(params.TenantsInfo);
  tp.tasks = Tctx->GetTasksMgr();
  tp.Delivery = params.Delivery;
  httpTransmitter = std::make_unique<HttpTransmitter>(std::move(tp));
  cdbv.AddVec(httpTransmitter->GetCdbv());
  cdbv.Add(httpTransmitter->GetDeliveryCdb());

  UdpReceiverParams rp;
  rp.counters = &counters;
  rp.timerCtx = Tctx->GetTimerCtx();
  rp.pktsBatchPool = &pktsBatchPool;
  rp.httpTransmitter = httpTransmitter.get();
  rp.veth = udpVeth.get();
  rp.config = &Config;
  rp.trafficFilter = params.TrafficFilter;
  // value_or replaces just an absent setting: an explicit 0 reaches the receiver as 0, not as the
  // default. The same holds for the idle timeout and the metrics switch below.
  rp.maxExporters = up.MaxExporters.value_or(kDefaultMaxExporters);
  rp.exporterIdleTimeout =
      std::chrono::seconds(up.ExporterIdleTimeoutSec.value_or(kDefaultExporterIdleTimeoutSec));
  rp.exporterMetrics = up.ExporterMetrics.value_or(kDefaultExporterMetrics);
  udpReceiver = std::make_unique<UdpReceiver>(rp);

  trafficMirror = std::make_unique<TrafficMirror>(udpVeth.get());
  trafficMirror->Init();
  // A bad mirroring setting is logged and creation goes on, so forwarding does not depend on the
  // mirror.
  if (emu::Error e = trafficMirror->SetConfig(up.TrafficMirroring); !e.ok()) {
    EMU_LOG_ERROR(log, fmt::format("error configuring traffic mirroring, err: {}", e.What()));
  }
  cdbv.AddVec(trafficMirror->GetCdbv());
  cdbv.AddVec(udpReceiver->GetCdbv());

  udpVeth->StartRxThread();
  countingVeth = std::make_unique<CountingVeth>(this);
  // The thread context gets the wrapper and not udpVeth, otherwise batches taken while forwarding
  // is off would bypass the count.
  Tctx->SetTxRxVeth(countingVeth.get());
  cdbv.AddVec(udpVeth->GetCdbv());

  // With StartRx false the proxy still counts as started: the transmitter runs, and forwarding can
  // be turned on later by the control plane.
  if (emu::Error e = Start(true, params.StartRx); !e.ok()) {
    EMU_LOG_ERROR(log, fmt::format("failed to start UDP proxy, err: {}", e.What()));
    return emu::Error(e.What());
  }
  EMU_LOG_INFO(log, "OnCreate event - udp-proxy plugin initialization finished successfully");
  return {};
}

// The transmitter goes first so that its queue is being served before the receiver can hand it a
// batch. The started flag is set last, so an error on the way leaves it false.
emu::Error UdpProxy::Start(bool startTransmitter, bool startReceiver) {
  if (IsStarted()) return emu::Error(kStartStopErr);
  EMU_LOG_INFO(Log(), "Start packet processing");
  if (startTransmitter) {
    if (emu::Error e = httpTransmitter->Start(); !e.ok()) return e;
  }
  // Forwarding may already be on, because UpdateControlPlaneConfig can start the receiver without
  // going through here.
  if (startReceiver && !udpReceiver->Started()) {
    if (emu::Error e = udpReceiver->Start(); !e.ok()) return e;
  }
  // Relaxed order is enough: readers use just the flag's own value and do not rely on it to
  // publish other data.
  isStarted_.store(true, std::memory_order_relaxed);
  return {};
}

// Stopping the receiver first lets its open batches reach a transmitter that is still running. An
// early error return leaves the flag true, so Stop can be called again.
emu::Error UdpProxy::Stop() {
  if (!IsStarted()) return emu::Error(kStartStopErr);
  EMU_LOG_INFO(Log(), "Stop packet processing");
  if (emu::Error e = udpReceiver->Stop(); !e.ok()) return e;
  if (emu::Error e = httpTransmitter->Stop(); !e.ok()) return e;
  // Must follow both stops, since the receiver takes batches from the pool and the transmitter's
  // worker puts them back.
  pktsBatchPool.Clear();
  isStarted_.store(false, std::memory_order_relaxed);
  return {};
}

emu::Error UdpProxy::SetConfig(UdpProxyConfig& settings) {
  // Read before Stop, which turns forwarding off; the final Start uses it to bring forwarding back
  // just if it was on.
  const bool receiverStarted = udpReceiver->Started();
  if (IsStarted()) {
    if (emu::Error e = Stop(); !e.ok()) return e;
  }
  Config.IsCompress = settings.IsCompress;
  Config.IsUseHttps = settings.IsUseHttps;
  // Zero in a numeric field means "keep the current value". The two booleans above have no such
  // marker, so they are overwritten on every call.
  if (settings.HttpTxChanSize > 0) Config.HttpTxChanSize = settings.HttpTxChanSize;
  if (settings.PktsBatchMaxChunks > 0) Config.PktsBatchMaxChunks = settings.PktsBatchMaxChunks;
  if (settings.PktsBatchMaxInterval > 0)
    Config.PktsBatchMaxInterval = settings.PktsBatchMaxInterval;
  if (settings.PktsBatchMaxChunkSize > 0) {
    // The smallest chunk that still holds one datagram of the largest size with its headers.
    const auto minChunk = static_cast<uint16_t>(udpVeth->GetMtu() + 22);
    // With an MTU of 1500 the minimum is 1522: a request for 1000 becomes 1522, while 4000 is
    // kept.
    if (settings.PktsBatchMaxChunkSize <= minChunk) settings.PktsBatchMaxChunkSize = minChunk;
    Config.PktsBatchMaxChunkSize = settings.PktsBatchMaxChunkSize;
  }
  return Start(true, receiverStarted);
}

// Stop returns early when the proxy is not started, yet the control plane may have turned
// forwarding on by itself. The two explicit stops cover that case, and their results are dropped
// because removal goes on regardless.
void UdpProxy::OnRemove(emu::PluginCtx* /*ctx*/) {
  EMU_LOG_INFO(Log(), "Handling udp-proxy OnRemove event");
  (void)Stop();
  (void)udpReceiver->Stop();
  (void)httpTransmitter->Stop();
}

UdpProxyEndReport UdpProxy::GracefulEnd(std::chrono::steady_clock::time_point deadline) {
  UdpProxyEndReport r;
  // Without a receiver OnCreate did not get far enough to forward anything, so the report stays
  // all zeros.
  if (!udpReceiver) return r;
  // Posts end from here on, also those in flight now: their outcome belongs to the report.
  const uint64_t ok0 = counters.httpTxStatus2xx.load();
  const uint64_t failed0 = counters.httpTxPostsFailed.load() + counters.httpStatusFailed.load();
  // Flushed explicitly before the stop, because FlushAll returns the batch and datagram counts the
  // report needs.
  const FlushCount f = udpReceiver->FlushAll();
  (void)udpReceiver->Stop();
  r.flushedBatches = f.batches;
  r.flushedPkts = f.pkts;
  r.refusedBatches = f.refusedBatches;
  r.refusedPkts = f.refusedPkts;
  // The mirror's work runs on the loop's thread and has ended with the last batch served.
  trafficMirror->Close();
  const HttpTransmitter::DrainResult d = httpTransmitter->Drain(deadline);
  // The counters run for the life of the proxy, so the report takes differences: 100 at the start
  // and 107 after the drain gives 7 delivered.
  r.deliveredBatches = counters.httpTxStatus2xx.load() - ok0;
  r.failedPosts = counters.httpTxPostsFailed.load() + counters.httpStatusFailed.load() - failed0;
  r.abandonedBatches = d.abandonedBatches;
  r.abandonedPkts = d.abandonedPkts;
  r.spooledBatches = d.spooledBatches;
  r.spooledPkts = d.spooledPkts;
  r.deadlinePassed = d.deadlinePassed;
  // Cleared after the drain, because the worker reads this flag when it renders the URLs of the
  // last posts.
  isStarted_.store(false, std::memory_order_relaxed);
  return r;
}

emu::VethIfUdpStats& UdpProxy::GetIfStats() {
  return udpVeth->GetStats();
}

// Both calls fill the same map, the transmitter's figures first and the receiver's exporter
// figures after; nothing is cleared here.
void UdpProxy::GetTenantsStats(TenantsStatsMap& out) {
  httpTransmitter->GetTenantsStats(out);
  udpReceiver->GetExportersStats(out);
}

TrafficMirroringStats UdpProxy::GetTrafficMirroringStats() {
  return trafficMirror->GetStats();
}

void UdpProxy::UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                        const ControlPlaneUDPProxyConfig& cfg) {
  // Tenants are replaced even when the mirroring settings are then rejected; that error is just
  // logged and the forwarding switch is still applied.
  httpTransmitter->SetTenantsInfo(std::move(tenants));
  if (emu::Error e = trafficMirror->SetConfig(cfg.TrafficMirroring); !e.ok()) {
    EMU_LOG_ERROR(Log(), fmt::format("error configuring traffic mirroring, err: {}", e.What()));
  }
  // Switches forwarding alone. The transmitter and the started flag are left as they are, so
  // batches already queued can still be posted while the proxy is disabled.
  if (!cfg.Enabled) {
    (void)udpReceiver->Stop();
  } else if (!udpReceiver->Started()) {
    (void)udpReceiver->Start();
  }
}

}  // namespace vexa
