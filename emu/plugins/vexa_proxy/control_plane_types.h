// What the control plane delivers for the UDP and HTTP proxies, and the views of those two proxies
// that the control-plane client works with.
#pragma once

#include <memory>

#include "emu/plugins/nib_veth/veth_if_udp_stats.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/http_proxy_stats_json.h"
#include "emu/plugins/vexa_proxy/proxy_stats.h"
#include "emu/plugins/vexa_proxy/traffic_mirror_stats.h"
#include "emu/plugins/vexa_proxy/udp_proxy_config.h"

namespace vexa {

// "udp_proxy" of a control-plane response; all off when absent.
struct ControlPlaneUDPProxyConfig {
  bool Enabled = false;
  TrafficMirrorConfig TrafficMirroring;

  template <class V>
  void JsonFields(V& v) {
    v("enabled", Enabled);
    v("traffic_mirroring", TrafficMirroring);
  }
  bool operator==(const ControlPlaneUDPProxyConfig&) const = default;
};

// "http_proxy" of a control-plane response; off when absent.
struct ControlPlaneHttpProxyConfig {
  bool Enabled = false;

  template <class V>
  void JsonFields(V& v) {
    v("enabled", Enabled);
  }
  bool operator==(const ControlPlaneHttpProxyConfig&) const = default;
};

// The tenants map of a control-plane response, shared read-only once decoded.
using SharedTenantsInfo = std::shared_ptr<const TenantsInfoMap>;

// Main loop only. The UDP proxy as the control-plane client sees it.
class UdpProxyIF {
 public:
  virtual ~UdpProxyIF() = default;
  virtual emu::VethIfUdpStats& GetIfStats() = 0;
  virtual UdpProxyCountersNonAtomic GetNonAtomicCounters() = 0;
  virtual void GetTenantsStats(TenantsStatsMap& out) = 0;
  virtual TrafficMirroringStats GetTrafficMirroringStats() = 0;
  virtual void UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                        const ControlPlaneUDPProxyConfig& cfg) = 0;
};

// Main loop only. The HTTP reverse proxy as the control-plane client sees it.
class HttpProxyIF {
 public:
  virtual ~HttpProxyIF() = default;
  virtual HttpProxyStatsJson GetStats() = 0;
  virtual void UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                        const ControlPlaneHttpProxyConfig& cfg) = 0;
};

}  // namespace vexa
