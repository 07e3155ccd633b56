/*
 * Decides whether a device's request may pass and which URL it goes to, and starts and stops the
 * listener that takes such requests. GetClientInfo makes a decision in full and publishes a
 * repeatable allowed one in an immutable table, from which RepeatDecision answers while the filter
 * generation and the clock second still match. UpdateControlPlaneConfig drops that table along
 * with the old tenants and passes a wanted start or stop to the lifecycle thread through wanted_.
 * Start and Shutdown exclude each other through serverMu_, and Start relies on what Init stored.
 */
#include "emu/plugins/vexa_proxy/http_proxy.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstdio>
#include <string_view>
#include <utility>

#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/url_template.h"

namespace vexa {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr auto kShutdownLimit = std::chrono::seconds(5);
// Longest upstream limit taken from the configuration (about 31 years; keeps milliseconds in a
// long).
constexpr uint64_t kMaxUpstreamTimeoutSec = 1'000'000'000;
constexpr char kTemplateName[] = "httpTargetUrl";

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

// The lifecycle thread is joined first: it may still carry out a pending start before it ends, and
// the Shutdown after the join then stops that listener too.
HttpProxyS::~HttpProxyS() {
  if (lifecycle_.joinable()) {
    lifecycle_.request_stop();
    lifecycle_.join();
  }
  Shutdown();
}

emu::Error HttpProxyS::Init(const HttpProxyConfig& cfg) {
  const uint64_t timeoutSec = cfg.UpstreamTimeoutSec.value_or(kHttpProxyUpstreamTimeoutSec);
  // Zero is refused before any member changes, so a failed Init leaves the earlier settings in
  // place.
  if (timeoutSec == 0) return emu::Error("http_proxy.upstream_timeout_sec must be at least 1");
  // The clamp comes before the conversion to milliseconds: 5,000,000,000 s is cut to 1,000,000,000
  // s, which is 10^12 ms.
  upstreamTimeout_ = std::chrono::seconds(std::min<uint64_t>(timeoutSec, kMaxUpstreamTimeoutSec));
  stats_.SetDeviceLimits(cfg.MaxDevices.value_or(kHttpProxyDefaultMaxDevices),
                         static_cast<int64_t>(cfg.DeviceIdleTimeoutSec.value_or(
                             static_cast<uint64_t>(kHttpProxyDefaultDeviceIdleSec))));
  config_ = cfg;
  listenAddr_ = fmt::format("{}:{}", cfg.Address, cfg.Port);
  env_ = emu::ProxyEnv::FromEnvironment();
  return {};
}

void HttpProxyS::Start() {
  emu::MutexLock lk(serverMu_);
  if (started_.load()) return;
  // Set before the bind and kept when it fails. An update that enables the proxy then sees it as
  // started and does not bind again; a Shutdown has to clear the mark first.
  started_.store(true);
  auto srv = std::make_unique<DeviceProxyLoop>(this);
  emu::Error err;
  // Checked while the port is still a wide integer, since the cast below would wrap: 65537 would
  // turn into port 1.
  if (config_.Port < 0 || config_.Port > 65535) {
    err = emu::Error(fmt::format("listen tcp: address {}: invalid port", listenAddr_));
  } else {
    std::string host = config_.Address;
    // An IPv6 address is configured in brackets so that "[::1]:8080" reads clearly as listenAddr_;
    // the listener itself gets "::1".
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
  // Stored only after a successful bind, so ListenPort answers 0 after a failure.
  loop_ = std::move(srv);
}

void HttpProxyS::Shutdown() {
  Shutdown(std::chrono::duration_cast<std::chrono::milliseconds>(kShutdownLimit));
}

// serverMu_ is held while requests drain, so a concurrent Start or ListenPort waits up to about
// `limit`. After a failed bind there is no loop, and only the started mark is cleared.
void HttpProxyS::Shutdown(std::chrono::milliseconds limit) {
  emu::MutexLock lk(serverMu_);
  if (!started_.load()) return;
  if (loop_ && !loop_->Stop(limit)) {
    std::printf("Error shutting down server: %s\n", "context deadline exceeded");
    std::fflush(stdout);
  }
  // The loop is destroyed even when Stop ran out of time, and the mark is cleared last, so the
  // next Start begins with a new loop.
  loop_.reset();
  started_.store(false);
}

uint16_t HttpProxyS::ListenPort() const {
  emu::MutexLock lk(serverMu_);
  return loop_ ? loop_->Port() : 0;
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
    // One slot, not a queue: a newer wish overwrites one the lifecycle thread has not taken yet,
    // so only the latest is applied.
    wanted_ = cfg.Enabled;
  }
  lifeCv_.notify_one();
  // The thread is created at the first needed change. wanted_ is already set by then, so its first
  // wait returns at once and the notification above need not reach it.
  if (!lifecycle_.joinable()) {
    lifecycle_ = std::jthread([this](std::stop_token st) { LifecycleLoop(st); });
  }
}

void HttpProxyS::LifecycleLoop(std::stop_token st) {
  for (;;) {
    bool want = false;
    {
      std::unique_lock lk(lifeMu_);
      // The wait returns false only when a stop is requested and the slot is empty; a wish still
      // pending at that moment is applied before the loop ends.
      if (!lifeCv_.wait(lk, st, [&] { return wanted_.has_value(); })) return;
      want = *wanted_;
      wanted_.reset();
    }
    // Runs without lifeMu_, so the main loop can post its next wish while a Shutdown is still
    // waiting for requests.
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
  // Only allowed decisions get statistics and a token, and only they are published; a refused
  // address goes through the filter again on every request.
  if (ci.Allow) {
    ci.Stats = stats_.GetOrAddDevice(ci.ClientName, ci.Tenant, now);
    // The token is copied into the decision, and so into the published table, which is why a
    // change of tenants must drop the table.
    ci.TenantInfo.JwtToken = GetTenantInfo(ci.Tenant);
    // The key is the peer text as received, not the normalised ClientIPText, because
    // RepeatDecision looks up by that same text.
    if (repeatable) PublishDecision(remoteIp, ci, TrafficFilter->Generation(), now);
  }
  return ci;
}

std::shared_ptr<const HttpProxyS::DecisionTable> HttpProxyS::Decisions() const {
  // The copied pointer keeps the table alive for its reader, even if the main loop replaces it
  // right after the lock is released.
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

// Adds by copying, since readers may hold the current table without a lock: with three addresses
// known, a fourth yields a new table of four, which then replaces the old one.
void HttpProxyS::PublishDecision(const std::string& remoteIp, const ClientInfo& ci,
                                 uint64_t generation, int64_t now) {
  std::shared_ptr<const DecisionTable> cur = Decisions();
  // A table from another filter generation counts as absent: its entries are not carried over and
  // the new table starts with this address alone.
  const bool current = cur && cur->generation == generation;
  if (current) {
    // Same filter and tenants: the same decision, made again in this second.
    auto it = cur->byAddr.find(remoteIp);
    if (it != cur->byAddr.end()) {
      it->second->decidedAt.store(now, kRelaxed);
      return;
    }
    // A full table takes no new address, though those already in it are still refreshed above.
    if (cur->byAddr.size() >= kHttpProxyMaxRepeatAddrs) return;
  }
  auto next = std::make_shared<DecisionTable>();
  next->generation = generation;
  // Copies pointers, not decisions: both tables share the entries, so a refreshed decidedAt is
  // also seen by a reader of the older table.
  if (current) next->byAddr = cur->byAddr;
  auto e = std::make_shared<RepeatableDecision>();
  e->info = ci;
  // Relaxed order is enough here, as the entry becomes visible to readers only through
  // decisionsMu_ in SetDecisions.
  e->decidedAt.store(now, kRelaxed);
  next->byAddr.emplace(remoteIp, std::move(e));
  SetDecisions(std::move(next));
}

// Null means "ask the main loop", not "refused". A decision made in second 100 is repeated while
// the clock shows 100; at 101 this returns null until the main loop has decided again and stored
// 101.
std::shared_ptr<const ClientInfo> HttpProxyS::RepeatDecision(const std::string& remoteIp) {
  std::shared_ptr<const DecisionTable> t = Decisions();
  if (!t || t->generation != TrafficFilter->Generation()) return nullptr;
  auto it = t->byAddr.find(remoteIp);
  if (it == t->byAddr.end()) return nullptr;
  // Within the second of the main loop's last decision the filter's record already holds this
  // second as the address's last-seen time; a new second is stored by the main loop.
  if (it->second->decidedAt.load(kRelaxed) != currentUnixTime.load(kRelaxed)) return nullptr;
  // Counted only once every check has passed; a request that falls back to the main loop is
  // counted by the filter there instead.
  TrafficFilter->CountRepeatedAllowed();
  repeated_.fetch_add(1, kRelaxed);
  // The result points at `info` but shares ownership of the whole entry, so it stays valid after
  // the table is replaced.
  return std::shared_ptr<const ClientInfo>(it->second, &it->second->info);
}

emu::Result<std::string> RenderTargetUrl(const HttpProxyConfig& c, const std::string& deviceId,
                                         const ClientInfo& ci) {
  // These are the names a template can use. The tenant's token is not among them, so it cannot end
  // up in a URL this way. An unlisted name gives nullopt, which is distinct from a known but empty
  // value.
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
  // The check needs the rendered text, since client values such as the tenant or the opaque
  // document become part of the URL.
  if (auto e = CheckUrl(*url); !e.ok()) return e;
  return url;
}

// Takes no lock: it reads only what the constructor and Init stored, so Init must not run while
// requests are being served.
emu::Result<std::string> HttpProxyS::GetTargetUrl(const ClientInfo& ci) const {
  return RenderTargetUrl(config_, DeviceId, ci);
}

}  // namespace vexa
