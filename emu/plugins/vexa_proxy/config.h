// The proxy plugin's section of the configuration file: every record with its defaults, its JSON
// keys in declared order (which is also the order of the default dump), and the validation of the
// UDP proxy settings.
//
// Records are plain values: copy them freely. Any thread may use a copy it owns.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace vexa {

// Lowest port the UDP receiver and the collector may use.
inline constexpr uint16_t kMinPort = 1024;

// Per-exporter receivers. Every sender the filter does not map to a named entry (allow-all mode, an
// entry without a name) becomes an exporter of its own, so their number is bounded. The keys are
// optional, left out of the default dump while unset:
//   max_exporters              receivers at most at once; a datagram of a new exporter past it is
//                              dropped and counted (udpRxPktsRefused). 100,000 covers the largest
//                              fleets seen while one receiver costs a few hundred bytes.
//   exporter_idle_timeout_sec  an exporter silent this long is evicted: its open batch is sent, its
//                              counter group withdrawn, and its next datagram starts it anew with
//                              counters from zero. 0 keeps idle exporters. Ten minutes outlasts the
//                              template refresh of common exporters and still frees the slots of a
//                              burst of one-off senders well within the hour.
//   exporter_metrics           each exporter's counters are exported to Prometheus as the
//                              exporter family (two series per exporter); false keeps them out of
//                              the metrics for very large fleets (the JSON answers still hold
//                              them).
//   rx_udp_readers             reader threads, each on its own socket of one SO_REUSEPORT group on
//                              rx_udp_port; unset: the environment's VELTRO_NIB_COL_UDP_READERS,
//                              else 1 (one socket, no group). At most emu::VethIFUdp::kMaxReaders.
inline constexpr uint32_t kDefaultMaxExporters = 100000;
inline constexpr uint32_t kDefaultExporterIdleTimeoutSec = 600;
inline constexpr bool kDefaultExporterMetrics = true;
// The most reader threads rx_udp_readers may ask for (the receiver's own bound).
inline constexpr uint32_t kMaxUdpReaders = 64;

// Default URL templates.
inline constexpr const char* kDefaultUdpUrlFormat =
    "{{.UrlScheme}}://{{.Base.TxHttpAddr}}:{{.Base.TxHttpPort}}/api/ipfixfilecollector/udp_proxy/"
    "{{.Tenant}}/0/{{.Base.Config.DeviceId}}/post_file";
inline constexpr const char* kDefaultConfigUrlFormat =
    "{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/control/config";
inline constexpr const char* kDefaultStatsUrlFormat =
    "{{.Method}}://{{.Host}}:{{.Port}}/public/vexa-agent/control/stats";
inline constexpr const char* kDefaultHttpProxyUrlFormat =
    "{{.ProxyCfg.TargetUrl.Scheme}}://{{.ProxyCfg.TargetUrl.Host}}:{{.ProxyCfg.TargetUrl.Port}}"
    "/api/ipfixfilecollector/udp_proxy/{{.Client.Tenant}}/0/{{.DeviceId}}/post_file";

// Limits on what peers send. Each has an optional configuration key, left out of the default dump
// while unset:
//   control_cfg.max_answer_bytes  - a control-plane answer larger than this fails the poll (16 MiB:
//                                   a configuration is a few KiB per hundred exporters)
//   control_cfg.max_tenants       - an answer naming more tenants is refused whole (100,000: far
//                                   beyond one site, and about 30 MB of decoded tables)
//   http_proxy.upstream_timeout_sec - a device's request that the collector has not answered
//                                   within this time gets 504 (60 s: a device's file post)
inline constexpr uint64_t kControlPlaneMaxAnswerBytes = 16ull << 20;
inline constexpr uint64_t kControlPlaneMaxTenants = 100000;
inline constexpr uint64_t kHttpProxyUpstreamTimeoutSec = 60;

// One mirror destination of one address family.
struct TrafficMirorDestConfig {
  bool Enabled = false;
  std::string DestIp;
  int64_t DestPort = 0;

  template <class V>
  void JsonFields(V& v) {
    v("enabled", Enabled);
    v("dest_ip", DestIp);
    v("dest_port", DestPort);
  }
  bool operator==(const TrafficMirorDestConfig&) const = default;
};

// The mirror destinations; both disabled by default.
struct TrafficMirrorConfig {
  TrafficMirorDestConfig Ipv4;
  TrafficMirorDestConfig Ipv6;

  template <class V>
  void JsonFields(V& v) {
    v("ipv4", Ipv4);
    v("ipv6", Ipv6);
  }
  bool operator==(const TrafficMirrorConfig&) const = default;
};

// What a tenant's posts carry: its bearer token.
struct ControlPlaneTenantInfoConfig {
  std::string JwtToken;

  template <class V>
  void JsonFields(V& v) {
    v("jwt", JwtToken);
  }
  bool operator==(const ControlPlaneTenantInfoConfig&) const = default;
};

// Tenant name -> token record.
using TenantsInfoMap = std::map<std::string, ControlPlaneTenantInfoConfig>;

// "udp_proxy": UDP receive and HTTP send settings.
struct UdpProxyConfigParams {
  uint16_t RxUdpPort = 4511;
  std::string TxHttpAddr;
  uint16_t TxHttpPort = 4511;
  bool IsUseHttps = false;
  bool IsCompress = false;
  std::string RegistrationToken;
  std::string TxHttpLocation = "/";
  std::string UrlFormat = kDefaultUdpUrlFormat;
  TrafficMirrorConfig TrafficMirroring;
  std::optional<uint32_t> MaxExporters;            // unset: kDefaultMaxExporters
  std::optional<uint32_t> ExporterIdleTimeoutSec;  // unset: kDefaultExporterIdleTimeoutSec
  std::optional<bool> ExporterMetrics;             // unset: kDefaultExporterMetrics
  std::optional<uint32_t> RxUdpReaders;            // unset: VELTRO_NIB_COL_UDP_READERS, else 1

  void SetDefault() { *this = UdpProxyConfigParams{}; }
  // Fails when the collector address is missing, a port is below 1024, max_exporters is 0 or
  // rx_udp_readers is outside 1..kMaxUdpReaders.
  emu::Error Validate() const;

  template <class V>
  void JsonFields(V& v) {
    v("rx_udp_port", RxUdpPort);
    v("tx_http_addr", TxHttpAddr);
    v("tx_http_port", TxHttpPort);
    v("is_use_https", IsUseHttps);
    v("is_compress", IsCompress);
    v("registration_token", RegistrationToken);
    v("tx_http_location", TxHttpLocation);
    v("url_format", UrlFormat);
    v("traffic_mirroring", TrafficMirroring);
    v.OmitEmpty("max_exporters", MaxExporters);
    v.OmitEmpty("exporter_idle_timeout_sec", ExporterIdleTimeoutSec);
    v.OmitEmpty("exporter_metrics", ExporterMetrics);
    v.OmitEmpty("rx_udp_readers", RxUdpReaders);
  }
  bool operator==(const UdpProxyConfigParams&) const = default;
};

// Where the control plane is. A value-initialised record has every member empty or zero (the agent
// file's template in the default dump); SetDefault() fills the network and the URL templates.
struct KivAgentProxyControlConfig {
  std::string Method;
  std::string Host;
  uint64_t Port = 0;
  std::string Network;
  std::string ConfigUrlFormat;
  std::string StatsUrlFormat;

  void SetDefault() {
    Network = "tcp";
    ConfigUrlFormat = kDefaultConfigUrlFormat;
    StatsUrlFormat = kDefaultStatsUrlFormat;
  }

  template <class V>
  void JsonFields(V& v) {
    v("method", Method);
    v("host", Host);
    v("port", Port);
    v("network", Network);
    v("config_url_format", ConfigUrlFormat);
    v("stats_url_format", StatsUrlFormat);
  }
  bool operator==(const KivAgentProxyControlConfig&) const = default;
};

// The agent's identity towards the control plane (also the agent configuration file's record).
struct KivAgentProxyConfig {
  int64_t AgentID = 0;
  std::string AgentToken;
  KivAgentProxyControlConfig ControlPlane;

  // Sets only the control plane's network and URL templates.
  void SetDefault() { ControlPlane.SetDefault(); }

  template <class V>
  void JsonFields(V& v) {
    v("agent_id", AgentID);
    v("agent_token", AgentToken);
    v("control_plane", ControlPlane);
  }
  bool operator==(const KivAgentProxyConfig&) const = default;
};

// "control_cfg": the control-plane client.
struct ProxyControlConfig {
  bool Enabled = true;
  uint64_t PollPeriodSec = 5;
  std::string AgentConfigFileName = "/var/lib/vexa-proxy/config";
  KivAgentProxyConfig DefaultConfig;
  std::optional<uint64_t> MaxAnswerBytes;  // unset: kControlPlaneMaxAnswerBytes
  std::optional<uint64_t> MaxTenants;      // unset: kControlPlaneMaxTenants

  ProxyControlConfig() { DefaultConfig.SetDefault(); }
  void SetDefault() { *this = ProxyControlConfig{}; }

  template <class V>
  void JsonFields(V& v) {
    v("enabled", Enabled);
    v("poll_period_sec", PollPeriodSec);
    v("agent_config_file_name", AgentConfigFileName);
    v("default_config", DefaultConfig);
    v.OmitEmpty("max_answer_bytes", MaxAnswerBytes);
    v.OmitEmpty("max_tenants", MaxTenants);
  }
  bool operator==(const ProxyControlConfig&) const = default;
};

// One entry of the exporter filter.
struct IpsFilterData {
  bool IsWhiteList = false;
  bool IsBlackList = false;
  std::string Ip;
  std::string Name;
  std::string Tenant;
  std::optional<emu::OJson> ExporterInfo;  // kept verbatim; left out of the output when absent

  template <class V>
  void JsonFields(V& v) {
    v("is_whitelist", IsWhiteList);
    v("is_blacklist", IsBlackList);
    v("ip", Ip);
    v("name", Name);
    v("tenant", Tenant);
    v.OmitEmpty("exporter_info", ExporterInfo);
  }
  bool operator==(const IpsFilterData&) const = default;
};

// "traffic_filter": allow-list mode and the entries.
struct IpsFilterList {
  bool EnableWhiteList = true;
  std::vector<IpsFilterData> IpConfigList;

  // Allow-list mode, no entries.
  void Clear() { *this = IpsFilterList{}; }

  template <class V>
  void JsonFields(V& v) {
    v("enable_whitelist", EnableWhiteList);
    v("ip_list", IpConfigList);
  }
  bool operator==(const IpsFilterList&) const = default;
};

// "http_proxy.target_url": where device requests are forwarded.
struct HttpProxyTargetUrlConfig {
  std::string UrlFormat = kDefaultHttpProxyUrlFormat;
  std::string Scheme;
  std::string Host;
  uint64_t Port = 0;

  template <class V>
  void JsonFields(V& v) {
    v("url_format", UrlFormat);
    v("scheme", Scheme);
    v("host", Host);
    v("port", Port);
  }
  bool operator==(const HttpProxyTargetUrlConfig&) const = default;
};

// "http_proxy": the HTTP reverse proxy for devices.
struct HttpProxyConfig {
  bool Enabled = false;
  std::string Address;
  int64_t Port = 0;
  HttpProxyTargetUrlConfig TargetUrl;
  std::optional<uint64_t> UpstreamTimeoutSec;    // unset: kHttpProxyUpstreamTimeoutSec
  std::optional<uint32_t> MaxDevices;            // unset: kHttpProxyDefaultMaxDevices
  std::optional<uint32_t> DeviceIdleTimeoutSec;  // unset: kHttpProxyDefaultDeviceIdleSec

  void SetDefault() { *this = HttpProxyConfig{}; }

  template <class V>
  void JsonFields(V& v) {
    v("enabled", Enabled);
    v("address", Address);
    v("port", Port);
    v("target_url", TargetUrl);
    v.OmitEmpty("upstream_timeout_sec", UpstreamTimeoutSec);
    v.OmitEmpty("max_devices", MaxDevices);
    v.OmitEmpty("device_idle_timeout_sec", DeviceIdleTimeoutSec);
  }
  bool operator==(const HttpProxyConfig&) const = default;
};

// "delivery.spool": where batches wait that could not be posted (see BatchSpool). Off while `dir`
// is empty.
//   dir               the spool's directory (created 0700 if missing)
//   max_bytes         files summed; past it the oldest batches are dropped (counted). 1 GiB holds
//                     about 15 s of a 70 MB/s site, or an hour of a site sending 300 KB/s
//   max_age_sec       a batch created longer ago is dropped (counted) instead of posted; 0: kept
//                     until posted. One day by default: older flows are of little use to a
//                     collector
//   replay_in_flight  posts of spooled batches in flight per tenant, beside the live ones
inline constexpr uint64_t kDefaultSpoolMaxBytes = 1ull << 30;
inline constexpr uint64_t kDefaultSpoolMaxAgeSec = 86400;
inline constexpr uint32_t kDefaultSpoolReplayInFlight = 1;
struct DeliverySpoolConfig {
  std::string Dir;
  uint64_t MaxBytes = kDefaultSpoolMaxBytes;
  uint64_t MaxAgeSec = kDefaultSpoolMaxAgeSec;
  uint32_t ReplayInFlight = kDefaultSpoolReplayInFlight;

  template <class V>
  void JsonFields(V& v) {
    v("dir", Dir);
    v("max_bytes", MaxBytes);
    v("max_age_sec", MaxAgeSec);
    v("replay_in_flight", ReplayInFlight);
  }
  bool operator==(const DeliverySpoolConfig&) const = default;
};

// "delivery": how closed batches reach the collector. Absent, or with its defaults: one post in
// flight per tenant, no retry, no spool.
//   max_in_flight     posts in flight per tenant (a post waiting to be retried holds its place)
//   max_in_flight_total  posts in flight in all; unset: max_in_flight (so that the defaults post
//                     one batch at a time whatever its tenant)
//   max_attempts      attempts of one batch; 1: a failed post is not retried. Only transient
//                     failures are retried: no answer (refused, reset, time limit), 5xx, 408, 429
//   retry_initial_ms  the wait before the second attempt; each further wait doubles it, up to
//   retry_max_ms      this, and each is drawn at random between half of it and all of it
//   retry_max_age_ms  no attempt starts later than this after a batch's first attempt
inline constexpr uint32_t kDefaultMaxInFlight = 1;
inline constexpr uint32_t kMaxInFlightLimit = 64;
inline constexpr uint32_t kMaxInFlightTotalLimit = 4096;
inline constexpr uint32_t kDefaultMaxAttempts = 1;
inline constexpr uint32_t kDefaultRetryInitialMs = 500;
inline constexpr uint32_t kDefaultRetryMaxMs = 30000;
inline constexpr uint32_t kDefaultRetryMaxAgeMs = 120000;
inline constexpr uint32_t kMaxAttemptsLimit = 100;
inline constexpr uint32_t kMaxRetryWaitMs = 3600000;
inline constexpr uint32_t kMaxRetryAgeMs = 86400000;
struct DeliveryConfig {
  uint32_t MaxInFlight = kDefaultMaxInFlight;
  std::optional<uint32_t> MaxInFlightTotal;  // unset: MaxInFlight
  uint32_t MaxAttempts = kDefaultMaxAttempts;
  uint32_t RetryInitialMs = kDefaultRetryInitialMs;
  uint32_t RetryMaxMs = kDefaultRetryMaxMs;
  uint32_t RetryMaxAgeMs = kDefaultRetryMaxAgeMs;
  DeliverySpoolConfig Spool;

  // Fails on a value outside its range (the ranges of -check-config).
  emu::Error Validate() const;
  uint32_t InFlightTotal() const { return MaxInFlightTotal.value_or(MaxInFlight); }

  template <class V>
  void JsonFields(V& v) {
    v("max_in_flight", MaxInFlight);
    v.OmitEmpty("max_in_flight_total", MaxInFlightTotal);
    v("max_attempts", MaxAttempts);
    v("retry_initial_ms", RetryInitialMs);
    v("retry_max_ms", RetryMaxMs);
    v("retry_max_age_ms", RetryMaxAgeMs);
    v("spool", Spool);
  }
  bool operator==(const DeliveryConfig&) const = default;
};

// The plugin's configuration; its keys stand at the top level of the configuration file.
struct VexaProxyConfigParams {
  bool Verbose = false;
  std::string DeviceId;
  UdpProxyConfigParams UdpProxy;
  ProxyControlConfig ControlCfg;
  IpsFilterList TrafficFilter;
  HttpProxyConfig HttpProxy;
  TenantsInfoMap Tenants;
  std::optional<DeliveryConfig> Delivery;  // unset: DeliveryConfig's defaults

  // Every default, the nested ones too; `DeviceId` becomes the host's name (empty if unreadable).
  void SetDefault();

  template <class V>
  void JsonFields(V& v) {
    v("verbose", Verbose);
    v("device_id", DeviceId);
    v("udp_proxy", UdpProxy);
    v("control_cfg", ControlCfg);
    v("traffic_filter", TrafficFilter);
    v("http_proxy", HttpProxy);
    v("tenants", Tenants);
    v.OmitEmpty("delivery", Delivery);
  }
  bool operator==(const VexaProxyConfigParams&) const = default;
};

// The host's name, or "" when it cannot be read.
std::string HostName();

// A copy of `cfg` with every token (registration token, agent token, each tenant's jwt) emptied,
// for printing.
VexaProxyConfigParams WithoutSecrets(const VexaProxyConfigParams& cfg);

class UdpProxyTrafficFilter;  // the exporter filter as the UDP proxy sees it

// What the plugin hands to the UDP proxy when it is created.
struct UdpProxyParams {
  UdpProxyConfigParams UdpProxy;
  std::string DeviceId;
  UdpProxyTrafficFilter* TrafficFilter = nullptr;  // owned by the plugin
  bool StartRx = false;                            // true exactly when the control plane is off
  TenantsInfoMap TenantsInfo;
  DeliveryConfig Delivery;
};

// Builds the UDP proxy's parameters from the plugin configuration.
UdpProxyParams MakeUdpProxyParams(const VexaProxyConfigParams& cfg, UdpProxyTrafficFilter* filter);

}  // namespace vexa
