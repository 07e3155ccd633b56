/*
 * Turns a configuration file into a ConfigParams value, checks it, and derives the JSON-RPC
 * listener's options from it. ReadConfiguration runs the bounded read and then the decoding over
 * the defaults. It does not call Validate, so its caller does that before using the values.
 * Failures come back as return values, and an Error that is ok() means success.
 */
#include "vexa-proxy/config_params.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <netinet/in.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <utility>

namespace vexaproxy {

void ConfigParams::SetDefault() {
  *this = ConfigParams{};
  // Must follow the assignment, which replaces Plugin as well; in the other order the plugin's
  // defaults would be overwritten.
  Plugin.SetDefault();
}

// Stops at the first broken rule, so one call reports one problem. The messages built here end in
// a newline because RunProgram prints them as they are, while CheckConfiguration strips it.
emu::Error ConfigParams::Validate() const {
  if (RpcPort < vexa::kMinPort) {
    return emu::Error(fmt::format("Command line port arguments must be greater or equal to {}!\n",
                                  vexa::kMinPort));
  }
  // An empty token passes, as it has no character to reject; the next check decides whether going
  // without one is acceptable.
  if (!IsToken68(RpcToken)) {
    return emu::Error("rpc_token may hold only letters, digits and the characters - . _ ~ + / =\n");
  }
  // A token, explicit consent or a loopback address each lifts the refusal. The empty address
  // counts as not loopback, so it needs one of the other two.
  if (RpcToken.empty() && !RpcAllowRemoteWithoutToken && !IsLoopbackAddress(RpcAddress)) {
    return emu::Error(fmt::format(
        "rpc_address \"{}\" is not a loopback address: the JSON-RPC API would be open to the "
        "network without a token; set rpc_token, or set rpc_allow_remote_without_token to true\n",
        RpcAddress));
  }
  const std::pair<const char*, uint64_t> positive[] = {
      {"max_body_bytes", RpcLimits.MaxBodyBytes},   {"max_connections", RpcLimits.MaxConnections},
      {"max_batch_calls", RpcLimits.MaxBatchCalls}, {"head_timeout_ms", RpcLimits.HeadTimeoutMs},
      {"idle_timeout_ms", RpcLimits.IdleTimeoutMs}, {"io_timeout_ms", RpcLimits.IoTimeoutMs},
  };
  for (const auto& [key, value] : positive) {
    if (value == 0) return emu::Error(fmt::format("rpc_limits.{} must be greater than 0\n", key));
  }
  // An unset optional does not compare equal to 0, so leaving the key out passes and only an
  // explicit 0 is refused.
  if (RpcLimits.MaxConnectionsPerPeer == 0u) {
    return emu::Error("rpc_limits.max_connections_per_peer must be greater than 0\n");
  }
  if (ShutdownDeadlineMs > kMaxShutdownDeadlineMs) {
    return emu::Error(
        fmt::format("shutdown_deadline_ms must be at most {}\n", kMaxShutdownDeadlineMs));
  }
  // Unset skips the range test, because the default is put in later, when the crash handler is
  // installed.
  if (Mayday.UploaderTimeoutMs &&
      (*Mayday.UploaderTimeoutMs == 0 || *Mayday.UploaderTimeoutMs > kMaxUploaderTimeoutMs)) {
    return emu::Error(fmt::format("mayday.uploader_timeout_ms must be between 1 and {}\n",
                                  kMaxUploaderTimeoutMs));
  }
  if (Plugin.Delivery) {
    if (emu::Error e = Plugin.Delivery->Validate(); !e.ok()) return emu::Error(e.What() + "\n");
  }
  return Plugin.UdpProxy.Validate();
}

emu::RpcListenOptions ConfigParams::RpcOptions() const {
  emu::RpcListenOptions o;
  o.address = RpcAddress;
  o.token = RpcToken;
  o.limits.max_body_bytes = RpcLimits.MaxBodyBytes;
  o.limits.max_connections = RpcLimits.MaxConnections;
  // The default for an unset value is filled in only here; the configuration itself keeps it
  // unset.
  o.limits.max_connections_per_peer =
      RpcLimits.MaxConnectionsPerPeer.value_or(emu::kRpcDefaultMaxConnectionsPerPeer);
  o.limits.head_timeout = std::chrono::milliseconds(RpcLimits.HeadTimeoutMs);
  o.limits.idle_timeout = std::chrono::milliseconds(RpcLimits.IdleTimeoutMs);
  o.limits.io_timeout = std::chrono::milliseconds(RpcLimits.IoTimeoutMs);
  o.max_batch_calls = RpcLimits.MaxBatchCalls;
  return o;
}

ConfigParams ConfigParams::WithoutSecrets() const {
  // The copy carries every field, so a secret added to ConfigParams later must also be cleared
  // here or HeaderText will print it.
  ConfigParams out = *this;
  out.Plugin = vexa::WithoutSecrets(Plugin);
  out.RpcToken.clear();
  return out;
}

bool IsToken68(std::string_view token) {
  // The token travels in a header: the characters of an HTTP token68 only.
  auto token68 = [](char c) {
    // The cast is needed because isalnum is undefined for negative values other than EOF, which a
    // plain char from a non-ASCII byte can be.
    return std::isalnum(static_cast<unsigned char>(c)) || std::strchr("-._~+/=", c) != nullptr;
  };
  return std::all_of(token.begin(), token.end(), token68);
}

bool IsLoopbackAddress(const std::string& address) {
  std::string a = address;
  // Drops one pair of brackets: "[::1]" has 5 characters, and substr(1, 3) leaves "::1". The size
  // test also keeps front() and back() off an empty string.
  if (a.size() >= 2 && a.front() == '[' && a.back() == ']') a = a.substr(1, a.size() - 2);
  std::string lower = a;
  for (auto& c : lower) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (lower == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, a.c_str(), &v4) == 1) return (ntohl(v4.s_addr) >> 24) == 127;
  in6_addr v6{};
  if (inet_pton(AF_INET6, a.c_str(), &v6) == 1) return IN6_IS_ADDR_LOOPBACK(&v6);
  return false;
}

emu::Result<std::string> ReadConfigFile(const std::string& path, size_t maxBytes) {
  // Opened without waiting: a FIFO put in the file's place would otherwise block the opening
  // thread (the main loop at a reload) until a writer comes, and its read until the writer ends.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) return emu::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  struct stat st {};
  // Tests the open descriptor rather than the path, so the file checked is the one that is read
  // even if the path is replaced meanwhile.
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return emu::Error(fmt::format(
        "read {}: {}", path, S_ISDIR(st.st_mode) ? std::strerror(EISDIR) : "not a regular file"));
  }
  // From here the stream owns the descriptor and fclose releases it on every return. If fdopen
  // fails, ownership has not moved and the descriptor is closed by hand.
  std::unique_ptr<std::FILE, int (*)(std::FILE*)> f(::fdopen(fd, "rb"), &std::fclose);
  if (!f) {
    ::close(fd);
    return emu::Error(fmt::format("open {}: {}", path, std::strerror(errno)));
  }
  std::string data;
  char buf[64 * 1024];
  for (;;) {
    std::size_t n = std::fread(buf, 1, sizeof(buf), f.get());
    data.append(buf, n);
    // Tested after each append, so the text held exceeds the bound by at most one buffer. A length
    // equal to maxBytes passes.
    if (data.size() > maxBytes) {
      return emu::Error(fmt::format("read {}: longer than {} bytes", path, maxBytes));
    }
    // A short count means end of file or an error, which ferror tells apart below. A file of
    // exactly 65536 bytes takes a second round that reads 0.
    if (n < sizeof(buf)) break;
  }
  if (std::ferror(f.get())) {  // e.g. a directory
    return emu::Error(fmt::format("read {}: {}", path, std::strerror(errno)));
  }
  return data;
}

emu::Result<ConfigParams> DecodeConfiguration(const std::string& path, std::string_view text) {
  ConfigParams cfg;
  cfg.SetDefault();
  emu::Error parse_error("Error parsing config file" + path);
  // A file refused for its depth or a NUL byte says why; the message of a plain syntax or type
  // error stays the bare one above.
  if (emu::Error e = emu::JsonCheckDocument(text, "configuration file"); !e.ok()) {
    return emu::Error(parse_error.Message() + ": " + e.What() + "\n");
  }
  auto parsed = emu::JsonParse(text);
  if (!parsed.ok()) return emu::Error(parse_error.Message(), parsed.error());
  if (parsed->is_null()) return parse_error;  // no record at all
  if (emu::Error e = emu::JsonDecodeOver(*parsed, cfg); !e.ok())
    return emu::Error(parse_error.Message(), e);
  return cfg;
}

emu::Result<ConfigParams> ReadConfiguration(const std::string& path) {
  emu::Result<std::string> text = ReadConfigFile(path);
  // The system's reason is dropped here; a caller that wants to show it calls ReadConfigFile
  // directly.
  if (!text.ok()) return emu::Error("Error reading config file" + path);
  return DecodeConfiguration(path, *text);
}

}  // namespace vexaproxy
