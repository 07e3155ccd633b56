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
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/control_plane_types.h"
#include "emu/plugins/vexa_proxy/proxy_stats_doc.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace emu {
class CThreadCtx;
}

namespace vexa {

// The configuration answer of the control plane. A fresh record (as constructed) is what absent
// keys leave: no jwt, allow-list mode with no entries, UDP and HTTP proxies off, no tenants.
struct ControlPlaneResponseJSON {
  std::string JwtToken;
  IpsFilterList IpFilterList;
  ControlPlaneUDPProxyConfig UdpProxy;
  ControlPlaneHttpProxyConfig HttpProxy;
  TenantsInfoMap TenantsInfo;

  template <class V>
  void JsonFields(V& v) {
    v("jwt", JwtToken);
    v("traffic_filter", IpFilterList);
    v("udp_proxy", UdpProxy);
    v("http_proxy", HttpProxy);
    v("tenants", TenantsInfo);
  }
};

// Nesting depth (arrays and objects) a control-plane answer may reach.
inline constexpr size_t kControlPlaneMaxDepth = emu::kJsonMaxDocumentDepth;

// What one control-plane answer may hold.
struct ControlPlaneAnswerLimits {
  uint64_t MaxTenants = kControlPlaneMaxTenants;
  size_t MaxDepth = kControlPlaneMaxDepth;
};

// Decodes the first JSON value of `body` over a fresh ControlPlaneResponseJSON; anything after that
// value is not read. Time and memory are linear in the size of `body`: objects are built without a
// search per key (a duplicate key is resolved afterwards, the last value winning in the first
// one's place), so an answer naming a million tenants costs no more per tenant than one naming
// ten. Refused: more than `limits.MaxTenants` entries under "tenants" (found while parsing, before
// they are built), nesting deeper than `limits.MaxDepth`. Gives up with an error when `stop` is
// requested. Thread-safe.
emu::Result<ControlPlaneResponseJSON> DecodeControlPlaneResponse(
    std::string_view body, const ControlPlaneAnswerLimits& limits = {}, std::stop_token stop = {});

// True when `v` may stand in a header value: no CR, LF or NUL. Thread-safe.
bool IsSafeHeaderValue(std::string_view v);

// Drops from `tenants` every tenant whose token holds CR, LF or NUL: such a token would break every
// request that carries it. The tenant keeps the token it had in `previous` (when it had one) and
// is left out otherwise. Returns the names of the tenants whose token was refused. Thread-safe.
std::vector<std::string> RefuseUnsafeTenantTokens(TenantsInfoMap& tenants,
                                                  const TenantsInfoMap* previous);

// Reads the agent configuration file `name` over `cfg` (keys present replace the values one by
// one, also inside "control_plane"; others keep them). Returns the read or decode error.
emu::Error ReadAgentConfigFile(const std::string& name, KivAgentProxyConfig& cfg);

// The URLs of the control plane rendered from their templates ("controlConfigUrl",
// "controlStatsUrl"); fields Method, Host, Port, Network, ConfigUrlFormat, StatsUrlFormat.
emu::Result<std::string> GetConfigUrl(const KivAgentProxyControlConfig& cp);
emu::Result<std::string> GetStatsUrl(const KivAgentProxyControlConfig& cp);

// Thread-safe (a plain value). The outgoing proxy settings read from the environment once,
// upper-case names first.
struct ProxyEnv {
  std::string HttpProxy;   // HTTP_PROXY or http_proxy
  std::string HttpsProxy;  // HTTPS_PROXY or https_proxy
  std::string NoProxy;     // NO_PROXY or no_proxy

  static ProxyEnv FromEnvironment();
  // The proxy for `url`: empty for a direct connection (no proxy set for its scheme, or a
  // loopback or "localhost" host, which is always reached directly).
  std::string ProxyFor(const std::string& url) const;
};

// The answer of one exchange.
struct HttpAnswer {
  long Status = 0;
  std::string StatusText;  // "404 Not Found"
  std::string Body;
};

// Polling thread only (after Init). The outgoing HTTP side: one libcurl handle, reused, so
// connections are kept alive between polls. Every request runs with a 30-second limit, a 30-second
// connect limit, TCP keep-alive every 30 seconds, TLS verification against the system's roots, the
// proxy from the environment, and IPv4 or IPv6 only when `Network` is "tcp4" or "tcp6".
class HttpClient {
 public:
  HttpClient();
  ~HttpClient();
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Checks the network ("invalid network %s. Network values must be tcp, tcp4 ot tcp6"), sets the
  // handle up and renders the two URLs (a template error is returned).
  emu::Error Init(const KivAgentProxyControlConfig& cp,
                  const ProxyEnv& env = ProxyEnv::FromEnvironment());

  // Sends one request. `stop` aborts a request in progress. A transport error is returned as
  // `<Method> "<url>": <reason>`.
  emu::Result<HttpAnswer> Do(const char* method, const std::string& url,
                             const std::vector<std::string>& headers, const std::string* body,
                             bool keepBody, std::stop_token stop);

  std::string Network;
  std::string GetConfigURL;
  std::string PostStatsURL;
  std::chrono::milliseconds RequestTimeout{30000};
  std::chrono::milliseconds ConnectTimeout{30000};
  // An answer body past this size ends the request with an error (declared lengths at once).
  uint64_t MaxAnswerBytes = kControlPlaneMaxAnswerBytes;

 private:
  void* curl_ = nullptr;  // CURL*
  ProxyEnv env_;
};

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
