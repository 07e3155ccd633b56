// The product: the plugin "Proxy", created once at thread level. It owns the exporter traffic
// filter, the UDP proxy, the HTTP reverse proxy and the control-plane client, and gathers their
// counters in the vector "VexaProxy".
#pragma once

#include <chrono>
#include <memory>

#include "emu/core/counters.h"
#include "emu/core/plugin_ctx.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/util/error.h"

namespace vexa {

class UdpProxy;
class HttpProxyS;
class ProxyControl;

// Main loop only. Built by the thread-level factory; OnCreate runs on the main thread before the
// JSON-RPC thread and the main loop start.
class VexaProxyS : public emu::PluginBase, public emu::IPluginIf {
 public:
  VexaProxyS();
  ~VexaProxyS() override;

  // Builds the components in order; errors: "error creating udp proxy: %v", "error initializing
  // http proxy: %v", "error initializing control plane thread: %v".
  emu::Error OnCreate(const VexaProxyConfigParams& params);
  const VexaProxyConfigParams& GetConfig() const { return Config; }

  // The graceful end of the process (added to the thread context by OnCreate; the loop's thread,
  // after the loop): the UDP path posts what it holds (UdpProxy::GracefulEnd) while the device
  // proxy ends its requests in progress, both by `deadline`; one log line gives the numbers, at
  // warning level when anything was lost.
  void GracefulEnd(std::chrono::steady_clock::time_point deadline);

  // ---- IPluginIf ----
  void OnEvent(const std::string&, const std::any&, const std::any&) override {}
  void OnRemove(emu::PluginCtx* ctx) override;

  TrafficFilterManagerS* GetTrafficFilter() { return TrafficFilter.get(); }
  UdpProxy* GetUdpProxy() { return udpProxy.get(); }
  HttpProxyS* GetHttpProxy() { return HttpProxy.get(); }
  ProxyControl* GetProxyControl() { return VexaProxyControl.get(); }
  emu::CCounterDbVec* GetCdbv() { return &cdbv; }

 private:
  VexaProxyConfigParams Config;
  std::unique_ptr<TrafficFilterManagerS> TrafficFilter;
  std::unique_ptr<UdpProxy> udpProxy;
  std::unique_ptr<HttpProxyS> HttpProxy;
  std::unique_ptr<ProxyControl> VexaProxyControl;
  emu::CCounterDbVec cdbv{"VexaProxy"};
};

// Start-up only, once, before the configuration is read: registers the plugin "Proxy" (thread
// level only), its JSON-RPC methods, the metrics namespace (with Prometheus export on) and the
// metrics service "vexa-proxy". Call after InitMetricsExport.
void RegisterVexaProxyPlugin();

// The plugin "Proxy" of a thread context, or null.
VexaProxyS* FindVexaProxy(emu::CThreadCtx* tctx);

}  // namespace vexa
