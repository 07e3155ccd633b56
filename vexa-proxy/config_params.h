// The whole configuration file of the program: the plugin's keys at the top level, then the
// JSON-RPC port, the RPC trace switch, the JSON-RPC listener's address, token and bounds, the log
// destination and the crash-report settings. Loading
// reads the file, decodes it over the defaults and validates it. Main thread only.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "emu/core/rpc_server.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace vexaproxy {

// "shutdown_deadline_ms": how long the end of the process may take to post what it holds (open
// batches, the transmitter's queue) and to end the device proxy's requests in progress.
inline constexpr uint32_t kDefaultShutdownDeadlineMs = 5000;
inline constexpr uint32_t kMaxShutdownDeadlineMs = 300000;

// "mayday.uploader_timeout_ms": a few seconds lets an uploader hand a dump over on a LAN; a
// supervisor restarts the process soon after.
inline constexpr uint32_t kDefaultUploaderTimeoutMs = 10000;
inline constexpr uint32_t kMaxUploaderTimeoutMs = 600000;

// "mayday": the crash-report settings.
struct MaydayConfig {
  std::string ServiceUrl;        // non-empty: the crash handler is installed at start
  std::string UploaderToolPath;  // read and printed, used by nothing else
  // How long a crash waits for the uploader before it kills it and the process ends with the
  // crash's signal; unset: kDefaultUploaderTimeoutMs.
  std::optional<uint32_t> UploaderTimeoutMs;

  template <class V>
  void JsonFields(V& v) {
    v("service_url", ServiceUrl);
    v("uploader_tool_path", UploaderToolPath);
    v.OmitEmpty("uploader_timeout_ms", UploaderTimeoutMs);
  }
  bool operator==(const MaydayConfig&) const = default;
};

// "rpc_limits": the bounds of the JSON-RPC listener.
struct RpcLimitsConfig {
  // One request body; a larger one is answered 413 and the connection closed.
  uint64_t MaxBodyBytes = emu::kRpcDefaultMaxBodyBytes;
  // Connections served at once; more are closed as soon as they are accepted.
  uint32_t MaxConnections = emu::kRpcDefaultMaxConnections;
  // Calls in one batch; a larger batch gets one -32600 error and none of it runs.
  uint32_t MaxBatchCalls = jsonrpc::kDefaultMaxBatchCalls;
  // A request head must be complete this long after the connection (or the request) started.
  uint32_t HeadTimeoutMs = static_cast<uint32_t>(emu::kHttpDefaultHeadTimeout.count());
  // A kept-alive connection is closed after waiting this long for its next request.
  uint32_t IdleTimeoutMs = static_cast<uint32_t>(emu::kHttpDefaultIdleTimeout.count());
  // A body read or an answer write that makes no progress for this long ends the connection.
  uint32_t IoTimeoutMs = static_cast<uint32_t>(emu::kHttpDefaultIoTimeout.count());
  // Connections of one peer address at once; unset: emu::kRpcDefaultMaxConnectionsPerPeer.
  std::optional<uint32_t> MaxConnectionsPerPeer;

  template <class V>
  void JsonFields(V& v) {
    v("max_body_bytes", MaxBodyBytes);
    v("max_connections", MaxConnections);
    v("max_batch_calls", MaxBatchCalls);
    v("head_timeout_ms", HeadTimeoutMs);
    v("idle_timeout_ms", IdleTimeoutMs);
    v("io_timeout_ms", IoTimeoutMs);
    v.OmitEmpty("max_connections_per_peer", MaxConnectionsPerPeer);
  }
  bool operator==(const RpcLimitsConfig&) const = default;
};

struct ConfigParams {
  vexa::VexaProxyConfigParams Plugin;  // its keys stand at the top level
  uint16_t RpcPort = 4510;
  bool RpcVerbose = false;
  // The JSON-RPC listener's address: loopback unless configured otherwise ("" is every address).
  std::string RpcAddress = emu::kRpcDefaultAddress;
  // Bearer token required on every request of the JSON-RPC listener, metrics included ("": none).
  // A secret: blanked wherever the configuration is shown.
  std::string RpcToken;
  // Listening beyond loopback without a token is refused at start-up unless this is true.
  bool RpcAllowRemoteWithoutToken = false;
  RpcLimitsConfig RpcLimits;
  std::string Logger;  // "" default log file, "stdout" in any case, or a log file path
  MaydayConfig Mayday;
  uint32_t ShutdownDeadlineMs = kDefaultShutdownDeadlineMs;  // 0: abandon at once (counted)

  // The defaults, the plugin's included.
  void SetDefault();
  // The program-level checks, then the UDP proxy's own.
  emu::Error Validate() const;
  // The JSON-RPC listener's options from the rpc keys.
  emu::RpcListenOptions RpcOptions() const;
  // A copy with every secret (the plugin's tokens and rpc_token) blanked, for showing.
  ConfigParams WithoutSecrets() const;

  template <class V>
  void JsonFields(V& v) {
    Plugin.JsonFields(v);
    v("rpc_port", RpcPort);
    v("rpc_verbose", RpcVerbose);
    v("rpc_address", RpcAddress);
    v("rpc_token", RpcToken);
    v("rpc_allow_remote_without_token", RpcAllowRemoteWithoutToken);
    v("rpc_limits", RpcLimits);
    v("logger", Logger);
    v("mayday", Mayday);
    v("shutdown_deadline_ms", ShutdownDeadlineMs);
  }
  bool operator==(const ConfigParams&) const = default;
};

// True when `token` holds only letters, digits and "-._~+/=" (an HTTP token68), as rpc_token must.
bool IsToken68(std::string_view token);

// True when `address` is a loopback address: an IPv4 address in 127.0.0.0/8, "::1" (also in
// brackets) or "localhost" in any letter case. Names are not resolved.
bool IsLoopbackAddress(const std::string& address);

// Reads `path` and decodes it over the defaults. The error's message is the text the program ends
// with: "Error reading config file" or "Error parsing config file", followed directly by the path.
// A file holding only null is a parsing error.
emu::Result<ConfigParams> ReadConfiguration(const std::string& path);
// Its two steps. ReadConfigFile's error is the system's reason ("open <path>: No such file or
// directory"); DecodeConfiguration's is the loader's text above for `path`. A file longer than
// `maxBytes` is refused unread beyond it (a filter list of 100,000 entries is about 10 MB).
inline constexpr size_t kConfigFileMaxBytes = size_t{64} << 20;  // 64 MiB
emu::Result<std::string> ReadConfigFile(const std::string& path,
                                        size_t maxBytes = kConfigFileMaxBytes);
emu::Result<ConfigParams> DecodeConfiguration(const std::string& path, std::string_view text);

}  // namespace vexaproxy
