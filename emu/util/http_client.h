// The libcurl layer under every outgoing HTTP client of the program (the collector posts, the
// control-plane client, the device proxy's upstream requests). Each client keeps its own transfer
// pattern (a multi handle and a worker, a poll loop, one transfer per device request); what they
// share is here, written once:
//   - libcurl's process-wide initialisation (CurlGlobalInit),
//   - the settings every request of a client carries (HttpClientOptions): the limits, the redirect
//     policy, TLS verification, TCP keep-alive, connection reuse, the IP version, the proxy,
//   - the header-injection guard (CurlHeaders refuses CR, LF and NUL),
//   - the answer's status text and body, kept up to a bound (HttpAnswerCapture),
//   - cancellation of a transfer in progress through the progress callback (CurlEasy::Cancel),
//   - the outgoing proxy taken from the environment in either letter case (ProxyEnv).
//
// Redirect policy, stated once: a client either takes a 3xx answer as the answer
// (RedirectPolicy::kNone: the control-plane client and the device proxy, which relays it to the
// device) or follows up to MaxRedirects Location headers over HTTP and HTTPS only, repeating a POST
// with its method and body (RedirectPolicy::kFollowRepeatingPost: the collector posts, whose final
// answer's status is the one counted).
#pragma once

#include <curl/curl.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/ascii.h"
#include "emu/util/error.h"

namespace emu {

// Thread-safe. libcurl's process-wide initialisation, run once whichever client comes first.
void CurlGlobalInit();

// Thread-safe. True when `v` may stand in a header line: no CR, LF or NUL (a line break would end
// the header early and inject another one; a NUL would cut it).
bool IsSafeHeaderValue(std::string_view v);

// Thread-safe. The reason phrase of a status code ("Not Found"), "" for codes without one here.
// HTTP/2 answers carry no reason phrase; clients that show one take it from here.
const char* HttpReasonPhrase(long status);

// What a client does with a 3xx answer (see the file comment).
enum class RedirectPolicy {
  kNone,
  kFollowRepeatingPost,
};

// Default number of Location headers a following client takes before it gives up.
inline constexpr long kHttpDefaultMaxRedirects = 10;

enum class IpFamily { kAny, kV4, kV6 };

// The settings every request of one client carries. A zero duration or count leaves libcurl's own
// default (noted beside each). TLS peers are always verified against the system's trusted roots,
// signals are never used for timeouts, TCP keep-alive is always on, and HTTP/2 is offered over TLS.
struct HttpClientOptions {
  std::chrono::milliseconds Timeout{0};         // the whole exchange; 0: no limit
  std::chrono::milliseconds ConnectTimeout{0};  // 0: libcurl's 300 s (always within Timeout)
  RedirectPolicy Redirects = RedirectPolicy::kNone;
  long MaxRedirects = kHttpDefaultMaxRedirects;  // with kFollowRepeatingPost
  std::chrono::seconds KeepAliveIdle{0};         // first TCP keep-alive probe; 0: libcurl's 60 s
  std::chrono::seconds KeepAliveInterval{0};     // between probes; 0: libcurl's 60 s
  std::chrono::seconds MaxConnectionAge{0};      // idle reuse of a connection; 0: libcurl's 118 s
  long MaxConnections = 0;                       // connections kept; 0: libcurl's 5
  std::chrono::milliseconds ExpectContinueWait{0};  // for "100 Continue"; 0: libcurl's 1 s
  IpFamily Family = IpFamily::kAny;
  // Connect directly, whatever the environment says. Otherwise the client names its proxy per
  // request (CurlEasy::SetProxy).
  bool Direct = false;
};

// Thread-safe (a plain value). The outgoing proxy settings read from the environment once, upper-
// case names first (libcurl itself reads only the lower-case http_proxy and does not exempt
// loopback).
struct ProxyEnv {
  std::string HttpProxy;   // HTTP_PROXY or http_proxy
  std::string HttpsProxy;  // HTTPS_PROXY or https_proxy
  std::string NoProxy;     // NO_PROXY or no_proxy

  static ProxyEnv FromEnvironment();
  // The proxy for `url`: empty for a direct connection (no proxy set for its scheme, or a
  // loopback or "localhost" host, which is always reached directly).
  std::string ProxyFor(const std::string& url) const;
};

// One request's header lines, owned; refused lines never reach libcurl. Used by one thread at a
// time.
class CurlHeaders {
 public:
  CurlHeaders() = default;
  ~CurlHeaders();
  CurlHeaders(const CurlHeaders&) = delete;
  CurlHeaders& operator=(const CurlHeaders&) = delete;

  // Appends one line: "Name: value", "Name;" for a header with an empty value, "Name:" to keep
  // libcurl from sending its own. A line holding CR, LF or NUL is refused with "invalid header
  // field value for \"Name\"" and nothing is appended.
  Error Add(const std::string& line);
  // The list to hand to CURLOPT_HTTPHEADER (null when empty). Valid until this object goes.
  curl_slist* get() const { return list_; }

 private:
  curl_slist* list_ = nullptr;
};

// The status text and body of an answer, as the transfer delivers them. Used by the thread that
// runs the transfer. When a new answer head begins (after "100 Continue", a proxy's answer or a
// followed redirect) the body starts again: it belongs to the answer whose head came last.
struct HttpAnswerCapture {
  // Body bytes kept; the rest is read and dropped.
  uint64_t KeepBytes = 0;
  // Body bytes past which the transfer ends (TooLarge is set); the default never ends it.
  uint64_t FailPastBytes = std::numeric_limits<uint64_t>::max();

  std::string StatusText;  // of the last answer head, without "HTTP/x": "200 OK", "404"
  std::string RetryAfter;  // the last answer head's Retry-After value, trimmed ("" when none)
  std::string Body;
  uint64_t Received = 0;  // body bytes of the last answer, kept or not
  bool TooLarge = false;

  void Clear();
};

// One libcurl easy handle with a client's common settings (see HttpClientOptions). One thread at a
// time, except Cancel (thread-safe).
class CurlEasy {
 public:
  CurlEasy() = default;
  ~CurlEasy();
  CurlEasy(const CurlEasy&) = delete;
  CurlEasy& operator=(const CurlEasy&) = delete;

  // Creates the handle (after the global initialisation) and applies `o`.
  Error Init(const HttpClientOptions& o);
  CURL* get() const { return h_; }
  const HttpClientOptions& Options() const { return o_; }

  // Replaces the client's limits for the next requests.
  void SetTimeouts(std::chrono::milliseconds total, std::chrono::milliseconds connect);
  // Sends the next requests through `proxy` ("" connects directly), except to the hosts of
  // `noProxy` (libcurl's NO_PROXY form). Both strings are copied.
  void SetProxy(const std::string& proxy, const std::string& noProxy);
  // The next request is a POST of the `len` bytes at `body` (not copied: they must stay until the
  // transfer ends), or, with a null `body`, a GET.
  void SetRequestBody(const char* body, size_t len);
  // Writes the answer's status text and body into `c` (null: the handle's own callbacks, if any,
  // are left as they are). `c` must outlive the transfers.
  void Capture(HttpAnswerCapture* c);

  // Prepares the next transfer: clears the error text, the capture and a past Cancel; the
  // transfer ends with CURLE_ABORTED_BY_CALLBACK once `stop` is requested or Cancel is called.
  void Arm(std::stop_token stop = {});
  // Thread-safe. Ends the armed transfer at libcurl's next progress call (at least once a second).
  void Cancel() { cancel_.store(true, std::memory_order_relaxed); }
  bool Cancelled() const;
  // Runs the armed transfer on this thread (curl_easy_perform).
  CURLcode Perform();
  // libcurl's text for the last transfer's failure `rc`: the error buffer's when it has one.
  std::string ErrorText(CURLcode rc) const;
  // The last answer's status code (0 when none came).
  long Status() const;

 private:
  void apply();
  static int onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t);

  CURL* h_ = nullptr;
  HttpClientOptions o_;
  HttpAnswerCapture* capture_ = nullptr;
  std::stop_token stop_;
  std::atomic<bool> cancel_{false};
  char errbuf_[CURL_ERROR_SIZE] = {};
};

// The answer body a one-shot exchange keeps at most; a longer one fails it.
inline constexpr uint64_t kHttpFetchMaxBodyBytes = 256ULL << 20;

// The outcome of a one-shot exchange: libcurl's result, and the final status and body when it
// succeeded.
struct HttpReply {
  CURLcode Code = CURLE_OK;
  long Status = 0;
  std::string Body;
  bool ok() const { return Code == CURLE_OK; }
};

// Any thread. One exchange on a fresh handle, for tools and tests: connects directly, follows no
// redirect, sends `headers` (each line passes the header guard, or the exchange fails with
// CURLE_BAD_FUNCTION_ARGUMENT before anything is sent), POSTs `*postBody` when given and GETs
// otherwise, within `timeout`, keeping up to `maxBody` bytes of the answer body.
HttpReply HttpFetch(const std::string& url, const std::string* postBody,
                    const std::vector<std::string>& headers, std::chrono::milliseconds timeout,
                    uint64_t maxBody = kHttpFetchMaxBodyBytes);

}  // namespace emu
