#include "emu/plugins/vexa_proxy/http_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>

#include <algorithm>
#include <any>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <string_view>
#include <utility>

#include <fmt/format.h>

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
constexpr char kTemplateName[] = "httpTargetUrl";

std::once_flag g_curlInit;

bool IEq(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
           return std::tolower(static_cast<unsigned char>(x)) ==
                  std::tolower(static_cast<unsigned char>(y));
         });
}

std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// The hop-by-hop headers of one message: the fixed set, and the names its Connection headers
// list.
class HopHeaders {
 public:
  explicit HopHeaders(const std::vector<emu::HttpHeader>& headers) {
    for (const auto& h : headers) {
      if (!IEq(h.name, "Connection")) continue;
      std::string_view v = h.value;
      while (!v.empty()) {
        size_t comma = v.find(',');
        std::string_view tok = TrimWs(v.substr(0, comma));
        if (!tok.empty()) named_.emplace_back(tok);
        if (comma == std::string_view::npos) break;
        v.remove_prefix(comma + 1);
      }
    }
  }
  bool Is(std::string_view name) const {
    static constexpr std::string_view kFixed[] = {
        "Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "Te", "Trailer", "Transfer-Encoding", "Upgrade"};
    for (auto f : kFixed) {
      if (IEq(name, f)) return true;
    }
    for (const auto& n : named_) {
      if (IEq(name, n)) return true;
    }
    return false;
  }

 private:
  std::vector<std::string> named_;
};

// A header line for libcurl; "Name;" sends a header with an empty value.
std::string CurlHeader(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

bool SafeHeaderText(std::string_view s) { return s.find_first_of("\r\n") == std::string_view::npos; }

// One forwarded exchange: what the libcurl callbacks share.
struct Exchange {
  HttpProxyS* proxy = nullptr;
  emu::HttpRequest* req = nullptr;
  emu::HttpResponseWriter* w = nullptr;
  const ClientInfo* ci = nullptr;
  HttpProxyStats* stats = nullptr;
  bool isHead = false;
  // The answer head being read.
  int status = 0;
  std::vector<emu::HttpHeader> headers;
  bool headDone = false;
  bool deviceGone = false;  // writing to the device failed
  bool bodyFailed = false;  // reading the device's body failed
};

void RelayHead(Exchange& x) {
  x.headDone = true;
  // The answer is relayed unchanged; only its status class is counted.
  x.stats->CountStatus(x.status);
  if (x.ci != nullptr && x.ci->Stats != nullptr) x.ci->Stats->CountStatus(x.status);

  HopHeaders hop(x.headers);
  emu::HttpResponseHead head;
  head.status = x.status;
  bool chunked = false;
  std::optional<uint64_t> length;
  for (auto& h : x.headers) {
    if (IEq(h.name, "Transfer-Encoding")) chunked = true;
    if (IEq(h.name, "Content-Length")) {
      try {
        length = std::stoull(h.value);
      } catch (const std::exception&) {
        length.reset();
      }
      continue;
    }
    if (hop.Is(h.name)) continue;
    head.headers.push_back(std::move(h));
  }
  // A known length is kept, so that the device can tell a cut answer from a whole one.
  if (length && !chunked && !x.isHead) head.content_length = length;
  if (x.w->WriteHead(head)) x.deviceGone = true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (x.headDone) return len;  // trailers
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    x.headers.clear();
    x.status = 0;
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int s = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        s = s * 10 + (c - '0');
      }
      x.status = s;
    }
    return len;
  }
  std::string_view t = TrimWs(line);
  if (t.empty()) {
    if (x.status >= 100 && x.status < 200) return len;  // an interim answer: the real one follows
    RelayHead(x);
    return x.deviceGone ? 0 : len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x.headers.empty()) {
    x.headers.back().value += " ";
    x.headers.back().value += t;
    return len;
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  x.headers.push_back({std::string(TrimWs(t.substr(0, colon))), std::string(TrimWs(t.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (!x.headDone) RelayHead(x);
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

int OnProgress(void* ud, curl_off_t, curl_off_t, curl_off_t, curl_off_t) {
  auto& x = *static_cast<Exchange*>(ud);
  return x.req->StopToken().stop_requested() ? 1 : 0;
}

}  // namespace

std::optional<std::pair<std::array<uint8_t, 16>, std::string>> ParseClientIp(
    const std::string& text) {
  std::array<uint8_t, 16> a{};
  char buf[INET6_ADDRSTRLEN] = {};
  in_addr v4{};
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    a[10] = 0xff;
    a[11] = 0xff;
    std::memcpy(&a[12], &v4, 4);
    inet_ntop(AF_INET, &v4, buf, sizeof buf);
    return std::make_pair(a, std::string(buf));
  }
  if (inet_pton(AF_INET6, text.c_str(), a.data()) != 1) return std::nullopt;
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};
  if (std::memcmp(a.data(), kMapped, 12) == 0) {
    inet_ntop(AF_INET, &a[12], buf, sizeof buf);
  } else {
    inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  }
  return std::make_pair(a, std::string(buf));
}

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
  for (void* c : idleCurl_) curl_easy_cleanup(static_cast<CURL*>(c));
}

emu::Error HttpProxyS::Init(const HttpProxyConfig& cfg) {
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
  emu::Error err;
  if (config_.Port < 0 || config_.Port > 65535) {
    err = emu::Error(fmt::format("listen tcp: address {}: invalid port", listenAddr_));
  } else {
    std::string host = config_.Address;
    if (host.size() >= 2 && host.front() == '[' && host.back() == ']') host = host.substr(1, host.size() - 2);
    err = srv->Start(host, static_cast<uint16_t>(config_.Port));
  }
  if (err) {
    std::printf("Server error: %s\n", err.What().c_str());
    std::fflush(stdout);
    return;
  }
  std::printf("Http proxy server listening on %s\n", listenAddr_.c_str());
  std::fflush(stdout);
  server_ = std::move(srv);
}

void HttpProxyS::Shutdown() {
  std::lock_guard lk(serverMu_);
  if (!started_.load()) return;
  if (server_ && !server_->Stop(kShutdownLimit)) {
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

HttpProxyStatsJson HttpProxyS::GetStats() { return stats_.ToJson(); }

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
  auto ip = ParseClientIp(remoteIp);
  if (!ip) return ci;  // not an address: refused without asking the filter
  ci.ClientIP = ip->first;
  ci.ClientIPText = ip->second;
  FilterDecision d = TrafficFilter->ProcessIp(ci.ClientIP, TrafficTypeHttp);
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

emu::Result<std::string> HttpProxyS::GetTargetUrl(const ClientInfo& ci) const {
  const HttpProxyConfig& c = config_;
  auto lookup = [&](std::string_view p) -> std::optional<std::string> {
    if (p == "DeviceId") return DeviceId;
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

void HttpProxyS::HandleRequest(emu::HttpRequest& req, emu::HttpResponseWriter& w) {
  std::optional<ClientInfo> ci = RunClientInfoTask(req);
  stats_.PostsReceived.fetch_add(1, kRelaxed);
  if (!ci || !ci->Allow) {
    stats_.PostsBlocked.fetch_add(1, kRelaxed);
    emu::HttpResponseHead h;
    h.status = 401;
    h.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    h.content_length = 13;
    if (!w.WriteHead(h)) (void)w.Write("Unauthorized\n");
    return;
  }
  ci->Stats->Counters.PostsReceived.fetch_add(1, kRelaxed);
  ci->Stats->LastPostTime.store(currentUnixTime.load(kRelaxed), kRelaxed);

  auto url = GetTargetUrl(*ci);
  if (!url) {
    stats_.UrlForamtError.fetch_add(1, kRelaxed);
    ci->Stats->Counters.UrlForamtError.fetch_add(1, kRelaxed);
    EMU_LOG_DEBUG(*log_, "http proxy target url", {"error", url.error().What()});
    emu::HttpResponseHead h;
    h.status = 500;
    h.headers = {{"Content-Type", "text/plain; charset=utf-8"}, {"X-Content-Type-Options", "nosniff"}};
    h.content_length = 22;
    if (!w.WriteHead(h)) (void)w.Write("Internal Server Error\n");
    return;
  }
  Forward(req, w, *ci, *url);
}

void HttpProxyS::ErrorHandler(emu::HttpResponseWriter& w, const ClientInfo* ci,
                              const std::string& err) {
  // Counted before the answer leaves, so that a device that saw the 503 sees it counted too.
  stats_.ServiceUnavailableError.fetch_add(1, kRelaxed);
  if (ci != nullptr && ci->Stats != nullptr) {
    ci->Stats->Counters.ServiceUnavailableError.fetch_add(1, kRelaxed);
  } else {
    EMU_LOG_ERROR(*log_, "Unable to get client info during http proxy response error");
  }
  emu::HttpResponseHead h;
  h.status = 503;
  h.content_length = 0;
  (void)w.WriteHead(h);
  EMU_LOG_DEBUG(*log_, "http proxy forwarding failed", {"error", err});
}

void* HttpProxyS::TakeCurl() {
  {
    std::lock_guard lk(curlMu_);
    if (!idleCurl_.empty()) {
      void* c = idleCurl_.back();
      idleCurl_.pop_back();
      curl_easy_reset(static_cast<CURL*>(c));  // keeps its live connections
      return c;
    }
  }
  return curl_easy_init();
}

void HttpProxyS::ReturnCurl(void* c) {
  if (c == nullptr) return;
  {
    std::lock_guard lk(curlMu_);
    if (idleCurl_.size() < kMaxIdleHandles) {
      idleCurl_.push_back(c);
      return;
    }
  }
  curl_easy_cleanup(static_cast<CURL*>(c));
}

void HttpProxyS::Forward(emu::HttpRequest& req, emu::HttpResponseWriter& w, const ClientInfo& ci,
                         const std::string& targetUrl) {
  CURL* c = static_cast<CURL*>(TakeCurl());
  if (c == nullptr) {
    ErrorHandler(w, &ci, "cannot create the HTTP client");
    return;
  }
  Exchange x;
  x.proxy = this;
  x.req = &req;
  x.w = &w;
  x.ci = &ci;
  x.stats = &stats_;
  x.isHead = IEq(req.method, "HEAD");

  // The headers sent upstream.
  const std::string token = ci.TenantInfo.JwtToken;
  HopHeaders hop(req.headers);
  std::string forwardedFor;
  bool hasAccept = false;
  curl_slist* hl = nullptr;
  for (const auto& h : req.headers) {
    if (hop.Is(h.name) || IEq(h.name, "Content-Length") || IEq(h.name, "Expect") ||
        IEq(h.name, "x-exporter-metadata"))
      continue;
    if (!SafeHeaderText(h.name) || !SafeHeaderText(h.value) || h.name.empty()) continue;
    if (IEq(h.name, "Authorization") && !token.empty()) continue;
    if (IEq(h.name, "X-Forwarded-For")) {
      if (!forwardedFor.empty()) forwardedFor += ", ";
      forwardedFor += h.value;
      continue;
    }
    if (IEq(h.name, "Accept")) hasAccept = true;
    hl = curl_slist_append(hl, CurlHeader(h.name, h.value).c_str());
  }
  const std::string meta =
      ExporterMetadata{ci.ClientName, ci.ClientIPText, ci.OpaqueInfo}.ToString();
  hl = curl_slist_append(hl, CurlHeader("X-Exporter-Metadata", meta).c_str());
  if (!token.empty()) hl = curl_slist_append(hl, CurlHeader("Authorization", "Bearer " + token).c_str());
  forwardedFor = forwardedFor.empty() ? ci.ClientIPText : forwardedFor + ", " + ci.ClientIPText;
  hl = curl_slist_append(hl, CurlHeader("X-Forwarded-For", forwardedFor).c_str());
  if (!hasAccept) hl = curl_slist_append(hl, "Accept:");  // libcurl's own "*/*" is not sent
  hl = curl_slist_append(hl, "Expect:");

  // The body: streamed as it arrives, with its length when the device gave one.
  const bool hasBody = (req.content_length && *req.content_length > 0) || req.chunked;
  const bool emptyBody = !hasBody && req.content_length &&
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
                       req.content_length ? static_cast<curl_off_t>(*req.content_length)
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
  curl_easy_setopt(c, CURLOPT_NOPROGRESS, 0L);
  curl_easy_setopt(c, CURLOPT_XFERINFOFUNCTION, OnProgress);
  curl_easy_setopt(c, CURLOPT_XFERINFODATA, &x);
  curl_easy_setopt(c, CURLOPT_ERRORBUFFER, errbuf);

  const CURLcode rc = curl_easy_perform(c);
  if (rc == CURLE_OK && !x.headDone) RelayHead(x);  // an answer without body bytes nor blank line
  if (rc != CURLE_OK && !x.headDone) {
    ErrorHandler(w, &ci, errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc));
  } else if (rc != CURLE_OK && !x.deviceGone) {
    // The collector's answer broke off after its head was relayed: the device must not take what
    // it got for the whole answer (a chunked answer would otherwise be ended properly).
    w.Abort();
    EMU_LOG_WARN(*log_, "http proxy answer cut", {"error", std::string(curl_easy_strerror(rc))});
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  curl_slist_free_all(hl);
  ReturnCurl(c);
}

}  // namespace vexa
