#include "emu/plugins/vexa_proxy/vexa_proxy.h"

#include <fmt/format.h>
#include <signal.h>

#include <algorithm>
#include <thread>

#include "emu/core/counter_observers.h"
#include "emu/core/metrics_export.h"
#include "emu/core/prometheus.h"
#include "emu/core/thread_ctx.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/http_proxy.h"
#include "emu/plugins/vexa_proxy/proxy_control.h"
#include "emu/plugins/vexa_proxy/rpc_methods.h"
#include "emu/plugins/vexa_proxy/udp_proxy.h"
#include "emu/util/fatal.h"

namespace vexa {
namespace {

// The thread-level factory: a new VexaProxyS whose base record refers to the plugin context's
// owners and to the object itself. The initial data is ignored.
class VexaProxyThread : public emu::IPluginRegister {
 public:
  emu::Result<std::unique_ptr<emu::PluginBase>> NewPlugin(emu::PluginCtx* ctx,
                                                          std::string_view /*init*/) override {
    auto p = std::make_unique<VexaProxyS>();
    p->InitPluginBase(ctx, p.get());
    p->I = p.get();
    return std::unique_ptr<emu::PluginBase>(std::move(p));
  }
};

}  // namespace

VexaProxyS::VexaProxyS() = default;

// The control-plane client goes first: its polling thread hands tasks that use the proxies.
VexaProxyS::~VexaProxyS() {
  emu::UnregisterObserversCounters(cdbv.Name);
  VexaProxyControl.reset();
  HttpProxy.reset();
  udpProxy.reset();
}

emu::Error VexaProxyS::OnCreate(const VexaProxyConfigParams& params) {
  // Every component of the plugin logs through this one logger: it is set up first.
  const emu::Level level = params.Verbose ? emu::Level::Debug : emu::Level::Warn;
  emu::Logger& log = emu::GetOrCreateLogger("Proxy", level);
  log.SetLevel(level);
  log.SetCaller(true);
  EMU_LOG_INFO(log,
               "OnCreate event - initializing vexa-proxy plugin, with the following parameters:\n" +
                   emu::JsonMarshal(emu::ToJson(WithoutSecrets(params))));
  Config = params;

  TrafficFilter = std::make_unique<TrafficFilterManagerS>();
  TrafficFilter->Init(Config.TrafficFilter, &log);
  cdbv.Add(TrafficFilter->GetCountersDb());

  // One tenants map, shared read-only by the transmitter and the reverse proxy.
  auto tenants = std::make_shared<const TenantsInfoMap>(Config.Tenants);

  udpProxy = std::make_unique<UdpProxy>(Tctx);
  UdpProxyParams up = MakeUdpProxyParams(Config, TrafficFilter.get());
  up.TenantsInfo = Config.Tenants;
  if (emu::Error e = udpProxy->OnCreate(up); !e.ok()) {
    return emu::Error(fmt::format("error creating udp proxy: {}", e.What()));
  }
  cdbv.AddVec(udpProxy->GetCountersDbVec());

  HttpProxy = std::make_unique<HttpProxyS>(Tctx, Config.DeviceId, TrafficFilter.get(), tenants);
  if (emu::Error e = HttpProxy->Init(Config.HttpProxy); !e.ok()) {
    return emu::Error(fmt::format("error initializing http proxy: {}", e.What()));
  }
  cdbv.AddVec(HttpProxy->GetCdbv());
  if (Config.HttpProxy.Enabled) HttpProxy->Start();

  VexaProxyControl =
      std::make_unique<ProxyControl>(Tctx, udpProxy.get(), HttpProxy.get(), TrafficFilter.get());
  if (emu::Error e = VexaProxyControl->Init(Config.ControlCfg); !e.ok()) {
    return emu::Error(fmt::format("error initializing control plane thread: {}", e.What()));
  }
  // Started in both cases: with the control plane disabled its thread only keeps the plugin's
  // clock running, so that "last_received" and "last_receive_time" show real times.
  VexaProxyControl->Start();
  // The plugin's counters join the metric exporters beside the thread context's "ctx"; the groups
  // that exist now are exported (the proxy-wide ones, the filter's, the receiver's, the mirror's).
  if (emu::Error e = emu::RegisterObserversCounters(cdbv); !e.ok()) {
    EMU_LOG_ERROR(
        log, fmt::format("failed to register the plugin counters for export, err: {}", e.What()));
  }
  Tctx->AddGracefulEnd([this](std::chrono::steady_clock::time_point d) { GracefulEnd(d); });
  return {};
}

namespace {

std::string SignalName(int sig) {
  switch (sig) {
    case 0:
      return "";
    case SIGTERM:
      return "SIGTERM";
    case SIGINT:
      return "SIGINT";
    default:
      return fmt::format("signal {}", sig);
  }
}

}  // namespace

void VexaProxyS::GracefulEnd(std::chrono::steady_clock::time_point deadline) {
  using namespace std::chrono;
  const auto start = steady_clock::now();
  // The device proxy stops accepting and gives its requests in progress what is left of the
  // deadline, beside the transmitter's drain; the thread ends before this function returns.
  std::jthread device;
  if (HttpProxy) {
    device = std::jthread([this, deadline] {
      const auto left = std::max(deadline - steady_clock::now(), steady_clock::duration::zero());
      HttpProxy->Shutdown(duration_cast<milliseconds>(left));
    });
  }
  UdpProxyEndReport r;
  if (udpProxy) r = udpProxy->GracefulEnd(deadline);
  if (device.joinable()) device.join();

  const std::string sig = SignalName(Tctx->ShutdownSignal());
  const auto tookMs = duration_cast<milliseconds>(steady_clock::now() - start).count();
  const auto deadlineMs = Tctx->GetShutdownDeadline().count();
  std::string msg = fmt::format(
      "graceful end{}: {} open batches ({} datagrams) handed to the HTTP transmitter; then {} "
      "batches delivered, {} posts failed, in {} ms",
      sig.empty() ? "" : " (" + sig + ")", r.flushedBatches, r.flushedPkts, r.deliveredBatches,
      r.failedPosts, tookMs);
  const bool lost = r.abandonedBatches > 0 || r.refusedBatches > 0 || r.failedPosts > 0;
  if (r.abandonedBatches > 0) {
    msg += fmt::format("; abandoned {} batches ({} datagrams) at the {} ms deadline",
                       r.abandonedBatches, r.abandonedPkts, deadlineMs);
  }
  if (r.refusedBatches > 0) {
    msg += fmt::format("; {} batches ({} datagrams) refused by the transmitter's queue",
                       r.refusedBatches, r.refusedPkts);
  }
  if (r.spooledBatches > 0) {
    msg += fmt::format("; {} batches ({} datagrams) kept in the delivery spool", r.spooledBatches,
                       r.spooledPkts);
  }
  emu::Logger& log = emu::GetLogger("Proxy");
  EMU_LOG(log, lost ? emu::Level::Warn : emu::Level::Info, msg, {"signal", sig},
          {"flushed_batches", r.flushedBatches}, {"flushed_pkts", r.flushedPkts},
          {"refused_batches", r.refusedBatches}, {"refused_pkts", r.refusedPkts},
          {"delivered_batches", r.deliveredBatches}, {"failed_posts", r.failedPosts},
          {"abandoned_batches", r.abandonedBatches}, {"abandoned_pkts", r.abandonedPkts},
          {"spooled_batches", r.spooledBatches}, {"spooled_pkts", r.spooledPkts},
          {"deadline_ms", deadlineMs});
}

void VexaProxyS::OnRemove(emu::PluginCtx* ctx) {
  EMU_LOG_INFO(emu::GetLogger("Proxy"),
               "Handling vexa-proxy OnRemove event - de-initializing vexa-proxy plugin");
  if (udpProxy) udpProxy->OnRemove(ctx);
  if (HttpProxy) HttpProxy->Shutdown();
  emu::UnregisterObserversCounters(cdbv.Name);
}

void RegisterVexaProxyPlugin() {
  static bool done = false;
  if (done) return;
  done = true;
  emu::PluginRegister("Proxy", nullptr, nullptr, std::make_shared<VexaProxyThread>());
  registerRpcMethods();
  if (emu::PrometheusEnabled()) emu::GetPrometheusRegisterer().SetNamespace("vexa", "Proxy");
  emu::RegisterPrometheusService("vexa-proxy");
}

VexaProxyS* FindVexaProxy(emu::CThreadCtx* tctx) {
  if (tctx == nullptr || !tctx->PluginCtx) return nullptr;
  emu::PluginBase* p = tctx->PluginCtx->Get("Proxy");
  if (p == nullptr) return nullptr;
  return p->GetExt<VexaProxyS>();
}

}  // namespace vexa
