// The statistics document that the control-plane client posts: the proxy-wide counters, the UDP
// proxy's interface, tenant and mirror statistics, the HTTP reverse proxy's statistics and the
// exporters list. Records write their keys in declared order, maps with their keys sorted.
//
// Records are plain values: any thread may use a copy it owns.
#pragma once

#include <cstdint>

#include "emu/plugins/nib_veth/veth_if_udp_stats.h"
#include "emu/plugins/vexa_proxy/http_proxy_stats_json.h"
#include "emu/plugins/vexa_proxy/proxy_stats.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/plugins/vexa_proxy/traffic_mirror_stats.h"
#include "emu/plugins/vexa_proxy/udp_proxy_config.h"
#include "emu/util/json_text.h"

namespace vexa {

// The control-plane client's own counters, as reported.
struct ControlCounters {
  uint64_t RequestFailed = 0;        // configuration fetch failed in transport or not 200
  uint64_t ResponseParseFailed = 0;  // a 200 configuration answer did not decode
  uint64_t StatsPosts = 0;           // statistics posts attempted
  uint64_t StatsPostFailed = 0;      // statistics posts failed in transport or not 200

  template <class V>
  void JsonFields(V& v) {
    v("request_failed", RequestFailed);
    v("response_parse_failed", ResponseParseFailed);
    v("stats_posts", StatsPosts);
    v("stats_posts_failed", StatsPostFailed);
  }
  // Field by field, unsigned (wrapping).
  void Sub(const ControlCounters& o) {
    RequestFailed -= o.RequestFailed;
    ResponseParseFailed -= o.ResponseParseFailed;
    StatsPosts -= o.StatsPosts;
    StatsPostFailed -= o.StatsPostFailed;
  }
  bool operator==(const ControlCounters&) const = default;
};

// "udp_proxy" of the statistics.
struct UdpProxyStats {
  UdpProxyCountersNonAtomic Proxy;
  emu::VethIfUdpStats Interface;
  TenantsStatsMap Tenants;
  TrafficMirroringStats TrafficMirroring;

  // {"proxy", "interface", "tenants", "traffic_mirroring"}.
  emu::OJson ToJsonValue() const;
  // Counters minus the baseline's (unsigned, wrapping). Tenants and devices present in both are
  // subtracted; those new since the baseline keep their absolute values; texts stay current.
  void Sub(const UdpProxyStats& o);
};

// "stats" of the statistics document.
struct ProxyStats {
  ControlCounters Control;
  UdpProxyStats UdpProxy;
  HttpProxyStatsJson HttpProxy;

  template <class V>
  void JsonFields(V& v) {
    v("control", Control);
    v("udp_proxy", UdpProxy);
    v("http_proxy", HttpProxy);
  }
  // A deep copy: every map copied down to device level.
  ProxyStats GetCopy() const { return *this; }
  // This record minus the baseline `o` (see UdpProxyStats::Sub and HttpProxyStatsJson::Sub).
  void Sub(const ProxyStats& o);
};

// The body of a statistics post.
struct ProxyStateInfo {
  ProxyStats Stats;
  ExportersList Exporters;

  template <class V>
  void JsonFields(V& v) {
    v("stats", Stats);
    v("exporters", Exporters);
  }
};

// The compact JSON text of a statistics document.
std::string MarshalProxyStateInfo(const ProxyStateInfo& info);

}  // namespace vexa
