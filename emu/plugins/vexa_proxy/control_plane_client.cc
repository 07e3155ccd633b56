/*
 * Runs blocking HTTP exchanges, one after another, on a single reused libcurl handle and turns
 * transport failures into errors that name the method and the URL. Init prepares the handle and
 * renders the two URLs; Do refuses to send until the handle is set up. Because options persist in
 * the handle, Do sets the per-request ones anew and takes the header list and body out again
 * afterwards. An HTTP error status is not a failure here: it comes back in the HttpAnswer for the
 * caller to judge.
 */
#include "emu/plugins/vexa_proxy/control_plane_client.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>

#include "emu/plugins/vexa_proxy/agent_config.h"

namespace vexa {

emu::Error HttpClient::Init(const KivAgentProxyControlConfig& cp, const emu::ProxyEnv& env) {
  Network = cp.Network;
  if (Network != "tcp" && Network != "tcp4" && Network != "tcp6") {
    return emu::Error(
        fmt::format("invalid network {}. Network values must be tcp, tcp4 ot tcp6", Network));
  }
  env_ = env;
  emu::HttpClientOptions o;
  o.Timeout = RequestTimeout;
  o.ConnectTimeout = ConnectTimeout;
  o.Redirects = emu::RedirectPolicy::kNone;
  o.KeepAliveIdle = std::chrono::seconds(30);
  o.KeepAliveInterval = std::chrono::seconds(30);
  o.MaxConnections = 100;
  o.MaxConnectionAge = std::chrono::seconds(90);
  o.ExpectContinueWait = std::chrono::milliseconds(1000);
  o.Family = Network == "tcp4"   ? emu::IpFamily::kV4
             : Network == "tcp6" ? emu::IpFamily::kV6
                                 : emu::IpFamily::kAny;
  if (emu::Error e = easy_.Init(o); !e.ok()) return e;
  ready_ = true;

  // Both URLs are rendered before either is stored, so a template error leaves the two members as
  // they were.
  auto cfgUrl = GetConfigUrl(cp);
  if (!cfgUrl.ok()) return cfgUrl.error();
  auto statsUrl = GetStatsUrl(cp);
  if (!statsUrl.ok()) return statsUrl.error();
  GetConfigURL = std::move(*cfgUrl);
  PostStatsURL = std::move(*statsUrl);
  return {};
}

emu::Result<HttpAnswer> HttpClient::Do(const char* method, const std::string& url,
                                       const std::vector<std::string>& headers,
                                       const std::string* body, bool keepBody,
                                       std::stop_token stop) {
  const std::string label = std::strcmp(method, "GET") == 0 ? "Get" : "Post";
  if (!ready_) return emu::Error(fmt::format("{} \"{}\": client not initialised", label, url));
  emu::CurlHeaders hl;
  for (const std::string& h : headers) {
    if (emu::Error e = hl.Add(h); !e.ok()) {
      return emu::Error(fmt::format("{} \"{}\": {}", label, url, e.What()));
    }
  }
  CURL* c = easy_.get();
  // With keepBody false nothing of the body is stored, yet the size limit below still applies to
  // it.
  answer_.KeepBytes = keepBody ? MaxAnswerBytes : 0;
  answer_.FailPastBytes = MaxAnswerBytes;
  easy_.Capture(&answer_);
  // Read from the public members on each call, so a limit changed after Init holds from the next
  // request on.
  easy_.SetTimeouts(RequestTimeout, ConnectTimeout);
  easy_.SetProxy(env_.ProxyFor(url), env_.NoProxy);
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  // A null body and an empty one differ: null hands over a null pointer, an empty string a valid
  // pointer with size 0.
  easy_.SetRequestBody(body != nullptr ? body->data() : nullptr,
                       body != nullptr ? body->size() : 0);
  // libcurl keeps the pointer without copying the list, so hl must live until the transfer is
  // over.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl.get());

  easy_.Arm(std::move(stop));
  const CURLcode rc = easy_.Perform();
  const long status = easy_.Status();
  // Nothing of this request may outlive it in the handle.
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, nullptr);

  // Tested before the general error, so that an oversized answer is reported with the limit
  // instead of libcurl's own reason.
  if (answer_.TooLarge || rc == CURLE_FILESIZE_EXCEEDED) {
    answer_.Body = std::string();  // up to MaxAnswerBytes: not kept until the next poll
    return emu::Error(
        fmt::format("{} \"{}\": answer larger than {} bytes", label, url, MaxAnswerBytes));
  }
  if (rc != CURLE_OK) {
    answer_.Body = std::string();
    return emu::Error(fmt::format("{} \"{}\": {}", label, url, easy_.ErrorText(rc)));
  }
  HttpAnswer ans;
  ans.Status = status;
  ans.StatusText = std::move(answer_.StatusText);
  ans.Body = std::move(answer_.Body);
  answer_.Clear();
  // A bare "404" becomes "404 Not Found"; a status without a known phrase stays the number alone.
  if (ans.StatusText.find(' ') == std::string::npos) {  // HTTP/2 heads carry no reason
    const char* r = emu::HttpReasonPhrase(status);
    ans.StatusText = *r != '\0' ? fmt::format("{} {}", status, r) : std::to_string(status);
  }
  return ans;
}

}  // namespace vexa
