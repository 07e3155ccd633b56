// The HTTP reverse proxy for devices: devices of the customer network send their requests (posts of
// their own export files) to a plain-HTTP port; each request is checked against the exporter
// filter, sent on to the tenant's collector URL with the tenant's token and a header describing
// the device, and the collector's answer is relayed back.
//
// One request, on the proxy's event thread (http_proxy_event.h), which serves every device
// connection and every upstream transfer:
//   1. the filter decision for the peer address, the device's statistics (created on first sight)
//      and the tenant's token (`ClientInfo`): made by a task on the main loop, which also
//      publishes an allowed decision for a cached address in an immutable table (`decisions_`).
//      A later request from that address repeats the decision from the table on the event thread,
//      counted in the filter as the main loop would have counted it, for as long as the filter
//      and the tenants stay the same and within the second of the last main-loop decision (so the
//      exporters list keeps its last-seen second; the next second's first request goes to the
//      main loop again). Replacing the filter or the tenants drops the table;
//   2. refused: 401 "Unauthorized\n"; the target URL template fails: 500 "Internal Server Error\n";
//   3. otherwise the request goes to the target URL through libcurl, the body streamed both ways
//      piece by piece (never held whole); the collector's status, headers and body are relayed;
//      no answer from the collector (refused, reset, DNS): 503 without body; no answer within
//      `http_proxy.upstream_timeout_sec` (60 s) for the whole exchange: 504 without body, counted
//      in ServiceUnavailableError and UpstreamTimeouts (after the head was relayed the answer is
//      cut instead).
// Before all that, the head's framing is checked (http_proxy_headers.h): a Transfer-Encoding whose
// final coding is not chunked, and the other framing conflicts, get 400 and the connection is
// closed unread, counted in BadRequests. A device that hangs up while its request is upstream
// ends the upstream transfer at once, its connection included.
// Headers sent upstream and back: http_proxy_headers.h. The Host header is the device's; path and
// query are the target's.
//
// Life: stopped → Start → started → Shutdown (5 s for requests in progress) → stopped, repeatable.
// A bind failure prints "Server error: ..." and leaves the proxy marked started until Shutdown.
// Statistics live as long as the proxy.
#pragma once

#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "emu/core/counters.h"
#include "emu/core/http_server.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/control_plane_types.h"
#include "emu/plugins/vexa_proxy/http_proxy_event.h"
#include "emu/plugins/vexa_proxy/http_proxy_headers.h"
#include "emu/plugins/vexa_proxy/http_proxy_stats.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/util/error.h"
#include "emu/util/http_client.h"
#include "emu/util/ip_address.h"
#include "emu/util/mutex.h"

namespace emu {
class CThreadCtx;
}

namespace vexa {

// Made on the main loop, read-only afterwards on the proxy's event thread. The outcome of
// looking a request's device up.
struct ClientInfo {
  bool Allow = false;
  std::string ClientName;
  emu::IpAddress ClientIP;   // IPv4 held as ::ffff:a.b.c.d
  std::string ClientIPText;  // its text ("10.0.0.5", "2001:db8::1")
  std::string Tenant;
  ControlPlaneTenantInfoConfig TenantInfo;  // empty token when the tenant is not known
  // Null when not allowed, or when the device has no record (too many devices).
  std::shared_ptr<HttpProxyDeviceStats> Stats;
  std::string OpaqueInfo;  // the filter entry's exporter document, may be empty
};

// The head of a device request as the header rules see it. Thread-safe.
DeviceRequestHead DeviceHead(const emu::HttpRequest& r);

// The collector URL of one device request: `c.TargetUrl.UrlFormat` rendered over the proxy's
// settings, the device's identity `deviceId` and the client `ci`, checked to be a URL.
// Thread-safe.
emu::Result<std::string> RenderTargetUrl(const HttpProxyConfig& c, const std::string& deviceId,
                                         const ClientInfo& ci);

// Most device addresses whose allowed decision the request threads repeat without the main loop;
// the decisions for further addresses are made on the main loop every time.
inline constexpr size_t kHttpProxyMaxRepeatAddrs = 4096;

// Main loop only, except where a member says otherwise (the request path runs on the proxy's event
// thread).
class HttpProxyS : public HttpProxyIF {
 public:
  HttpProxyS(emu::CThreadCtx* tctx, std::string deviceId, HttpProxyTrafficFilter* filter,
             SharedTenantsInfo tenants);
  // Stops the lifecycle thread and the listener.
  ~HttpProxyS() override;
  HttpProxyS(const HttpProxyS&) = delete;
  HttpProxyS& operator=(const HttpProxyS&) = delete;

  // Stores the configuration and reads the outgoing proxy settings from the environment; the
  // listening address is Address + ":" + Port. Never fails.
  emu::Error Init(const HttpProxyConfig& cfg);
  // The listener's head and body sizes and time limits (the HTTP listeners' defaults unless set;
  // a head stays within the default head size, which the read buffers are made for, and the
  // connections within kHttpProxyMaxConnections); call before Start.
  void SetListenerLimits(const emu::HttpServerLimits& l) { limits_ = l; }

  // Any thread (the main loop at creation, or the lifecycle thread); call after Init. Binds and
  // serves; prints "Http proxy server listening on <address>" or "Server error: <err>". Does
  // nothing when started. Never waits for the main loop.
  void Start();
  // Any thread. Stops accepting, lets requests in progress end for up to 5 s, then cuts them and
  // prints "Error shutting down server: <err>". Does nothing when not started. On the main loop
  // while it runs, requests still waiting for their main-loop task give up at the limit.
  void Shutdown();
  // The same with another limit for the requests in progress (the process's graceful end gives
  // what is left of its deadline).
  void Shutdown(std::chrono::milliseconds limit);
  // Thread-safe.
  bool Started() const { return started_.load(); }

  // ---- HttpProxyIF (main loop) ----
  HttpProxyStatsJson GetStats() override;
  // Replaces the tenants; starts the proxy when `cfg.Enabled` and it is stopped, stops it when not
  // enabled and started. The start or stop runs on the proxy's lifecycle thread: the main loop
  // never waits for it.
  void UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                const ControlPlaneHttpProxyConfig& cfg) override;

  // The tenant's token, or "".
  std::string GetTenantInfo(const std::string& tenant);
  // The vector "HttpProxy": group "Proxy" and vector "Tenants".
  emu::CCounterDbVec* GetCdbv() { return &cdbv_; }
  HttpProxyStats& Stats() { return stats_; }
  const HttpProxyConfig& Config() const { return config_; }

  // Thread-safe. The bound port (0 when not listening), and "host:port" of the listener.
  uint16_t ListenPort() const;

  // Main loop only (the request's task). Looks the device up by the peer's address text and
  // publishes an allowed decision that may be repeated.
  ClientInfo GetClientInfo(const std::string& remoteIp);
  // Thread-safe. Requests decided by repeating a published decision, off the main loop.
  uint64_t RepeatedDecisions() const { return repeated_.load(std::memory_order_relaxed); }

  // Thread-safe. The target URL for one request, rendered from "url_format".
  emu::Result<std::string> GetTargetUrl(const ClientInfo& ci) const;

 private:
  // An allowed decision published by the main loop, with the second it was last made there.
  struct RepeatableDecision {
    ClientInfo info;
    std::atomic<int64_t> decidedAt{0};
  };
  // Immutable once published (only `decidedAt` moves): the decisions under one filter generation
  // and one tenants table, by the peer's address text.
  struct DecisionTable {
    uint64_t generation = 0;
    std::unordered_map<std::string, std::shared_ptr<RepeatableDecision>> byAddr;
  };

  // The event thread. The published decision for `remoteIp` while it holds (counted in the
  // filter), or null.
  std::shared_ptr<const ClientInfo> RepeatDecision(const std::string& remoteIp);
  std::shared_ptr<const DecisionTable> Decisions() const;
  void SetDecisions(std::shared_ptr<const DecisionTable> t);
  // Main loop only. `now`: the clock as read before the filter decided.
  void PublishDecision(const std::string& remoteIp, const ClientInfo& ci, uint64_t generation,
                       int64_t now);

  void LifecycleLoop(std::stop_token st);

  // The event loop's connections decide, count and forward with the members above.
  friend struct DeviceProxyLoop::Impl;
  friend struct DeviceConn;

  emu::CThreadCtx* Tctx;
  std::string DeviceId;
  HttpProxyConfig config_;
  HttpProxyTrafficFilter* TrafficFilter;
  SharedTenantsInfo TenantsInfo;
  std::atomic<bool> started_{false};
  std::string listenAddr_;  // Address + ":" + Port
  std::chrono::milliseconds upstreamTimeout_{kHttpProxyUpstreamTimeoutSec * 1000};
  emu::HttpServerLimits limits_;
  emu::ProxyEnv env_;

  mutable emu::Mutex serverMu_;  // also: one Start or Shutdown at a time
  std::unique_ptr<DeviceProxyLoop> loop_ VEXA_GUARDED_BY(serverMu_);

  // Replaced by the main loop, taken by the event thread; the lock covers only the pointer's
  // copy.
  mutable emu::Mutex decisionsMu_;
  std::shared_ptr<const DecisionTable> decisions_ VEXA_GUARDED_BY(decisionsMu_);
  std::atomic<uint64_t> repeated_{0};

  HttpProxyStats stats_;
  emu::CCounterDbVec cdbv_{"HttpProxy"};
  emu::Logger* log_;

  // The lifecycle thread: applies the last wanted state (true start, false stop).
  std::mutex lifeMu_;
  std::condition_variable_any lifeCv_;
  std::optional<bool> wanted_;
  std::jthread lifecycle_;
};

}  // namespace vexa
