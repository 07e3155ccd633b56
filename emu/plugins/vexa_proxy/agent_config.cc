/*
 * Loads the proxy's settings from a JSON file and fills URL templates from its control-plane part.
 * ReadAgentConfigFile takes the whole file into memory before decoding it over the caller's
 * config, so a failed open or read leaves that config untouched. GetConfigUrl and GetStatsUrl
 * differ only in the template they pick and the label they pass; both go through RenderControlUrl.
 */
#include "emu/plugins/vexa_proxy/agent_config.h"

#include <fmt/format.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>
#include <string_view>

#include "emu/plugins/vexa_proxy/url_template.h"
#include "emu/util/json_text.h"

namespace vexa {
namespace {

emu::Result<std::string> RenderControlUrl(std::string_view name, const std::string& tmpl,
                                          const KivAgentProxyControlConfig& cp) {
  return RenderUrlTemplate(name, tmpl, [&cp](std::string_view path) -> std::optional<std::string> {
    if (path == "Method") return cp.Method;
    if (path == "Host") return cp.Host;
    if (path == "Port") return std::to_string(cp.Port);
    if (path == "Network") return cp.Network;
    if (path == "ConfigUrlFormat") return cp.ConfigUrlFormat;
    if (path == "StatsUrlFormat") return cp.StatsUrlFormat;
    // Matching is exact and case-sensitive, so "port" ends up here while "Port" does not.
    return std::nullopt;
  });
}

}  // namespace

emu::Error ReadAgentConfigFile(const std::string& name, KivAgentProxyConfig& cfg) {
  std::FILE* f = std::fopen(name.c_str(), "rb");
  if (f == nullptr) return emu::Error(fmt::format("open {}: {}", name, std::strerror(errno)));
  std::string text;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
  // A zero count from fread means either end of file or an error; only ferror tells them apart.
  const bool failed = std::ferror(f) != 0;
  // Saved before fclose, which may overwrite errno.
  const int err = errno;
  std::fclose(f);
  if (failed) return emu::Error(fmt::format("read {}: {}", name, std::strerror(err)));
  return emu::JsonDecodeDocument(text, "agent configuration file", cfg);
}

emu::Result<std::string> GetConfigUrl(const KivAgentProxyControlConfig& cp) {
  return RenderControlUrl("controlConfigUrl", cp.ConfigUrlFormat, cp);
}

emu::Result<std::string> GetStatsUrl(const KivAgentProxyControlConfig& cp) {
  return RenderControlUrl("controlStatsUrl", cp.StatsUrlFormat, cp);
}

}  // namespace vexa
