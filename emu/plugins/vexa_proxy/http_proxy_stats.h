// The live statistics of the HTTP reverse proxy: counters for the whole proxy, and per tenant and
// device seen. Counters are atomic: the proxy's event thread increments them through the device
// references handed out in a request's client info, the main loop reads them.
//
// Counter tree (built by the proxy, every name added on the main loop):
//
//   "HttpProxy" (vector, the proxy's)
//     "Proxy"    group: PostsReceived, PostsBlocked, UrlForamtError, ServiceUnavailableError,
//                HttpProxyRespStatus2xx .. 5xx, BadRequests, UpstreamTimeouts (the last two are
//                not in the JSON form the control plane receives)
//     "Tenants"  vector
//       <tenant> vector, one per tenant seen
//         <device> group, one per device seen: the proxy's records without PostsBlocked
//
// Tenants and devices are added on first sight and never removed, so a device reference stays
// valid for the life of the statistics.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "emu/core/counters.h"
#include "emu/plugins/vexa_proxy/http_proxy_stats_json.h"

namespace vexa {

// Thread-safe (atomic counters). The counters of one device.
struct HttpProxyDeviceCounters {
  std::atomic<uint64_t> PostsReceived{0};
  std::atomic<uint64_t> UrlForamtError{0};
  std::atomic<uint64_t> ServiceUnavailableError{0};
  std::atomic<uint64_t> HttpProxyRespStatus2xx{0};
  std::atomic<uint64_t> HttpProxyRespStatus3xx{0};
  std::atomic<uint64_t> HttpProxyRespStatus4xx{0};
  std::atomic<uint64_t> HttpProxyRespStatus5xx{0};

  HttpProxyDeviceCountersJson ToJson() const;
};

// Counters and last-post time thread-safe; `Tenant` and `cdb` main loop only. One device.
struct HttpProxyDeviceStats {
  std::string Tenant;
  std::atomic<int64_t> LastPostTime{0};  // whole seconds since the epoch
  HttpProxyDeviceCounters Counters;
  std::unique_ptr<emu::CCounterDb> cdb;  // named after the device

  // Adds one to the counter of the answer's status class (2xx to 5xx); other statuses count
  // nothing. Thread-safe.
  void CountStatus(int status);
  HttpProxyDeviceStatsJson ToJson() const;
};

// Main loop only. The devices of one tenant.
struct HttpProxyTenantStats {
  std::map<std::string, std::unique_ptr<HttpProxyDeviceStats>> Devices;
  std::unique_ptr<emu::CCounterDbVec> cdbv;  // named after the tenant
};

// Counters thread-safe; the maps and the counter tree main loop only. The proxy's statistics.
class HttpProxyStats {
 public:
  HttpProxyStats();
  HttpProxyStats(const HttpProxyStats&) = delete;
  HttpProxyStats& operator=(const HttpProxyStats&) = delete;

  std::atomic<uint64_t> PostsReceived{0};
  std::atomic<uint64_t> PostsBlocked{0};
  std::atomic<uint64_t> UrlForamtError{0};
  std::atomic<uint64_t> ServiceUnavailableError{0};
  std::atomic<uint64_t> HttpProxyRespStatus2xx{0};
  std::atomic<uint64_t> HttpProxyRespStatus3xx{0};
  std::atomic<uint64_t> HttpProxyRespStatus4xx{0};
  std::atomic<uint64_t> HttpProxyRespStatus5xx{0};
  std::atomic<uint64_t> BadRequests{0};       // refused for their framing (400)
  std::atomic<uint64_t> UpstreamTimeouts{0};  // not answered in time (504)
  std::map<std::string, std::unique_ptr<HttpProxyTenantStats>> Tenants;

  // Main loop only. The device `name` of `tenant`, created (with its counter group, and the
  // tenant's vector on first sight of the tenant) when new. Never null.
  HttpProxyDeviceStats* GetOrAddDevice(const std::string& name, const std::string& tenant);

  // Thread-safe. Status class counting for the proxy, as HttpProxyDeviceStats::CountStatus.
  void CountStatus(int status);

  // Main loop only. A copy: counters read atomically, maps new.
  HttpProxyStatsJson ToJson() const;

  emu::CCounterDb* GetCdb() { return cdb_.get(); }                     // "Proxy"
  emu::CCounterDbVec* GetTenantsCdbv() { return tenantsCdbv_.get(); }  // "Tenants"

 private:
  std::unique_ptr<emu::CCounterDb> cdb_;
  std::unique_ptr<emu::CCounterDbVec> tenantsCdbv_;
};

}  // namespace vexa
