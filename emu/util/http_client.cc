/*
 * Runs blocking HTTP transfers over libcurl easy handles and collects each answer in memory. A
 * handle must be initialised before any other call on it, and armed before each transfer, because
 * arming clears the error text, the captured answer and the cancel flag left by the previous one.
 * During the transfer libcurl calls back for header lines, body chunks and progress; the first two
 * fill the attached capture and can end the transfer, and the third polls for cancellation.
 * HttpFetch at the end shows the whole sequence for a single request.
 */
#include "emu/util/http_client.h"

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <mutex>
#include <utility>

#include "emu/util/ip_address.h"

namespace emu {
namespace {

// A variable that is set but empty counts as unset, so the lower-case name is still tried. The
// result is an empty string when neither has a value.
std::string GetEnvAny(const char* upper, const char* lower) {
  const char* v = std::getenv(upper);
  if (v != nullptr && *v != '\0') return v;
  v = std::getenv(lower);
  return v != nullptr ? v : "";
}

// Expects an IPv6 address without brackets, the form SplitUrl produces.
bool IsLoopbackHost(const std::string& host) {
  if (EqualFold(host, "localhost")) return true;
  const auto ip = IpAddress::Parse(host);
  return ip && ip->IsLoopback();
}

// Scheme (lower case) and host (without brackets or port) of an absolute URL.
void SplitUrl(std::string_view url, std::string* scheme, std::string* host) {
  // Without "://" both outputs stay as the caller passed them.
  const size_t sep = url.find("://");
  if (sep == std::string_view::npos) return;
  *scheme = std::string(url.substr(0, sep));
  // The cast to unsigned char matters because tolower is undefined for negative char values.
  for (char& c : *scheme) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  std::string_view auth = url.substr(sep + 3);
  auth = auth.substr(0, auth.find_first_of("/?#"));
  if (const size_t at = auth.rfind('@'); at != std::string_view::npos) auth = auth.substr(at + 1);
  if (!auth.empty() && auth.front() == '[') {
    const size_t close = auth.find(']');
    *host = std::string(auth.substr(1, close == std::string_view::npos ? auth.npos : close - 1));
  } else {
    *host = std::string(auth.substr(0, auth.rfind(':')));
  }
}

// libcurl passes one header line per call, not terminated by a null character, so all work goes
// through the string_view and its length.
size_t OnCaptureHeader(char* data, size_t size, size_t n, void* ud) {
  auto* c = static_cast<HttpAnswerCapture*>(ud);
  const size_t len = size * n;
  std::string_view line(data, len);
  // One transfer can bring several answers, such as a 100 Continue or a redirect before the final
  // one. Each status line drops what the previous answer left, so the capture ends up describing
  // the last. "HTTP/1.1 404 Not Found" is stored as "404 Not Found".
  if (line.starts_with("HTTP/")) {
    const size_t sp = line.find(' ');
    std::string_view rest = sp == std::string_view::npos ? std::string_view() : line.substr(sp + 1);
    while (!rest.empty() && (rest.back() == '\r' || rest.back() == '\n' || rest.back() == ' '))
      rest.remove_suffix(1);
    c->StatusText.assign(rest);
    c->RetryAfter.clear();
    c->Body.clear();
    c->Received = 0;
  } else if (constexpr std::string_view kRetryAfter = "retry-after:";
             line.size() > kRetryAfter.size() &&
             EqualFold(line.substr(0, kRetryAfter.size()), kRetryAfter)) {
    // Header names compare without regard to case. Blanks around the value are trimmed and at most
    // 64 characters are kept.
    std::string_view v = line.substr(kRetryAfter.size());
    while (!v.empty() && (v.front() == ' ' || v.front() == '\t')) v.remove_prefix(1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n' || v.back() == ' '))
      v.remove_suffix(1);
    c->RetryAfter.assign(v.substr(0, 64));
  }
  // Any other count than the one received would make libcurl abort the transfer.
  return len;
}

size_t OnCaptureBody(char* data, size_t size, size_t n, void* ud) {
  auto* c = static_cast<HttpAnswerCapture*>(ud);
  const size_t len = size * n;
  // Received counts bytes that are not kept too, so the failure bound works independently of how
  // much is stored.
  c->Received += len;
  if (c->Received > c->FailPastBytes) {
    c->TooLarge = true;
    return 0;  // ends the transfer
  }
  // Keeps only a prefix of the body. With KeepBytes 10 and 8 bytes stored, a chunk of 5 adds 2;
  // the remaining 3 are counted and dropped while the transfer goes on.
  if (c->Body.size() < c->KeepBytes) {
    c->Body.append(data,
                   static_cast<size_t>(std::min<uint64_t>(len, c->KeepBytes - c->Body.size())));
  }
  return len;
}

}  // namespace

void CurlGlobalInit() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it has finished, so none creates a handle
  // before libcurl is set up.
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

bool IsSafeHeaderValue(std::string_view v) {
  // A line break would end the field and start another one, and a null would cut the string where
  // it is passed as a C string. The explicit length 3 is needed because the literal itself
  // contains a null.
  return v.find_first_of(std::string_view("\r\n\0", 3)) == std::string_view::npos;
}

// Never returns null: a status outside the table gives an empty string.
const char* HttpReasonPhrase(long status) {
  switch (status) {
    case 200:
      return "OK";
    case 201:
      return "Created";
    case 202:
      return "Accepted";
    case 204:
      return "No Content";
    case 301:
      return "Moved Permanently";
    case 302:
      return "Found";
    case 304:
      return "Not Modified";
    case 400:
      return "Bad Request";
    case 401:
      return "Unauthorized";
    case 403:
      return "Forbidden";
    case 404:
      return "Not Found";
    case 405:
      return "Method Not Allowed";
    case 408:
      return "Request Timeout";
    case 429:
      return "Too Many Requests";
    case 500:
      return "Internal Server Error";
    case 502:
      return "Bad Gateway";
    case 503:
      return "Service Unavailable";
    case 504:
      return "Gateway Timeout";
    default:
      return "";
  }
}

// ---- ProxyEnv -----------------------------------------------------------------------------------

ProxyEnv ProxyEnv::FromEnvironment() {
  return {GetEnvAny("HTTP_PROXY", "http_proxy"), GetEnvAny("HTTPS_PROXY", "https_proxy"),
          GetEnvAny("NO_PROXY", "no_proxy")};
}

// The loopback test comes before the scheme, so local hosts get no proxy whatever the environment
// says. An empty result means no proxy; schemes other than http and https also end there.
std::string ProxyEnv::ProxyFor(const std::string& url) const {
  std::string scheme, host;
  SplitUrl(url, &scheme, &host);
  if (IsLoopbackHost(host)) return "";
  if (scheme == "https") return HttpsProxy;
  if (scheme == "http") return HttpProxy;
  return "";
}

// ---- CurlHeaders --------------------------------------------------------------------------------

CurlHeaders::~CurlHeaders() {
  curl_slist_free_all(list_);
}

Error CurlHeaders::Add(const std::string& line) {
  if (!IsSafeHeaderValue(line)) {
    // Only the part before the first ':' or ';' is quoted, which keeps the value out of the
    // message when the line has such a separator.
    return Error("invalid header field value for \"" + line.substr(0, line.find_first_of(":;")) +
                 "\"");
  }
  // curl_slist_append copies the line and returns null on failure without touching the list. list_
  // is therefore replaced only on success, and the destructor can still free the old entries.
  curl_slist* next = curl_slist_append(list_, line.c_str());
  if (next == nullptr) return Error("out of memory");
  list_ = next;
  return {};
}

// ---- HttpAnswerCapture --------------------------------------------------------------------------

void HttpAnswerCapture::Clear() {
  StatusText.clear();
  RetryAfter.clear();
  Body.clear();
  Received = 0;
  TooLarge = false;
}

// ---- CurlEasy -----------------------------------------------------------------------------------

CurlEasy::~CurlEasy() {
  if (h_ != nullptr) curl_easy_cleanup(h_);
}

Error CurlEasy::Init(const HttpClientOptions& o) {
  CurlGlobalInit();
  o_ = o;
  // A repeated Init keeps the existing handle, along with its open connections, and applies the
  // new options to it.
  if (h_ == nullptr) h_ = curl_easy_init();
  if (h_ == nullptr) return Error("cannot create the HTTP client");
  apply();
  return {};
}

void CurlEasy::apply() {
  // Stops libcurl from using signals for timeouts, which would be unsafe in a process with several
  // threads.
  curl_easy_setopt(h_, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h_, CURLOPT_ERRORBUFFER, errbuf_);
  curl_easy_setopt(h_, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(h_, CURLOPT_SSL_VERIFYHOST, 2L);
  // Tries HTTP/2 on https only; plain http stays at HTTP/1.1.
  curl_easy_setopt(h_, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(h_, CURLOPT_TCP_KEEPALIVE, 1L);
  if (o_.KeepAliveIdle.count() > 0)
    curl_easy_setopt(h_, CURLOPT_TCP_KEEPIDLE, static_cast<long>(o_.KeepAliveIdle.count()));
  if (o_.KeepAliveInterval.count() > 0)
    curl_easy_setopt(h_, CURLOPT_TCP_KEEPINTVL, static_cast<long>(o_.KeepAliveInterval.count()));
  if (o_.MaxConnectionAge.count() > 0)
    curl_easy_setopt(h_, CURLOPT_MAXAGE_CONN, static_cast<long>(o_.MaxConnectionAge.count()));
  if (o_.MaxConnections > 0) curl_easy_setopt(h_, CURLOPT_MAXCONNECTS, o_.MaxConnections);
  if (o_.ExpectContinueWait.count() > 0) {
    curl_easy_setopt(h_, CURLOPT_EXPECT_100_TIMEOUT_MS,
                     static_cast<long>(o_.ExpectContinueWait.count()));
  }
  const long ipr = o_.Family == IpFamily::kV4   ? CURL_IPRESOLVE_V4
                   : o_.Family == IpFamily::kV6 ? CURL_IPRESOLVE_V6
                                                : CURL_IPRESOLVE_WHATEVER;
  curl_easy_setopt(h_, CURLOPT_IPRESOLVE, ipr);
  // An empty proxy string also makes libcurl ignore the proxy variables of the environment, which
  // leaving the option unset would not do.
  if (o_.Direct) curl_easy_setopt(h_, CURLOPT_PROXY, "");
  SetTimeouts(o_.Timeout, o_.ConnectTimeout);
  if (o_.Redirects == RedirectPolicy::kFollowRepeatingPost) {
    // libcurl would otherwise turn a POST answered 301, 302 or 303 into a GET without body. A
    // Location cannot lead the client to another protocol than HTTP(S).
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(h_, CURLOPT_POSTREDIR, static_cast<long>(CURL_REDIR_POST_ALL));
    curl_easy_setopt(h_, CURLOPT_MAXREDIRS, o_.MaxRedirects);
    curl_easy_setopt(h_, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h_, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
  } else {
    curl_easy_setopt(h_, CURLOPT_FOLLOWLOCATION, 0L);
  }
  // The progress callback runs only while NOPROGRESS is 0; without this line cancellation would go
  // unnoticed.
  curl_easy_setopt(h_, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(h_, CURLOPT_XFERINFOFUNCTION, &CurlEasy::onProgress);
  // The handle stores this object's address, as it does that of errbuf_, so the object must stay
  // in place while the handle is in use.
  curl_easy_setopt(h_, CURLOPT_XFERINFODATA, this);
  Capture(capture_);
}

void CurlEasy::SetTimeouts(std::chrono::milliseconds total, std::chrono::milliseconds connect) {
  o_.Timeout = total;
  o_.ConnectTimeout = connect;
  curl_easy_setopt(h_, CURLOPT_TIMEOUT_MS, static_cast<long>(total.count()));
  curl_easy_setopt(h_, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(connect.count()));
}

void CurlEasy::SetProxy(const std::string& proxy, const std::string& noProxy) {
  curl_easy_setopt(h_, CURLOPT_PROXY, proxy.c_str());
  curl_easy_setopt(h_, CURLOPT_NOPROXY, noProxy.c_str());
}

// A null body selects GET, while a non-null body of length 0 still sends a POST.
void CurlEasy::SetRequestBody(const char* body, size_t len) {
  if (body == nullptr) {
    curl_easy_setopt(h_, CURLOPT_HTTPGET, 1L);
    return;
  }
  curl_easy_setopt(h_, CURLOPT_POST, 1L);
  // libcurl keeps only the pointer, so the buffer must stay valid and unchanged until Perform
  // returns. The explicit size lets the body contain null bytes.
  curl_easy_setopt(h_, CURLOPT_POSTFIELDS, body);
  curl_easy_setopt(h_, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(len));
}

// The capture is not owned and must outlive every transfer that writes into it.
void CurlEasy::Capture(HttpAnswerCapture* c) {
  capture_ = c;
  if (c == nullptr) return;
  curl_easy_setopt(h_, CURLOPT_HEADERFUNCTION, &OnCaptureHeader);
  curl_easy_setopt(h_, CURLOPT_HEADERDATA, c);
  curl_easy_setopt(h_, CURLOPT_WRITEFUNCTION, &OnCaptureBody);
  curl_easy_setopt(h_, CURLOPT_WRITEDATA, c);
  // A declared length past the bound ends the transfer before its body is read.
  if (c->FailPastBytes != std::numeric_limits<uint64_t>::max()) {
    // The largest uint64_t stands for no bound and is skipped. Bodies without a declared length
    // are still bounded by OnCaptureBody as they arrive.
    curl_easy_setopt(h_, CURLOPT_MAXFILESIZE_LARGE, static_cast<curl_off_t>(c->FailPastBytes));
  }
}

void CurlEasy::Arm(std::stop_token stop) {
  errbuf_[0] = '\0';
  if (capture_ != nullptr) capture_->Clear();
  stop_ = std::move(stop);
  // A cancel flag set before Arm is forgotten, whereas a token already stopped still cancels the
  // coming transfer.
  cancel_.store(false, std::memory_order_relaxed);
}

bool CurlEasy::Cancelled() const {
  // Relaxed order is enough because the flag publishes no other data.
  return cancel_.load(std::memory_order_relaxed) || stop_.stop_requested();
}

CURLcode CurlEasy::Perform() {
  return curl_easy_perform(h_);
}

std::string CurlEasy::ErrorText(CURLcode rc) const {
  // Prefers the detailed text libcurl wrote for this transfer. Arm empties the buffer beforehand,
  // so an older message cannot show up here.
  return errbuf_[0] != '\0' ? std::string(errbuf_) : std::string(curl_easy_strerror(rc));
}

long CurlEasy::Status() const {
  // Stays 0 when no answer arrived.
  long status = 0;
  curl_easy_getinfo(h_, CURLINFO_RESPONSE_CODE, &status);
  return status;
}

int CurlEasy::onProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  // A non-zero return makes Perform end with CURLE_ABORTED_BY_CALLBACK.
  return static_cast<const CurlEasy*>(ud)->Cancelled() ? 1 : 0;
}

// ---- HttpFetch ----------------------------------------------------------------------------------

HttpReply HttpFetch(const std::string& url, const std::string* postBody,
                    const std::vector<std::string>& headers, std::chrono::milliseconds timeout,
                    uint64_t maxBody) {
  // Failures before the transfer are reported through Code as well, so callers have one field to
  // check.
  HttpReply r;
  // libcurl does not copy the header list, so it has to live until Perform has returned.
  CurlHeaders hl;
  for (const std::string& h : headers) {
    if (!hl.Add(h).ok()) {
      r.Code = CURLE_BAD_FUNCTION_ARGUMENT;
      return r;
    }
  }
  HttpClientOptions o;
  o.Timeout = timeout;
  o.Direct = true;
  CurlEasy easy;
  if (!easy.Init(o).ok()) {
    r.Code = CURLE_FAILED_INIT;
    return r;
  }
  HttpAnswerCapture answer;
  answer.KeepBytes = maxBody;
  // With both bounds equal a body is either complete or the fetch fails; it is never returned
  // truncated.
  answer.FailPastBytes = maxBody;
  easy.Capture(&answer);
  CURL* c = easy.get();
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl.get());
  if (postBody != nullptr) easy.SetRequestBody(postBody->data(), postBody->size());
  easy.Arm();
  r.Code = easy.Perform();
  // CURLE_OK says only that the transfer worked: a 404 lands here too, with its status and body.
  // After a failed transfer neither is filled in, even if part of an answer arrived.
  if (r.Code == CURLE_OK) {
    r.Status = easy.Status();
    r.Body = std::move(answer.Body);
  }
  return r;
}

}  // namespace emu
