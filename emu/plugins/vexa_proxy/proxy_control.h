// The control-plane client. A polling thread wakes once a second and refreshes the plugin-wide
// clock `currentUnixTime`; every `poll_period_sec` wake-ups it
//   1. takes the exporters list (a task on the main loop),
//   2. fetches the configuration (GET of the configuration URL with the agent's identity headers)
//      and, on a 200 answer that decodes, applies it on the main loop in one task: the new exporter
//      filter, then the UDP proxy's and the HTTP reverse proxy's settings with the tenants,
//   3. only after a successful fetch, posts the statistics document: the proxy's counters as
//      differences since the last post the control plane accepted, and the exporters list.
//
// The polling thread never touches the proxies or the filter itself: everything goes through tasks
// run on the main loop, and comes back as fresh copies.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/agent_config.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/control_plane_answer.h"
#include "emu/plugins/vexa_proxy/control_plane_client.h"
#include "emu/plugins/vexa_proxy/control_plane_types.h"
#include "emu/plugins/vexa_proxy/proxy_stats_doc.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/util/error.h"

namespace emu {
class CThreadCtx;
}

namespace vexa {

// Thread-safe. The client's live counters: written by the polling thread, read by any thread.
// RequestFailed also counts answers over the size limit; ResponseParseFailed counts answers
// refused whole (undecodable, over the tenant limit, a jwt holding CR, LF or NUL) or in part (a
// tenant token refused, once per answer).
struct ControlCountersAtomic {
  std::atomic<uint64_t> RequestFailed{0};
  std::atomic<uint64_t> ResponseParseFailed{0};
  std::atomic<uint64_t> StatsPosts{0};
  std::atomic<uint64_t> StatsPostFailed{0};

  ControlCounters Load() const {
    return {RequestFailed.load(std::memory_order_relaxed),
            ResponseParseFailed.load(std::memory_order_relaxed),
            StatsPosts.load(std::memory_order_relaxed),
            StatsPostFailed.load(std::memory_order_relaxed)};
  }
};

// What the polling thread hands to the main loop to apply one configuration.
struct UpdateConfigFromControlPlaneTaskData {
  UdpProxyIF* UdpProxy = nullptr;
  HttpProxyIF* HttpProxy = nullptr;
  TrafficFilterManagerS* FilterManager = nullptr;
  std::unique_ptr<TrafficFilter> Filter;
  ControlPlaneUDPProxyConfig UdpProxyCfg;
  ControlPlaneHttpProxyConfig HttpProxyCfg;
  SharedTenantsInfo TenantsInfo;
};

// Main loop only: Init, Start, the *Handler methods and UpdateConfigFromControlPlane.
// GetProxyStats, GetExportersList and GetCounters: any thread except the main loop (they wait for
// it). The polling thread started by Start lives until the process ends; destroying the object
// stops it (a request in progress is aborted) and waits for it.
class ProxyControl {
 public:
  ProxyControl(emu::CThreadCtx* tctx, UdpProxyIF* udp, HttpProxyIF* http,
               TrafficFilterManagerS* filterManager);
  ~ProxyControl();
  ProxyControl(const ProxyControl&) = delete;
  ProxyControl& operator=(const ProxyControl&) = delete;

  // Takes the configuration, reads the agent configuration file over "default_config" and sets
  // the HTTP client up. Fails with the file's read or decode error, the network error, a URL
  // template error, a "poll_period_sec" of 0 with the control plane enabled, a limit of 0, or an
  // agent token holding CR, LF or NUL.
  emu::Error Init(const ProxyControlConfig& cfg);
  // Sets the clock and starts the thread (once). With the control plane disabled the thread only
  // keeps the clock running.
  void Start();

  // Main loop: the proxy's statistics in absolute values, "control" all zero.
  ProxyStats GetProxyStatsHandler();
  // Main loop: every address the current filter has seen.
  ExportersList GetExportersListHandler();
  // Main loop: applies one configuration, in order: filter, UDP proxy, HTTP reverse proxy.
  static void UpdateConfigFromControlPlane(UpdateConfigFromControlPlaneTaskData& data);

  // Other threads: the statistics with "control" filled from the live counters.
  ProxyStats GetProxyStats();
  ExportersList GetExportersList();
  // Any thread.
  ControlCounters GetCounters() const { return Counters.Load(); }

  const KivAgentProxyConfig& AgentConfig() const { return agentConfig; }
  const HttpClient& Client() const { return httpClient; }
  const ProxyControlConfig& GetConfig() const { return Config; }

  // Before Start: the logger (default: the "Proxy" logger) and the wake-up interval (one second;
  // tests shorten it).
  void SetLogger(emu::Logger* log) { log_ = log; }
  void SetWakeInterval(std::chrono::milliseconds d) { wake_ = d; }

 private:
  void run(std::stop_token st);
  void poll(std::stop_token st);
  bool getConfigFromControlPlaneService(std::stop_token st);
  bool HandleControlPlaneResponseJSON(ControlPlaneResponseJSON& response);
  void sendStatsUpdate(const ExportersList& exporters, std::stop_token st);
  std::vector<std::string> identityHeaders() const;

  emu::CThreadCtx* Tctx;
  UdpProxyIF* UdpProxy;
  HttpProxyIF* HttpProxy;
  TrafficFilterManagerS* FilterManager;
  KivAgentProxyConfig agentConfig;
  HttpClient httpClient;
  std::string CurrentJwt;          // polling thread
  bool ConfigValid = false;        // polling thread
  SharedTenantsInfo lastTenants_;  // polling thread: the tenants of the last applied answer
  ControlPlaneAnswerLimits limits_;
  ProxyControlConfig Config;
  ControlCountersAtomic Counters;
  ProxyStats LastStatsSent;  // polling thread

  emu::Logger* log_ = nullptr;
  std::chrono::milliseconds wake_{1000};
  std::jthread thread_;  // last: stopped and joined first
};

}  // namespace vexa
