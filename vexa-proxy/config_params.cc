#include "vexa-proxy/config_params.h"

#include <cerrno>
#include <cstdio>
#include <memory>

#include <fmt/format.h>

namespace vexaproxy {
namespace {

// The whole content of `path`, or nothing when it cannot be opened or read.
std::optional<std::string> ReadWholeFile(const std::string& path) {
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(std::fopen(path.c_str(), "rb"), &std::fclose);
  if (!f) return std::nullopt;
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof(buf), f.get());
    data.append(buf, n);
    if (n < sizeof(buf)) break;
  }
  if (std::ferror(f.get())) return std::nullopt;  // e.g. a directory
  return data;
}

}  // namespace

void ConfigParams::SetDefault() {
  *this = ConfigParams{};
  Plugin.SetDefault();
}

emu::Error ConfigParams::Validate() const {
  if (RpcPort < vexa::kMinPort) {
    return emu::Error(
        fmt::format("Command line port arguments must be greater or equal to {}!\n", vexa::kMinPort));
  }
  if (ShutdownDeadlineMs > kMaxShutdownDeadlineMs) {
    return emu::Error(
        fmt::format("shutdown_deadline_ms must be at most {}\n", kMaxShutdownDeadlineMs));
  }
  return Plugin.UdpProxy.Validate();
}

emu::Result<ConfigParams> ReadConfiguration(const std::string& path) {
  ConfigParams cfg;
  cfg.SetDefault();
  std::optional<std::string> text = ReadWholeFile(path);
  if (!text) return emu::Error("Error reading config file" + path);
  emu::Error parse_error("Error parsing config file" + path);
  // A file refused for its depth or a NUL byte says why; the message of a plain syntax or type
  // error stays the bare one above.
  if (emu::Error e = emu::JsonCheckDocument(*text, "configuration file")) {
    return emu::Error(parse_error.Message() + ": " + e.What() + "\n");
  }
  auto parsed = emu::JsonParse(*text);
  if (!parsed) return emu::Error(parse_error.Message(), parsed.error());
  if (parsed->is_null()) return parse_error;  // no record at all
  if (emu::Error e = emu::JsonDecodeOver(*parsed, cfg)) return emu::Error(parse_error.Message(), e);
  return cfg;
}

}  // namespace vexaproxy
