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
  if (RxUdpReaders.has_value() && (*RxUdpReaders == 0u || *RxUdpReaders > kMaxUdpReaders)) {
    return emu::Error(
        fmt::format("udp_proxy.rx_udp_readers must be between 1 and {}", kMaxUdpReaders));
  }
  return {};
}

std::string HostName() {
  char buf[HOST_NAME_MAX + 1] = {};
  if (gethostname(buf, sizeof(buf) - 1) != 0) return "";
  return buf;
}

void VexaProxyConfigParams::SetDefault() {
  *this = VexaProxyConfigParams{};
  DeviceId = HostName();
}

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
  p.StartRx = !cfg.ControlCfg.Enabled;
  p.TenantsInfo = cfg.Tenants;
  return p;
}

}  // namespace vexa
