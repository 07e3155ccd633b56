/*
 * Checks the proxy and delivery settings, fills in defaults and derives two other forms of the
 * config: a copy with its tokens cleared and the parameters for the UDP proxy. Each Validate stops
 * at the first broken rule and returns its message. MakeUdpProxyParams copies values without
 * checking them.
 */
#include "emu/plugins/vexa_proxy/config.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>

namespace vexa {

emu::Error UdpProxyConfigParams::Validate() const {
  if (TxHttpAddr.empty()) {
    return emu::Error("mandatory command line argument '--tx-http-addr' is missing");
  }
  if (RxUdpPort < kMinPort || TxHttpPort < kMinPort) {
    return emu::Error(
        fmt::format("command line port arguments must be greater or equal to {}", kMinPort));
  }
  if (MaxExporters == 0u) return emu::Error("udp_proxy.max_exporters must be at least 1");
  // Unset is accepted and passes through as unset; an explicit 0 is an error.
  if (RxUdpReaders.has_value() && (*RxUdpReaders == 0u || *RxUdpReaders > kMaxUdpReaders)) {
    return emu::Error(
        fmt::format("udp_proxy.rx_udp_readers must be between 1 and {}", kMaxUdpReaders));
  }
  return {};
}

emu::Error DeliveryConfig::Validate() const {
  // Both ends are inclusive, so with lo = 1 a zero is always refused.
  auto in = [](uint64_t v, uint64_t lo, uint64_t hi) { return v >= lo && v <= hi; };
  if (!in(MaxInFlight, 1, kMaxInFlightLimit)) {
    return emu::Error(
        fmt::format("delivery.max_in_flight must be between 1 and {}", kMaxInFlightLimit));
  }
  if (MaxInFlightTotal && !in(*MaxInFlightTotal, 1, kMaxInFlightTotalLimit)) {
    return emu::Error(fmt::format("delivery.max_in_flight_total must be between 1 and {}",
                                  kMaxInFlightTotalLimit));
  }
  if (!in(MaxAttempts, 1, kMaxAttemptsLimit)) {
    return emu::Error(
        fmt::format("delivery.max_attempts must be between 1 and {}", kMaxAttemptsLimit));
  }
  if (!in(RetryInitialMs, 1, kMaxRetryWaitMs) || !in(RetryMaxMs, 1, kMaxRetryWaitMs)) {
    return emu::Error(fmt::format(
        "delivery.retry_initial_ms and retry_max_ms must be between 1 and {}", kMaxRetryWaitMs));
  }
  // Equal values pass: 500 and 500 is accepted, an initial 500 with a maximum of 499 is not.
  if (RetryMaxMs < RetryInitialMs) {
    return emu::Error("delivery.retry_max_ms must not be below delivery.retry_initial_ms");
  }
  if (!in(RetryMaxAgeMs, 1, kMaxRetryAgeMs)) {
    return emu::Error(
        fmt::format("delivery.retry_max_age_ms must be between 1 and {}", kMaxRetryAgeMs));
  }
  if (Spool.MaxBytes == 0) return emu::Error("delivery.spool.max_bytes must be at least 1");
  if (!in(Spool.ReplayInFlight, 1, kMaxInFlightLimit)) {
    return emu::Error(
        fmt::format("delivery.spool.replay_in_flight must be between 1 and {}", kMaxInFlightLimit));
  }
  return {};
}

std::string HostName() {
  // The zeroed buffer is one byte longer than the size given to gethostname, so the name stays
  // terminated even if it fills the rest. A failed call gives "".
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

void VexaProxyConfigParams::SetDefault() {
  *this = VexaProxyConfigParams{};
  // Set after the reset above, which would overwrite it.
  DeviceId = HostName();
}

// Works on a copy, so cfg keeps its tokens. A new secret field stays in the result until it is
// cleared here too.
VexaProxyConfigParams WithoutSecrets(const VexaProxyConfigParams& cfg) {
  VexaProxyConfigParams out = cfg;
  out.UdpProxy.RegistrationToken.clear();
  out.ControlCfg.DefaultConfig.AgentToken.clear();
  for (auto& [name, info] : out.Tenants) info.JwtToken.clear();
  return out;
}

UdpProxyParams MakeUdpProxyParams(const VexaProxyConfigParams& cfg, UdpProxyTrafficFilter* filter) {
  UdpProxyParams p;
  p.UdpProxy = cfg.UdpProxy;
  p.DeviceId = cfg.DeviceId;
  p.TrafficFilter = filter;
  // Receiving starts right away only when control is disabled.
  p.StartRx = !cfg.ControlCfg.Enabled;
  p.TenantsInfo = cfg.Tenants;
  // A config without a delivery section gets the defaults of DeliveryConfig.
  p.Delivery = cfg.Delivery.value_or(DeliveryConfig{});
  return p;
}

}  // namespace vexa
