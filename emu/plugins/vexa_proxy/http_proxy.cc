#include "emu/plugins/vexa_proxy/http_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <any>
#include <cstdio>
#include <string_view>
#include <utility>

#include "emu/core/tasks_mgr.h"
#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/url_template.h"
#include "emu/util/chan.h"

namespace vexa {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kShutdownLimit = std::chrono::seconds(5);
// Longest upstream limit taken from the configuration (about 31 years; keeps milliseconds in a
// long).
constexpr uint64_t kMaxUpstreamTimeoutSec = 1'000'000'000;
constexpr char kTemplateName[] = "httpTargetUrl";

void WriteText(emu::HttpResponseWriter& w, int status, std::string_view text) {
  emu::HttpResponseHead h;
  h.status = status;
  h.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  h.content_length = text.size();
  if (w.WriteHead(h).ok()) (void)w.Write(text);
}

}  // namespace

DeviceRequestHead DeviceHead(const emu::HttpRequest& r) {
  return {r.method, r.version, r.headers};
}

HttpProxyS::HttpProxyS(emu::CThreadCtx* tctx, std::string deviceId, HttpProxyTrafficFilter* filter,
                       SharedTenantsInfo tenants)
    : Tctx(tctx),
      DeviceId(std::move(deviceId)),
      TrafficFilter(filter),
      TenantsInfo(std::move(tenants)),
      log_(&emu::GetLogger("Proxy")) {
  cdbv_.Add(stats_.GetCdb());
  cdbv_.AddVec(stats_.GetTenantsCdbv());
}

HttpProxyS::~HttpProxyS() {
  if (lifecycle_.joinable()) {
    lifecycle_.request_stop();
    lifecycle_.join();
  }
  Shutdown();
  emu::MutexLock lk(curlMu_);
  idleUpstreams_.clear();
}

emu::Error HttpProxyS::Init(const HttpProxyConfig& cfg) {
  const uint64_t timeoutSec = cfg.UpstreamTimeoutSec.value_or(kHttpProxyUpstreamTimeoutSec);
  if (timeoutSec == 0) return emu::Error("http_proxy.upstream_timeout_sec must be at least 1");
  upstreamTimeout_ = std::chrono::seconds(std::min<uint64_t>(timeoutSec, kMaxUpstreamTimeoutSec));
  config_ = cfg;
  listenAddr_ = fmt::format("{}:{}", cfg.Address, cfg.Port);
  env_ = emu::ProxyEnv::FromEnvironment();
  return {};
}

void HttpProxyS::Start() {
  emu::MutexLock lk(serverMu_);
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
  if (!err.ok()) {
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
  emu::MutexLock lk(serverMu_);
  if (!started_.load()) return;
  if (server_ && !server_->Stop(limit)) {
    std::printf("Error shutting down server: %s\n", "context deadline exceeded");
    std::fflush(stdout);
  }
  server_.reset();
  started_.store(false);
}

uint16_t HttpProxyS::ListenPort() const {
  emu::MutexLock lk(serverMu_);
  return server_ ? server_->Port() : 0;
}

HttpProxyStatsJson HttpProxyS::GetStats() {
  return stats_.ToJson();
}

void HttpProxyS::UpdateControlPlaneConfig(SharedTenantsInfo tenants,
                                          const ControlPlaneHttpProxyConfig& cfg) {
  TenantsInfo = std::move(tenants);
  SetDecisions(nullptr);  // they carry the old tokens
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
  // Read before the filter reads it: a second that turns in between leaves the decision's time
  // behind the record's, and the next request goes to the main loop again.
  const int64_t now = currentUnixTime.load(kRelaxed);
  bool repeatable = false;
  FilterDecision d =
      TrafficFilter->ProcessIpRepeatable(ci.ClientIP.Bytes(), TrafficTypeHttp, &repeatable);
  ci.Allow = d.allowed;
  ci.ClientName = d.name;
  ci.Tenant = d.tenant;
  ci.OpaqueInfo = d.opaqueInfo;
  if (ci.Allow) {
    ci.Stats = stats_.GetOrAddDevice(ci.ClientName, ci.Tenant);
    ci.TenantInfo.JwtToken = GetTenantInfo(ci.Tenant);
    if (repeatable) PublishDecision(remoteIp, ci, TrafficFilter->Generation(), now);
  }
  return ci;
}

std::shared_ptr<const HttpProxyS::DecisionTable> HttpProxyS::Decisions() const {
  emu::MutexLock lk(decisionsMu_);
  return decisions_;
}

void HttpProxyS::SetDecisions(std::shared_ptr<const DecisionTable> t) {
  // The old table, if this was its last holder, goes after the lock is released.
  {
    emu::MutexLock lk(decisionsMu_);
    decisions_.swap(t);
  }
}

void HttpProxyS::PublishDecision(const std::string& remoteIp, const ClientInfo& ci,
                                 uint64_t generation, int64_t now) {
  std::shared_ptr<const DecisionTable> cur = Decisions();
  const bool current = cur && cur->generation == generation;
  if (current) {
    // Same filter and tenants: the same decision, made again in this second.
    auto it = cur->byAddr.find(remoteIp);
    if (it != cur->byAddr.end()) {
      it->second->decidedAt.store(now, kRelaxed);
      return;
    }
    if (cur->byAddr.size() >= kHttpProxyMaxRepeatAddrs) return;
  }
  auto next = std::make_shared<DecisionTable>();
  next->generation = generation;
  if (current) next->byAddr = cur->byAddr;
  auto e = std::make_shared<RepeatableDecision>();
  e->info = ci;
  e->decidedAt.store(now, kRelaxed);
  next->byAddr.emplace(remoteIp, std::move(e));
  SetDecisions(std::move(next));
}

std::shared_ptr<const ClientInfo> HttpProxyS::RepeatDecision(const std::string& remoteIp) {
  std::shared_ptr<const DecisionTable> t = Decisions();
  if (!t || t->generation != TrafficFilter->Generation()) return nullptr;
  auto it = t->byAddr.find(remoteIp);
  if (it == t->byAddr.end()) return nullptr;
  // Within the second of the main loop's last decision the filter's record already holds this
  // second as the address's last-seen time; a new second is stored by the main loop.
  if (it->second->decidedAt.load(kRelaxed) != currentUnixTime.load(kRelaxed)) return nullptr;
  TrafficFilter->CountRepeatedAllowed();
  repeated_.fetch_add(1, kRelaxed);
  return std::shared_ptr<const ClientInfo>(it->second, &it->second->info);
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
  if (!url.ok()) return url.error();
  if (auto e = CheckUrl(*url); !e.ok()) return e;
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
  if (emu::Error e = CheckRequestHead(DeviceHead(req)); !e.ok()) {
    stats_.PostsReceived.fetch_add(1, kRelaxed);
    RefuseBadRequest(req, w, e.What());
    return;
  }
  std::shared_ptr<const ClientInfo> ci = RepeatDecision(req.remote_ip);
  if (!ci) {
    if (std::optional<ClientInfo> fromLoop = RunClientInfoTask(req)) {
      ci = std::make_shared<const ClientInfo>(std::move(*fromLoop));
    }
  }
  stats_.PostsReceived.fetch_add(1, kRelaxed);
  if (!ci || !ci->Allow) {
    stats_.PostsBlocked.fetch_add(1, kRelaxed);
    WriteText(w, 401, "Unauthorized\n");
    return;
  }
  ci->Stats->Counters.PostsReceived.fetch_add(1, kRelaxed);
  ci->Stats->LastPostTime.store(currentUnixTime.load(kRelaxed), kRelaxed);

  auto url = GetTargetUrl(*ci);
  if (!url.ok()) {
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

}  // namespace vexa
