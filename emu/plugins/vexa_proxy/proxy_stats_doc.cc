/*
 * Turns the statistics records into JSON and reduces them to the change since a baseline, each
 * level handing its nested records to their own Sub.
 */
#include "emu/plugins/vexa_proxy/proxy_stats_doc.h"

namespace vexa {

emu::OJson UdpProxyStats::ToJsonValue() const {
  emu::OJson o = emu::OJson::object();
  o["proxy"] = emu::ToJson(Proxy);
  o["interface"] = Interface.ToJson();
  o["tenants"] = emu::ToJson(Tenants);
  o["traffic_mirroring"] = emu::ToJson(TrafficMirroring);
  return o;
}

void UdpProxyStats::Sub(const UdpProxyStats& o) {
  Proxy.Sub(o.Proxy);
  Interface.Sub(o.Interface);
  for (auto& [tenant, ts] : Tenants) {
    auto bt = o.Tenants.find(tenant);
    if (bt == o.Tenants.end()) continue;
    ts.HttpTransmitter.Sub(bt->second.HttpTransmitter);
    for (auto& [device, ds] : ts.ExportersStats) {
      auto bd = bt->second.ExportersStats.find(device);
      if (bd == bt->second.ExportersStats.end()) continue;
      // With both device counters at or above the baseline, 150 packets against 100 leave 50. If
      // either is below it, this Sub leaves both untouched.
      ds.Counters.Sub(bd->second.Counters);
    }
  }
  TrafficMirroring.Sub(o.TrafficMirroring);
}

void ProxyStats::Sub(const ProxyStats& o) {
  Control.Sub(o.Control);
  UdpProxy.Sub(o.UdpProxy);
  HttpProxy.Sub(o.HttpProxy);
}

std::string MarshalProxyStateInfo(const ProxyStateInfo& info) {
  return emu::JsonMarshal(emu::ToJson(info));
}

}  // namespace vexa
