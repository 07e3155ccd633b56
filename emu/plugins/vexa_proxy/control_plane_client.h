// The control-plane client's HTTP side: one reused libcurl handle, the two URLs it talks to, and
// one exchange at a time (GET of the configuration, POST of the statistics).
#pragma once

#include <chrono>
#include <cstdint>
#include <stop_token>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/config.h"
#include "emu/util/error.h"
#include "emu/util/http_client.h"

namespace vexa {

// Limits of one control-plane exchange; HttpClient's RequestTimeout and ConnectTimeout start
// from these.
inline constexpr std::chrono::milliseconds kControlPlaneRequestTimeout{30000};
inline constexpr std::chrono::milliseconds kControlPlaneConnectTimeout{30000};

// The answer of one exchange.
struct HttpAnswer {
  long Status = 0;
  std::string StatusText;  // "404 Not Found"
  std::string Body;
};

// Polling thread only (after Init). The outgoing HTTP side: one libcurl handle, reused, so
// connections are kept alive between polls (up to 100, each reused for 90 s). Every request runs
// with a 30-second limit, a 30-second connect limit, TCP keep-alive every 30 seconds, TLS
// verification against the system's roots, the proxy from the environment, no redirects followed
// (a 3xx answer fails the exchange like any other non-200), and IPv4 or IPv6 only when `Network`
// is "tcp4" or "tcp6".
class HttpClient {
 public:
  HttpClient() = default;
  HttpClient(const HttpClient&) = delete;
  HttpClient& operator=(const HttpClient&) = delete;

  // Checks the network ("invalid network %s. Network values must be tcp, tcp4 ot tcp6"), sets the
  // handle up and renders the two URLs (a template error is returned).
  emu::Error Init(const KivAgentProxyControlConfig& cp,
                  const emu::ProxyEnv& env = emu::ProxyEnv::FromEnvironment());

  // Sends one request. `stop` aborts a request in progress. A transport error is returned as
  // `<Method> "<url>": <reason>`.
  emu::Result<HttpAnswer> Do(const char* method, const std::string& url,
                             const std::vector<std::string>& headers, const std::string* body,
                             bool keepBody, std::stop_token stop);

  std::string Network;
  std::string GetConfigURL;
  std::string PostStatsURL;
  std::chrono::milliseconds RequestTimeout = kControlPlaneRequestTimeout;
  std::chrono::milliseconds ConnectTimeout = kControlPlaneConnectTimeout;
  // An answer body past this size ends the request with an error (declared lengths at once).
  uint64_t MaxAnswerBytes = kControlPlaneMaxAnswerBytes;

 private:
  emu::CurlEasy easy_;
  bool ready_ = false;  // Init has set the handle up
  emu::HttpAnswerCapture answer_;
  emu::ProxyEnv env_;
};

}  // namespace vexa
