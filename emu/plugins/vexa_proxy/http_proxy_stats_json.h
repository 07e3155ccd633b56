// The JSON form of the HTTP reverse proxy's statistics: plain copies of its live counters, as the
// control-plane client reports them.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "emu/util/json_text.h"

namespace vexa {

struct HttpProxyDeviceCountersJson {
  uint64_t PostsReceived = 0;
  uint64_t UrlForamtError = 0;
  uint64_t ServiceUnavailableError = 0;
  uint64_t HttpProxyRespStatus2xx = 0;
  uint64_t HttpProxyRespStatus3xx = 0;
  uint64_t HttpProxyRespStatus4xx = 0;
  uint64_t HttpProxyRespStatus5xx = 0;

  template <class V>
  void JsonFields(V& v) {
    v("posts_received", PostsReceived);
    v("url_format_error", UrlForamtError);
    v("service_unavailable_error", ServiceUnavailableError);
    v("proxy_resp_status_2xx", HttpProxyRespStatus2xx);
    v("proxy_resp_status_3xx", HttpProxyRespStatus3xx);
    v("proxy_resp_status_4xx", HttpProxyRespStatus4xx);
    v("proxy_resp_status_5xx", HttpProxyRespStatus5xx);
  }
  void Sub(const HttpProxyDeviceCountersJson& o);
  bool operator==(const HttpProxyDeviceCountersJson&) const = default;
};

struct HttpProxyDeviceStatsJson {
  std::string Tenant;
  std::string LastPostTime;  // the exporters list's time format
  HttpProxyDeviceCountersJson Counters;

  template <class V>
  void JsonFields(V& v) {
    v("tenant", Tenant);
    v("last_post_time", LastPostTime);
    v("counters", Counters);
  }
  bool operator==(const HttpProxyDeviceStatsJson&) const = default;
};

struct HttpProxyTenantStatsJson {
  std::map<std::string, HttpProxyDeviceStatsJson> Devices;

  template <class V>
  void JsonFields(V& v) {
    v("devices", Devices);
  }
  bool operator==(const HttpProxyTenantStatsJson&) const = default;
};

struct HttpProxyStatsJson {
  uint64_t PostsReceived = 0;
  uint64_t PostsBlocked = 0;
  uint64_t UrlForamtError = 0;
  uint64_t ServiceUnavailableError = 0;
  uint64_t HttpProxyRespStatus2xx = 0;
  uint64_t HttpProxyRespStatus3xx = 0;
  uint64_t HttpProxyRespStatus4xx = 0;
  uint64_t HttpProxyRespStatus5xx = 0;
  std::map<std::string, HttpProxyTenantStatsJson> Tenants;

  template <class V>
  void JsonFields(V& v) {
    v("posts_received", PostsReceived);
    v("posts_blocked", PostsBlocked);
    v("url_formatting_err", UrlForamtError);
    v("service_unavailable_err", ServiceUnavailableError);
    v("proxy_resp_status_2xx", HttpProxyRespStatus2xx);
    v("proxy_resp_status_3xx", HttpProxyRespStatus3xx);
    v("proxy_resp_status_4xx", HttpProxyRespStatus4xx);
    v("proxy_resp_status_5xx", HttpProxyRespStatus5xx);
    v("tenants", Tenants);
  }
  // Counters subtracted field by field (unsigned, wrapping) for the tenants and devices present in
  // both; texts stay this record's (current) ones.
  void Sub(const HttpProxyStatsJson& o);
  bool operator==(const HttpProxyStatsJson&) const = default;
};

}  // namespace vexa
