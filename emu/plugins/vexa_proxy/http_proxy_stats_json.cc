#include "emu/plugins/vexa_proxy/http_proxy_stats_json.h"

namespace vexa {

void HttpProxyDeviceCountersJson::Sub(const HttpProxyDeviceCountersJson& o) {
  PostsReceived -= o.PostsReceived;
  UrlForamtError -= o.UrlForamtError;
  ServiceUnavailableError -= o.ServiceUnavailableError;
  HttpProxyRespStatus2xx -= o.HttpProxyRespStatus2xx;
  HttpProxyRespStatus3xx -= o.HttpProxyRespStatus3xx;
  HttpProxyRespStatus4xx -= o.HttpProxyRespStatus4xx;
  HttpProxyRespStatus5xx -= o.HttpProxyRespStatus5xx;
}

void HttpProxyStatsJson::Sub(const HttpProxyStatsJson& o) {
  PostsReceived -= o.PostsReceived;
  PostsBlocked -= o.PostsBlocked;
  UrlForamtError -= o.UrlForamtError;
  ServiceUnavailableError -= o.ServiceUnavailableError;
  HttpProxyRespStatus2xx -= o.HttpProxyRespStatus2xx;
  HttpProxyRespStatus3xx -= o.HttpProxyRespStatus3xx;
  HttpProxyRespStatus4xx -= o.HttpProxyRespStatus4xx;
  HttpProxyRespStatus5xx -= o.HttpProxyRespStatus5xx;
  for (auto& [tenant, ts] : Tenants) {
    auto bt = o.Tenants.find(tenant);
    if (bt == o.Tenants.end()) continue;
    for (auto& [device, ds] : ts.Devices) {
      auto bd = bt->second.Devices.find(device);
      if (bd == bt->second.Devices.end()) continue;
      ds.Counters.Sub(bd->second.Counters);
    }
  }
}

}  // namespace vexa
