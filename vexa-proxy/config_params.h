// The whole configuration file of the program: the plugin's keys at the top level, then the
// JSON-RPC port, the RPC trace switch, the log destination and the crash-report settings. Loading
// reads the file, decodes it over the defaults and validates it. Main thread only.
#pragma once

#include <cstdint>
#include <string>

#include "emu/plugins/vexa_proxy/config.h"
#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace vexaproxy {

// "shutdown_deadline_ms": how long the end of the process may take to post what it holds (open
// batches, the transmitter's queue) and to end the device proxy's requests in progress.
inline constexpr uint32_t kDefaultShutdownDeadlineMs = 5000;
inline constexpr uint32_t kMaxShutdownDeadlineMs = 300000;

// "mayday": the crash-report settings.
struct MaydayConfig {
  std::string ServiceUrl;        // non-empty: the crash handler is installed at start
  std::string UploaderToolPath;  // read and printed, used by nothing else

  template <class V>
  void JsonFields(V& v) {
    v("service_url", ServiceUrl);
    v("uploader_tool_path", UploaderToolPath);
  }
  bool operator==(const MaydayConfig&) const = default;
};

struct ConfigParams {
  vexa::VexaProxyConfigParams Plugin;  // its keys stand at the top level
  uint16_t RpcPort = 4510;
  bool RpcVerbose = false;
  std::string Logger;  // "" default log file, "stdout" in any case, or a log file path
  MaydayConfig Mayday;
  uint32_t ShutdownDeadlineMs = kDefaultShutdownDeadlineMs;  // 0: abandon at once (counted)

  // The defaults, the plugin's included.
  void SetDefault();
  // The program-level checks, then the UDP proxy's own.
  emu::Error Validate() const;

  template <class V>
  void JsonFields(V& v) {
    Plugin.JsonFields(v);
    v("rpc_port", RpcPort);
    v("rpc_verbose", RpcVerbose);
    v("logger", Logger);
    v("mayday", Mayday);
    v("shutdown_deadline_ms", ShutdownDeadlineMs);
  }
  bool operator==(const ConfigParams&) const = default;
};

// Reads `path` and decodes it over the defaults. The error's message is the text the program ends
// with: "Error reading config file" or "Error parsing config file", followed directly by the path.
// A file holding only null is a parsing error.
emu::Result<ConfigParams> ReadConfiguration(const std::string& path);

}  // namespace vexaproxy
