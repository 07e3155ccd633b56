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
// Tenants and devices are added on first sight. A device silent for the idle time is removed with
// its group (and its tenant's vector once empty) when the main loop next adds a device; at most
// `maxDevices` are kept, a device past it is served without a record of its own. References are
// shared: a request that holds one counts into it also after the device was removed.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "emu/core/counters.h"
#include "emu/plugins/vexa_proxy/http_proxy_stats_json.h"

namespace vexa {

// Devices with a record of their own at most (http_proxy.max_devices), and how long a silent one
// keeps it (http_proxy.device_idle_timeout_sec): as for exporters.
inline constexpr size_t kHttpProxyDefaultMaxDevices = 10000;
inline constexpr int64_t kHttpProxyDefaultDeviceIdleSec = 600;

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
  std::map<std::string, std::shared_ptr<HttpProxyDeviceStats>> Devices;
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
  uint64_t Devices = 0;                       // devices with a record (main loop)
  uint64_t DevicesEvicted = 0;                // removed after the idle time (main loop)
  uint64_t DevicesRefused = 0;  // new devices served without a record: maxDevices reached
  std::map<std::string, std::unique_ptr<HttpProxyTenantStats>> Tenants;

  // Main loop only. How many devices keep a record, and how long a silent one keeps it (seconds;
  // 0: for good).
  void SetDeviceLimits(size_t maxDevices, int64_t idleSec);
  // Main loop only. The device `name` of `tenant`, created (with its counter group, and the
  // tenant's vector on first sight of the tenant) when new; null when it is new and maxDevices
  // devices have a record. `now` (seconds since the epoch) removes the devices silent for the idle
  // time, at most once a second.
  std::shared_ptr<HttpProxyDeviceStats> GetOrAddDevice(const std::string& name,
                                                       const std::string& tenant, int64_t now);

  // Thread-safe. Status class counting for the proxy, as HttpProxyDeviceStats::CountStatus.
  void CountStatus(int status);

  // Main loop only. A copy: counters read atomically, maps new.
  HttpProxyStatsJson ToJson() const;

  emu::CCounterDb* GetCdb() { return cdb_.get(); }                     // "Proxy"
  emu::CCounterDbVec* GetTenantsCdbv() { return tenantsCdbv_.get(); }  // "Tenants"

 private:
  void sweep(int64_t now);

  std::unique_ptr<emu::CCounterDb> cdb_;
  std::unique_ptr<emu::CCounterDbVec> tenantsCdbv_;
  size_t maxDevices_ = kHttpProxyDefaultMaxDevices;
  int64_t idleSec_ = kHttpProxyDefaultDeviceIdleSec;
  int64_t lastSweep_ = 0;
};

}  // namespace vexa
