#include "emu/plugins/vexa_proxy/vexa_proxy.h"

#include <fmt/format.h>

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
  EMU_LOG_INFO(log, "OnCreate event - initializing vexa-proxy plugin, with the following parameters:\n" +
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
  if (emu::Error e = udpProxy->OnCreate(up)) {
    return emu::Error(fmt::format("error creating udp proxy: {}", e.What()));
  }
  cdbv.AddVec(udpProxy->GetCountersDbVec());

  HttpProxy = std::make_unique<HttpProxyS>(Tctx, Config.DeviceId, TrafficFilter.get(), tenants);
  if (emu::Error e = HttpProxy->Init(Config.HttpProxy)) {
    return emu::Error(fmt::format("error initializing http proxy: {}", e.What()));
  }
  cdbv.AddVec(HttpProxy->GetCdbv());
  if (Config.HttpProxy.Enabled) HttpProxy->Start();

  VexaProxyControl = std::make_unique<ProxyControl>(Tctx, udpProxy.get(), HttpProxy.get(),
                                                    TrafficFilter.get());
  if (emu::Error e = VexaProxyControl->Init(Config.ControlCfg)) {
    return emu::Error(fmt::format("error initializing control plane thread: {}", e.What()));
  }
  // Started in both cases: with the control plane disabled its thread only keeps the plugin's
  // clock running, so that "last_received" and "last_receive_time" show real times.
  VexaProxyControl->Start();
  // The plugin's counters join the metric exporters beside the thread context's "ctx"; the groups
  // that exist now are exported (the proxy-wide ones, the filter's, the receiver's, the mirror's).
  if (emu::Error e = emu::RegisterObserversCounters(cdbv)) {
    EMU_LOG_ERROR(log, fmt::format("failed to register the plugin counters for export, err: {}", e.What()));
  }
  return {};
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
