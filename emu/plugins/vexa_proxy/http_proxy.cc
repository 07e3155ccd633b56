#include "emu/plugins/vexa_proxy/http_proxy.h"

#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include "emu/core/tasks_mgr.h"
#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/exporter_metadata.h"
#include "emu/plugins/vexa_proxy/url_template.h"
#include "emu/util/chan.h"

namespace vexa {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kShutdownLimit = std::chrono::seconds(5);
constexpr size_t kMaxIdleHandles = 100;
// Longest wait between looks at the device's socket while the upstream is busy (a hang-up that
// comes with bytes of a next request is seen only by looking).
constexpr long kDeviceCheckMs = 200;
// Longest upstream limit taken from the configuration (about 31 years; keeps milliseconds in a
// long).
constexpr uint64_t kMaxUpstreamTimeoutSec = 1'000'000'000;

DeviceRequestHead DeviceHead(const emu::HttpRequest& r) {
  return {r.method, r.version, r.headers};
}
constexpr char kTemplateName[] = "httpTargetUrl";

std::once_flag g_curlInit;

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header line for libcurl; "Name;" sends a header with an empty value.
std::string CurlHeader(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

// True when the device has hung up: its side of the connection is shut (a FIN, or a reset).
// Asked only once its body has been read, when nothing more is expected from it.
bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// One forwarded exchange: what the libcurl callbacks share.
struct Exchange {
  HttpProxyS* proxy = nullptr;
  emu::HttpRequest* req = nullptr;
  emu::HttpResponseWriter* w = nullptr;
  const ClientInfo* ci = nullptr;
  HttpProxyStats* stats = nullptr;
  bool isHead = false;
  // The answer head being read.
  UpstreamAnswerHead answer;
  bool headDone = false;
  bool deviceGone = false;  // writing to the device failed
  bool bodyFailed = false;  // reading the device's body failed
  std::string badAnswer;    // why the answer head cannot be relayed
};

// Relays the answer head; false when it cannot be relayed (nothing was written then).
bool RelayHead(Exchange& x) {
  x.headDone = true;
  auto head = PlanDeviceAnswer(x.answer, x.isHead);
  if (!head) {
    x.badAnswer = head.error().What();
    return false;
  }
  // The answer is relayed unchanged; only its status class is counted.
  x.stats->CountStatus(x.answer.status);
  if (x.ci != nullptr && x.ci->Stats != nullptr) x.ci->Stats->CountStatus(x.answer.status);
  if (x.w->WriteHead(*head)) x.deviceGone = true;
  return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (x.headDone) return len;  // trailers
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    x.answer = {};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int s = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        s = s * 10 + (c - '0');
      }
      x.answer.status = s;
    }
    return len;
  }
  std::string_view t = TrimWs(line);
  if (t.empty()) {
    const int s = x.answer.status;
    if (s >= 100 && s < 200) return len;  // an interim answer: the real one follows
    if (!RelayHead(x)) return 0;
    return x.deviceGone ? 0 : len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x.answer.headers.empty()) {
    x.answer.headers.back().value += " ";
    x.answer.headers.back().value += t;
    return len;
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  x.answer.headers.push_back(
      {std::string(TrimWs(t.substr(0, colon))), std::string(TrimWs(t.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (!x.headDone && !RelayHead(x)) return 0;
  if (x.deviceGone) return 0;
  if (x.w->Write(std::string_view(data, len))) {
    x.deviceGone = true;
    return 0;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  auto r = x.req->ReadBody(buf, size * n);
  if (!r) {
    x.bodyFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

void WriteText(emu::HttpResponseWriter& w, int status, std::string_view text) {
  emu::HttpResponseHead h;
  h.status = status;
  h.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  h.content_length = text.size();
  if (!w.WriteHead(h)) (void)w.Write(text);
}

}  // namespace

HttpProxyS::HttpProxyS(emu::CThreadCtx* tctx, std::string deviceId, HttpProxyTrafficFilter* filter,
                       SharedTenantsInfo tenants)
    : Tctx(tctx),
      DeviceId(std::move(deviceId)),
      TrafficFilter(filter),
      TenantsInfo(std::move(tenants)),
      log_(&emu::GetLogger("Proxy")) {
  std::call_once(g_curlInit, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  cdbv_.Add(stats_.GetCdb());
  cdbv_.AddVec(stats_.GetTenantsCdbv());
}

HttpProxyS::~HttpProxyS() {
  if (lifecycle_.joinable()) {
    lifecycle_.request_stop();
    lifecycle_.join();
  }
  Shutdown();
  idleUpstreams_.clear();
}

emu::Error HttpProxyS::Init(const HttpProxyConfig& cfg) {
  const uint64_t timeoutSec = cfg.UpstreamTimeoutSec.value_or(kHttpProxyUpstreamTimeoutSec);
  if (timeoutSec == 0) return emu::Error("http_proxy.upstream_timeout_sec must be at least 1");
  upstreamTimeout_ = std::chrono::seconds(std::min<uint64_t>(timeoutSec, kMaxUpstreamTimeoutSec));
  config_ = cfg;
  listenAddr_ = fmt::format("{}:{}", cfg.Address, cfg.Port);
  env_ = ProxyEnv::FromEnvironment();
  return {};
}

void HttpProxyS::Start() {
  std::lock_guard lk(serverMu_);
  if (started_.load()) return;
  started_.store(true);
  auto srv = std::make_unique<emu::HttpServer>();
  srv->SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) { HandleRequest(r, w); });
  // Heads the server refuses before this proxy sees them are bad requests of devices as well.
  srv->SetOnRefused([this](int) { stats_.BadRequests.fetch_add(1, kRelaxed); });
  emu::Error err;
  if (config_.Port < 0 || config_.Port > 65535) {
    err = emu::Error(fmt::format("listen tcp: address {}: invalid port", listenAddr_));
  } else {
    std::string host = config_.Address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']')
      host = host.substr(1, host.size() - 2);
    err = srv->Start(host, static_cast<uint16_t>(config_.Port));
  }
  // The standard-output lines stay as they were; the same facts go to the log.
  emu::Logger& lifeLog = emu::GetOrCreateLogger("HttpProxy", emu::Level::Info);
  if (err) {
    std::printf("Server error: %s\n", err.What().c_str());
    std::fflush(stdout);
    lifeLog.Error("http proxy server error", {{"address", listenAddr_}, {"error", err.What()}});
    return;
  }
  std::printf("Http proxy server listening on %s\n", listenAddr_.c_str());
  std::fflush(stdout);
  lifeLog.Info("http proxy server listening", {{"address", listenAddr_}});
  server_ = std::move(srv);
}

void HttpProxyS::Shutdown() {
  Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit));
}

void HttpProxyS::Shutdown(std::chrono::milliseconds limit) {
  std::lock_guard lk(serverMu_);
  if (!started_.load()) return;
  if (server_ && !server_->Stop(limit)) {
    std::printf("Error shutting down server: %s\n", "context deadline exceeded");
    std::fflush(stdout);
  }
  server_.reset();
  started_.store(false);
}

uint16_t HttpProxyS::ListenPort() const {
  std::lock_guard lk(serverMu_);
  return server_ ? server_->Port() : 0;
}

HttpProxyStatsJson HttpProxyS::GetStats() {
  return stats_.ToJson();
}

void HttpProxyS::UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                          const ControlPlaneHttpProxyConfig& cfg) {
  TenantsInfo = std::move(tenants);
  const bool started = started_.load();
  {
    std::lock_guard lk(lifeMu_);
    if (cfg.Enabled == started) {
      wanted_.reset();  // a contrary request not taken yet is no longer wanted
      return;
    }
    wanted_ = cfg.Enabled;
  }
  lifeCv_.notify_one();
  if (!lifecycle_.joinable()) {
    lifecycle_ = std::jthread([this](std::stop_token st) { LifecycleLoop(st); });
  }
}

void HttpProxyS::LifecycleLoop(std::stop_token st) {
  for (;;) {
    bool want = false;
    {
      std::unique_lock lk(lifeMu_);
      if (!lifeCv_.wait(lk, st, [&] { return wanted_.has_value(); })) return;
      want = *wanted_;
      wanted_.reset();
    }
    if (want) {
      Start();
    } else {
      Shutdown();
    }
  }
}

std::string HttpProxyS::GetTenantInfo(const std::string& tenant) {
  if (!TenantsInfo) return "";
  auto it = TenantsInfo->find(tenant);
  return it == TenantsInfo->end() ? "" : it->second.JwtToken;
}

ClientInfo HttpProxyS::GetClientInfo(const std::string& remoteIp) {
  ClientInfo ci;
  auto ip = emu::IpAddress::Parse(remoteIp);
  if (!ip) return ci;  // not an address: refused without asking the filter
  ci.ClientIP = *ip;
  ci.ClientIPText = ip->ToString(emu::IpTextStyle::kCLibrary);
  FilterDecision d = TrafficFilter->ProcessIp(ci.ClientIP.Bytes(), TrafficTypeHttp);
  ci.Allow = d.allowed;
  ci.ClientName = d.name;
  ci.Tenant = d.tenant;
  ci.OpaqueInfo = d.opaqueInfo;
  if (ci.Allow) {
    ci.Stats = stats_.GetOrAddDevice(ci.ClientName, ci.Tenant);
    ci.TenantInfo.JwtToken = GetTenantInfo(ci.Tenant);
  }
  return ci;
}

emu::Result<std::string> RenderTargetUrl(const HttpProxyConfig& c, const std::string& deviceId,
                                         const ClientInfo& ci) {
  auto lookup = [&](std::string_view p) -> std::optional<std::string> {
    if (p == "DeviceId") return deviceId;
    if (p == "ProxyCfg.Enabled") return std::string(c.Enabled ? "true" : "false");
    if (p == "ProxyCfg.Address") return c.Address;
    if (p == "ProxyCfg.Port") return std::to_string(c.Port);
    if (p == "ProxyCfg.TargetUrl.UrlFormat") return c.TargetUrl.UrlFormat;
    if (p == "ProxyCfg.TargetUrl.Scheme") return c.TargetUrl.Scheme;
    if (p == "ProxyCfg.TargetUrl.Host") return c.TargetUrl.Host;
    if (p == "ProxyCfg.TargetUrl.Port") return std::to_string(c.TargetUrl.Port);
    if (p == "Client.Allow") return std::string(ci.Allow ? "true" : "false");
    if (p == "Client.ClientName") return ci.ClientName;
    if (p == "Client.ClientIP") return ci.ClientIPText;
    if (p == "Client.Tenant") return ci.Tenant;
    if (p == "Client.OpaqueInfo") return ci.OpaqueInfo;
    return std::nullopt;
  };
  auto url = RenderUrlTemplate(kTemplateName, c.TargetUrl.UrlFormat, lookup);
  if (!url) return url.error();
  if (auto e = CheckUrl(*url)) return e;
  return url;
}

emu::Result<std::string> HttpProxyS::GetTargetUrl(const ClientInfo& ci) const {
  return RenderTargetUrl(config_, DeviceId, ci);
}

std::optional<ClientInfo> HttpProxyS::RunClientInfoTask(emu::HttpRequest& req) {
  // The hand-over of TasksMgr::RunTaskWithResult, made to give up when the server cuts the
  // request (Shutdown past its limit while the main loop does not take the task).
  emu::TasksMgr* tm = Tctx->GetTasksMgr();
  auto resultChan = std::make_shared<emu::Chan<std::any>>(0);
  auto handler = std::make_shared<emu::BasicTaskHandler>(
      [this, ip = req.remote_ip](std::any) -> std::any { return GetClientInfo(ip); });
  const std::stop_token st = req.StopToken();
  if (!tm->TasksChannel().Send(emu::Task{handler, std::any(), resultChan}, st)) return std::nullopt;
  std::optional<std::any> r = resultChan->Recv(st);
  resultChan->Close();
  if (!r) return std::nullopt;
  auto* ci = std::any_cast<ClientInfo>(&*r);
  if (ci == nullptr) return std::nullopt;
  return std::move(*ci);
}

void HttpProxyS::RefuseBadRequest(emu::HttpRequest& req, emu::HttpResponseWriter& w,
                                  const std::string& why) {
  stats_.BadRequests.fetch_add(1, kRelaxed);
  EMU_LOG_DEBUG(*log_, "http proxy request refused", {"error", why}, {"device", req.remote_ip});
  // The rest of the connection cannot be trusted: it is closed after the answer, unread.
  req.keep_alive = false;
  WriteText(w, 400, "Bad Request\n");
}

void HttpProxyS::HandleRequest(emu::HttpRequest& req, emu::HttpResponseWriter& w) {
  // Framing first: a request whose body's end is unknown may carry a second request in its body,
  // which must reach neither the main loop nor the collector.
  if (emu::Error e = CheckRequestHead(DeviceHead(req))) {
    stats_.PostsReceived.fetch_add(1, kRelaxed);
    RefuseBadRequest(req, w, e.What());
    return;
  }
  std::optional<ClientInfo> ci = RunClientInfoTask(req);
  stats_.PostsReceived.fetch_add(1, kRelaxed);
  if (!ci || !ci->Allow) {
    stats_.PostsBlocked.fetch_add(1, kRelaxed);
    WriteText(w, 401, "Unauthorized\n");
    return;
  }
  ci->Stats->Counters.PostsReceived.fetch_add(1, kRelaxed);
  ci->Stats->LastPostTime.store(currentUnixTime.load(kRelaxed), kRelaxed);

  auto url = GetTargetUrl(*ci);
  if (!url) {
    stats_.UrlForamtError.fetch_add(1, kRelaxed);
    ci->Stats->Counters.UrlForamtError.fetch_add(1, kRelaxed);
    EMU_LOG_DEBUG(*log_, "http proxy target url", {"error", url.error().What()});
    WriteText(w, 500, "Internal Server Error\n");
    return;
  }
  Forward(req, w, *ci, *url);
}

void HttpProxyS::ErrorHandler(emu::HttpResponseWriter& w, const ClientInfo* ci,
                              const std::string& err, int status) {
  // Counted before the answer leaves, so that a device that saw the answer sees it counted too.
  stats_.ServiceUnavailableError.fetch_add(1, kRelaxed);
  if (ci != nullptr && ci->Stats != nullptr) {
    ci->Stats->Counters.ServiceUnavailableError.fetch_add(1, kRelaxed);
  } else {
    EMU_LOG_ERROR(*log_, "Unable to get client info during http proxy response error");
  }
  emu::HttpResponseHead h;
  h.status = status;
  h.content_length = 0;
  (void)w.WriteHead(h);
  EMU_LOG_DEBUG(*log_, "http proxy forwarding failed", {"error", err});
}

// An idle upstream handle keeps its live connections in its multi handle.
struct HttpProxyS::UpstreamHandle {
  CURL* easy = nullptr;
  CURLM* multi = nullptr;
  ~UpstreamHandle() {
    if (easy != nullptr) curl_easy_cleanup(easy);
    if (multi != nullptr) curl_multi_cleanup(multi);
  }
};

std::unique_ptr<HttpProxyS::UpstreamHandle> HttpProxyS::TakeUpstream() {
  {
    std::lock_guard lk(curlMu_);
    if (!idleUpstreams_.empty()) {
      auto u = std::move(idleUpstreams_.back());
      idleUpstreams_.pop_back();
      curl_easy_reset(u->easy);
      return u;
    }
  }
  auto u = std::make_unique<UpstreamHandle>();
  u->easy = curl_easy_init();
  u->multi = curl_multi_init();
  if (u->easy == nullptr || u->multi == nullptr) return nullptr;
  return u;
}

void HttpProxyS::ReturnUpstream(std::unique_ptr<UpstreamHandle> u) {
  std::lock_guard lk(curlMu_);
  if (idleUpstreams_.size() < kMaxIdleHandles) idleUpstreams_.push_back(std::move(u));
}

void HttpProxyS::Forward(emu::HttpRequest& req, emu::HttpResponseWriter& w, const ClientInfo& ci,
                         const std::string& targetUrl) {
  ForwardIdentity who{ci.TenantInfo.JwtToken,
                      ExporterMetadata{ci.ClientName, ci.ClientIPText, ci.OpaqueInfo}.ToString(),
                      ci.ClientIPText};
  auto plan = PlanUpstreamRequest(DeviceHead(req), who);
  if (!plan) {
    RefuseBadRequest(req, w, plan.error().What());
    return;
  }
  std::unique_ptr<UpstreamHandle> u = TakeUpstream();
  if (!u) {
    ErrorHandler(w, &ci, "cannot create the HTTP client");
    return;
  }
  CURL* c = u->easy;
  Exchange x;
  x.proxy = this;
  x.req = &req;
  x.w = &w;
  x.ci = &ci;
  x.stats = &stats_;
  x.isHead = IEq(req.method, "HEAD");

  curl_slist* hl = nullptr;
  for (const auto& h : plan->headers)
    hl = curl_slist_append(hl, CurlHeader(h.name, h.value).c_str());
  if (!plan->hasAccept) hl = curl_slist_append(hl, "Accept:");  // libcurl's own "*/*" is not sent
  hl = curl_slist_append(hl, "Expect:");

  // The body: streamed as it arrives, with its length when the device gave one.
  const bool hasBody = (plan->framing == BodyFraming::kLength && plan->contentLength > 0) ||
                       plan->framing == BodyFraming::kChunked;
  const bool emptyBody =
      !hasBody && plan->framing == BodyFraming::kLength &&
      (IEq(req.method, "POST") || IEq(req.method, "PUT") || IEq(req.method, "PATCH"));
  if (x.isHead) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (hasBody || emptyBody) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &x);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                       plan->framing == BodyFraming::kLength
                           ? static_cast<curl_off_t>(plan->contentLength)
                           : static_cast<curl_off_t>(-1));
    }
  }
  const std::string proxy = env_.ProxyFor(targetUrl);
  char errbuf[CURL_ERROR_SIZE] = {};
  curl_easy_setopt(c, CURLOPT_URL, targetUrl.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_CONNECTTIMEOUT, 30L);
  // The whole exchange: connecting, sending the body, waiting for and reading the answer.
  curl_easy_setopt(c, CURLOPT_TIMEOUT_MS, static_cast<long>(upstreamTimeout_.count()));
  curl_easy_setopt(c, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPIDLE, 30L);
  curl_easy_setopt(c, CURLOPT_TCP_KEEPINTVL, 30L);
  curl_easy_setopt(c, CURLOPT_MAXAGE_CONN, 90L);
  curl_easy_setopt(c, CURLOPT_HTTP_VERSION, static_cast<long>(CURL_HTTP_VERSION_2TLS));
  curl_easy_setopt(c, CURLOPT_IPRESOLVE, static_cast<long>(CURL_IPRESOLVE_WHATEVER));
  curl_easy_setopt(c, CURLOPT_PROXY, proxy.c_str());  // "" is a direct connection
  curl_easy_setopt(c, CURLOPT_NOPROXY, env_.NoProxy.c_str());
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const Outcome out = Run(*u, req);
  const auto rc = static_cast<CURLcode>(out.rc);
  if (out.end == Outcome::kHungUp) {
    // Nobody is left to answer: the upstream transfer was dropped with its connection.
    w.Abort();
    EMU_LOG_DEBUG(*log_, "http proxy device hung up", {"device", ci.ClientIPText});
  } else if (out.end == Outcome::kStopped && !w.HeadWritten()) {
    ErrorHandler(w, &ci, "server stopping");
  } else if (rc == CURLE_OK && !x.headDone && !RelayHead(x)) {
    ErrorHandler(w, &ci, x.badAnswer);  // an answer without body bytes nor blank line
  } else if (rc != CURLE_OK && !w.HeadWritten()) {
    if (!x.badAnswer.empty()) {
      ErrorHandler(w, &ci, x.badAnswer);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      stats_.UpstreamTimeouts.fetch_add(1, kRelaxed);
      ErrorHandler(w, &ci, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc), 504);
    } else {
      ErrorHandler(w, &ci, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
    }
  } else if (rc != CURLE_OK && !x.deviceGone) {
    // The collector's answer broke off after its head was relayed: the device must not take what
    // it got for the whole answer (a chunked answer would otherwise be ended properly).
    w.Abort();
    EMU_LOG_WARN(*log_, "http proxy answer cut", {"error", std::string(curl_easy_strerror(rc))});
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, nullptr);
  curl_slist_free_all(hl);
  ReturnUpstream(std::move(u));
}

HttpProxyS::Outcome HttpProxyS::Run(UpstreamHandle& u, emu::HttpRequest& req) {
  Outcome out;
  if (curl_multi_add_handle(u.multi, u.easy) != CURLM_OK) {
    out.rc = CURLE_FAILED_INIT;
    return out;
  }
  bool watchReadable = true;  // until bytes of a next request keep the socket readable
  for (;;) {
    int running = 0;
    if (curl_multi_perform(u.multi, &running) != CURLM_OK) {
      out.rc = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(u.multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      done = true;
      out.rc = m->data.result;
    }
    if (done) break;
    if (req.StopToken().stop_requested()) {
      out.end = Outcome::kStopped;
      out.rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Once its body is read the device has nothing more to say: a readable socket is its
    // hang-up (or the start of a next request, which stays unread).
    const bool bodyRead = req.BodyDone();
    if (bodyRead && PeerGone(req.peer_fd)) {
      out.end = Outcome::kHungUp;
      out.rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_waitfd dev{req.peer_fd, CURL_WAIT_POLLIN, 0};
    const bool watch = bodyRead && watchReadable && req.peer_fd >= 0;
    if (curl_multi_poll(u.multi, watch ? &dev : nullptr, watch ? 1 : 0, kDeviceCheckMs, nullptr) !=
        CURLM_OK) {
      out.rc = CURLE_FAILED_INIT;
      break;
    }
    if (watch && (dev.revents & CURL_WAIT_POLLIN) != 0 && !PeerGone(req.peer_fd)) {
      watchReadable = false;
    }
  }
  // Removing a transfer in progress closes its connection.
  curl_multi_remove_handle(u.multi, u.easy);
  return out;
}

}  // namespace vexa
