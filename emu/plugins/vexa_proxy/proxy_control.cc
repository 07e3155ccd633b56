/*
 * Polls a control plane on its own thread, applies its answers through tasks on the main loop and
 * posts statistics back. Init must succeed before Start, which launches run; run calls poll when
 * its wake-up counter is due. The fetch decides ConfigValid, and sendStatsUpdate returns at once
 * when that is false. The jwt, the last applied tenants and the last accepted statistics carry
 * over from poll to poll, and a failed step leaves its own piece of that state as it was.
 */
#include "emu/plugins/vexa_proxy/proxy_control.h"

#include <fmt/format.h>

#include <any>
#include <condition_variable>
#include <ctime>
#include <mutex>
#include <utility>

#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/url_template.h"
#include "emu/util/fatal.h"

namespace vexa {
namespace {

// A task result of another type than the one asked for is a programming error.
template <class T>
T TakeResult(std::any& a, const char* what) {
  // The pointer form of any_cast yields null on a type mismatch instead of throwing. The value is
  // moved out, so the any must not be read again.
  T* v = std::any_cast<T>(&a);
  if (v == nullptr) emu::Fatal(fmt::format("unexpected result type of task {}", what));
  return std::move(*v);
}

}  // namespace

ProxyControl::ProxyControl(emu::CThreadCtx* tctx, UdpProxyIF* udp, HttpProxyIF* http,
                           TrafficFilterManagerS* filterManager)
    : Tctx(tctx), UdpProxy(udp), HttpProxy(http), FilterManager(filterManager) {}

ProxyControl::~ProxyControl() {
  if (thread_.joinable()) {
    // The stop request wakes the timed wait in run and also reaches the HTTP request and the
    // decoder through their token, so the join need not sit out a slow answer.
    thread_.request_stop();
    thread_.join();
  }
}

emu::Error ProxyControl::Init(const ProxyControlConfig& cfg) {
  // With no poll schedule the control plane would be polled at every wake-up, or never.
  if (cfg.Enabled && cfg.PollPeriodSec == 0)
    return emu::Error("poll_period_sec must be at least 1 when the control plane is enabled");
  // An unset limit reads as 1 here and passes; only an explicit 0 is refused. The real defaults
  // are filled in further down.
  if (cfg.MaxAnswerBytes.value_or(1) == 0 || cfg.MaxTenants.value_or(1) == 0)
    return emu::Error("max_answer_bytes and max_tenants must be at least 1");
  Config = cfg;
  CurrentJwt.clear();
  ConfigValid = false;
  lastTenants_.reset();
  limits_.MaxTenants = cfg.MaxTenants.value_or(kControlPlaneMaxTenants);
  // The defaults go in first because the file is decoded over them: a key absent from the file
  // keeps its default value.
  agentConfig = cfg.DefaultConfig;
  if (!cfg.AgentConfigFileName.empty()) {
    if (emu::Error e = ReadAgentConfigFile(cfg.AgentConfigFileName, agentConfig); !e.ok()) return e;
  }
  // Sent in every request: a line break would end the header and fail every poll.
  if (!emu::IsSafeHeaderValue(agentConfig.AgentToken))
    return emu::Error("agent_token must not hold CR, LF or NUL");
  httpClient.MaxAnswerBytes = cfg.MaxAnswerBytes.value_or(kControlPlaneMaxAnswerBytes);
  return httpClient.Init(agentConfig.ControlPlane);
}

void ProxyControl::Start() {
  if (thread_.joinable()) return;
  // Set before the thread exists, so the clock is valid as soon as Start returns and not only
  // after the first wake-up.
  currentUnixTime.store(static_cast<int64_t>(std::time(nullptr)));
  // Lives until the process ends (or this object is destroyed, which stops it).
  thread_ = std::jthread([this](std::stop_token st) { run(st); });
}

void ProxyControl::run(std::stop_token st) {
  // With the control plane disabled the thread only keeps the clock running (Init refuses a
  // period of 0 when it is enabled).
  const uint64_t period = Config.PollPeriodSec == 0 ? 1 : Config.PollPeriodSec;
  // The mutex guards no data. It is here because a condition variable wait needs one, and the wait
  // is what a stop request can interrupt.
  std::mutex mu;
  std::condition_variable_any cv;
  for (uint64_t k = 0;; k++) {
    {
      std::unique_lock<std::mutex> lk(mu);
      // The predicate is constantly false, so a spurious wake-up goes back to waiting; the wait
      // ends by timeout or by a stop request.
      cv.wait_for(lk, st, wake_, [] { return false; });
    }
    if (st.stop_requested()) return;
    // k starts at 0, so the first wake-up polls at once; with a period of 3 the polls fall on k =
    // 0, 3, 6.
    if (Config.Enabled && k % period == 0) poll(st);
    if (st.stop_requested()) return;
    currentUnixTime.store(static_cast<int64_t>(std::time(nullptr)));
  }
}

void ProxyControl::poll(std::stop_token st) {
  // The exporters are taken before the fetch, since applying an answer may replace the filter that
  // has collected them.
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetExportersListHandler()); });
  if (!r.ok()) return;  // the main loop has ended
  const ExportersList exporters = TakeResult<ExportersList>(*r, "GetExportersListHandler");
  ConfigValid = getConfigFromControlPlaneService(st);
  sendStatsUpdate(exporters, st);
}

std::vector<std::string> ProxyControl::identityHeaders() const {
  std::vector<std::string> h;
  h.push_back(fmt::format("X_agent_id: {}", agentConfig.AgentID));
  // "Name;" is how curl sends a header with an empty value ("Name:" would remove it).
  h.push_back(agentConfig.AgentToken.empty() ? std::string("X_agent_token;")
                                             : "X_agent_token: " + agentConfig.AgentToken);
  if (!CurrentJwt.empty()) h.push_back("Authorization: Bearer " + CurrentJwt);
  return h;
}

// Returns true only after the answer has been fetched, decoded, checked and applied on the main
// loop. Failures on the way return false with the former jwt and tenants still in place. A failure
// caused by our own stop is neither counted nor logged.
bool ProxyControl::getConfigFromControlPlaneService(std::stop_token st) {
  emu::Logger& log = log_ != nullptr ? *log_ : emu::GetLogger("Proxy");
  const std::string& url = httpClient.GetConfigURL;
  if (emu::Error e = CheckUrl(url); !e.ok()) {
    log.Warn(fmt::format("Failed creating HTTP request: {}", e.What()));
    return false;
  }
  auto ans = httpClient.Do("GET", url, identityHeaders(), nullptr, true, st);
  if (!ans.ok()) {
    if (st.stop_requested()) return false;  // aborted by our own stop
    Counters.RequestFailed.fetch_add(1, std::memory_order_relaxed);
    log.Warn(fmt::format("Failed sending HTTP request: {}", ans.error().What()));
    return false;
  }
  if (ans->Status != 200) {
    Counters.RequestFailed.fetch_add(1, std::memory_order_relaxed);
    log.Warn(fmt::format("HTTP request invalid status {}", ans->StatusText));
    return false;
  }
  auto resp = DecodeControlPlaneResponse(ans->Body, limits_, st);
  ans->Body = std::string();  // the answer's memory goes before the tables are built
  if (!resp.ok() && st.stop_requested()) return false;
  if (resp.ok()) {
    // Kept, it would break every later request, and with it the control plane's chance to send
    // a correction: the answer is refused and the token in use stays.
    if (std::string why = UnsendableTokenReason(resp->JwtToken); !why.empty()) {
      // rfind with position 0 is a prefix test: a reason that begins with "it holds" gets the
      // fixed text, and other reasons, such as an overlong token, are appended.
      resp = emu::Error(why.rfind("it holds", 0) == 0 ? "jwt holds CR, LF or NUL"
                                                      : "jwt refused: " + why);
    }
  }
  if (!resp.ok()) {
    Counters.ResponseParseFailed.fetch_add(1, std::memory_order_relaxed);
    log.Error(fmt::format("Error decoding JSON response: {}", resp.error().What()));
    return false;
  }
  std::vector<std::string> reasons;
  const std::vector<std::string> refused =
      RefuseUnsafeTenantTokens(resp->TenantsInfo, lastTenants_.get(), &reasons);
  if (!refused.empty()) {
    Counters.ResponseParseFailed.fetch_add(1, std::memory_order_relaxed);
    // refused and reasons run in parallel: entry i of one belongs to entry i of the other.
    for (size_t i = 0; i < refused.size(); i++) {
      log.Warn("Tenant token refused: " + reasons[i], {{"tenant", refused[i]}});
    }
  }
  // Stored only after the configuration has been applied, so an answer that could not be applied
  // does not change the token of later requests.
  const std::string jwt = resp->JwtToken;
  if (!HandleControlPlaneResponseJSON(*resp)) return false;
  CurrentJwt = jwt;
  return true;
}

bool ProxyControl::HandleControlPlaneResponseJSON(ControlPlaneResponseJSON& response) {
  auto data = std::make_shared<UpdateConfigFromControlPlaneTaskData>();
  data->UdpProxy = UdpProxy;
  data->HttpProxy = HttpProxy;
  data->FilterManager = FilterManager;
  data->Filter = ToTrafficFilter(response.IpFilterList, log_);
  data->UdpProxyCfg = response.UdpProxy;
  data->HttpProxyCfg = response.HttpProxy;
  // One immutable map is shared by both proxies and, through the copy of the pointer below, by
  // lastTenants_. The tenants are moved out of the response, which must not be asked for them
  // afterwards.
  data->TenantsInfo = std::make_shared<const TenantsInfoMap>(std::move(response.TenantsInfo));
  SharedTenantsInfo tenants = data->TenantsInfo;
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [](std::any a) {
        auto d = TakeResult<std::shared_ptr<UpdateConfigFromControlPlaneTaskData>>(
            a, "UpdateConfigFromControlPlane");
        UpdateConfigFromControlPlane(*d);
        return std::any();
      },
      std::any(data));
  // Without a completed task nothing was applied, so the former tenants stay as the fallback for
  // refused tokens.
  if (!r.ok()) return false;
  lastTenants_ = std::move(tenants);
  return true;
}

// Runs as a single task, so no other main-loop task sees a new filter together with old proxy
// settings. A null proxy or filter manager is skipped.
void ProxyControl::UpdateConfigFromControlPlane(UpdateConfigFromControlPlaneTaskData& data) {
  if (data.FilterManager != nullptr && data.Filter)
    data.FilterManager->SetTrafficFilter(std::move(data.Filter));
  if (data.UdpProxy != nullptr)
    data.UdpProxy->UpdateControlPlaneConfig(data.TenantsInfo, data.UdpProxyCfg);
  if (data.HttpProxy != nullptr)
    data.HttpProxy->UpdateControlPlaneConfig(data.TenantsInfo, data.HttpProxyCfg);
}

ProxyStats ProxyControl::GetProxyStatsHandler() {
  ProxyStats s;
  if (UdpProxy != nullptr) {
    s.UdpProxy.Proxy = UdpProxy->GetNonAtomicCounters();
    s.UdpProxy.Interface = UdpProxy->GetIfStats();
    UdpProxy->GetTenantsStats(s.UdpProxy.Tenants);
    s.UdpProxy.TrafficMirroring = UdpProxy->GetTrafficMirroringStats();
  }
  if (HttpProxy != nullptr) s.HttpProxy = HttpProxy->GetStats();
  return s;
}

ExportersList ProxyControl::GetExportersListHandler() {
  ExportersList l;
  if (FilterManager != nullptr) FilterManager->GetExportersList(l, false);
  return l;
}

ProxyStats ProxyControl::GetProxyStats() {
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetProxyStatsHandler()); });
  // If the task could not run, the proxy part stays at its defaults, while the control counters
  // are still filled in because they are atomics read directly.
  ProxyStats s;
  if (r.ok()) s = TakeResult<ProxyStats>(*r, "GetProxyStatsHandler");
  s.Control = Counters.Load();
  return s;
}

ExportersList ProxyControl::GetExportersList() {
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetExportersListHandler()); });
  if (!r.ok()) return {};
  return TakeResult<ExportersList>(*r, "GetExportersListHandler");
}

void ProxyControl::sendStatsUpdate(const ExportersList& exporters, std::stop_token st) {
  if (!ConfigValid) return;
  emu::Logger& log = log_ != nullptr ? *log_ : emu::GetLogger("Proxy");
  // Counted before the snapshot, so a post includes itself: the first document reports stats_posts
  // as 1.
  Counters.StatsPosts.fetch_add(1, std::memory_order_relaxed);
  auto r = Tctx->GetTasksMgr()->RunFuncWithResult(
      [this](std::any) { return std::any(GetProxyStatsHandler()); });
  if (!r.ok()) return;  // the main loop has ended
  ProxyStats snapshot = TakeResult<ProxyStats>(*r, "GetProxyStatsHandler");
  snapshot.Control = Counters.Load();

  // The subtraction works on a copy. snapshot keeps the absolute values, because it becomes the
  // next baseline if the post is accepted.
  ProxyStateInfo doc{snapshot.GetCopy(), exporters};
  doc.Stats.Sub(LastStatsSent);
  std::string body;
  // An exception that left the thread function would terminate the process, so it ends just this
  // post.
  try {
    body = MarshalProxyStateInfo(doc);
  } catch (const std::exception& e) {
    log.Error(fmt::format("Error decoding JSON response: {}", e.what()));
    return;
  }
  const std::string& url = httpClient.PostStatsURL;
  if (emu::Error e = CheckUrl(url); !e.ok()) {
    log.Error(fmt::format("Failed creating HTTP request: {}", e.What()));
    return;
  }
  std::vector<std::string> headers{"Content-Type: application/json"};
  for (std::string& h : identityHeaders()) headers.push_back(std::move(h));
  auto ans = httpClient.Do("POST", url, headers, &body, false, st);
  if (!ans.ok()) {
    if (st.stop_requested()) return;
    Counters.StatsPostFailed.fetch_add(1, std::memory_order_relaxed);
    log.Error(fmt::format("Failed sending HTTP request: {}", ans.error().What()));
    return;
  }
  if (ans->Status == 200) {
    // Only a 200 moves the baseline. With counters 20 at the last accepted post, 50 at a refused
    // one and 90 now, the next post reports 70 and nothing is lost.
    LastStatsSent = std::move(snapshot);
    return;
  }
  Counters.StatsPostFailed.fetch_add(1, std::memory_order_relaxed);
  log.Warn(fmt::format("HTTP stats POST failed with status {}", ans->StatusText));
}

}  // namespace vexa
