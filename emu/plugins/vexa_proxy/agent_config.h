// The agent configuration file, read over the defaults, and the control-plane URLs rendered from
// the templates it names.
#pragma once

#include <string>

#include "emu/plugins/vexa_proxy/config.h"
#include "emu/util/error.h"

namespace vexa {

// Reads the agent configuration file `name` over `cfg` (keys present replace the values one by
// one, also inside "control_plane"; others keep them). Returns the read or decode error.
emu::Error ReadAgentConfigFile(const std::string& name, KivAgentProxyConfig& cfg);

// The URLs of the control plane rendered from their templates ("controlConfigUrl",
// "controlStatsUrl"); fields Method, Host, Port, Network, ConfigUrlFormat, StatsUrlFormat.
emu::Result<std::string> GetConfigUrl(const KivAgentProxyControlConfig& cp);
emu::Result<std::string> GetStatsUrl(const KivAgentProxyControlConfig& cp);

}  // namespace vexa
