/*
 * Compares a freshly read configuration with the running one, sorts the differing keys by what can
 * be done with them, and pushes the live values into the running proxy. A pending signal found by
 * the timer and the JSON-RPC handler both end in the same Reload call, so they follow identical
 * rules. The reloader's own copy of the configuration is the baseline for each comparison: Reload
 * overwrites just the fields it applies. A key that waits for a restart therefore shows up again
 * on each later reload for as long as the file differs.
 */
#include "vexa-proxy/reload.h"

#include <fmt/format.h>
#include <signal.h>

#include <map>
#include <memory>

#include "emu/core/rpc_server.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/http_proxy.h"
#include "emu/plugins/vexa_proxy/http_transmitter.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/plugins/vexa_proxy/traffic_mirror.h"
#include "emu/plugins/vexa_proxy/udp_proxy.h"
#include "vexa-proxy/config_check.h"

namespace vexaproxy {
namespace {

// Every leaf of the configuration by its key path, as compact JSON.
void Flatten(const emu::OJson& j, const std::string& path,
             std::map<std::string, std::string>& out) {
  // An empty object counts as a leaf, stored as "{}", so that it still appears in the comparison.
  // Arrays are leaves too: a change to one element reports the key of the whole array.
  if (j.is_object() && !j.empty()) {
    for (auto it = j.begin(); it != j.end(); ++it) {
      Flatten(it.value(), path.empty() ? it.key() : path + "." + it.key(), out);
    }
  } else {
    out[path] = j.dump();
  }
}

// The keys whose values differ between `a` and `b` (present in one only counts too).
std::vector<std::string> ChangedKeys(const ConfigParams& a, const ConfigParams& b) {
  std::map<std::string, std::string> fa, fb;
  Flatten(emu::ToJson(a), "", fa);
  Flatten(emu::ToJson(b), "", fb);
  std::vector<std::string> out;
  for (const auto& [k, v] : fa) {
    auto it = fb.find(k);
    if (it == fb.end() || it->second != v) out.push_back(k);
  }
  for (const auto& [k, v] : fb) {
    if (!fa.contains(k)) out.push_back(k);
  }
  return out;
}

// The dot test keeps the match on whole key parts: "tenants.a" is under "tenants", while
// "tenants_a" is not. The size test comes first because it makes the index valid.
bool Under(const std::string& key, std::string_view prefix) {
  return key == prefix || (key.size() > prefix.size() &&
                           key.compare(0, prefix.size(), prefix) == 0 && key[prefix.size()] == '.');
}

// The keys applied while running; the second is true for those the control plane sets while on.
struct LiveKey {
  std::string_view prefix;
  bool controlPlaneSets;
};
// This table only decides how a changed key is reported. The values themselves are copied field by
// field in Reload, so a new entry needs a matching assignment there. The prefixes do not overlap,
// hence a key matches at most one.
constexpr LiveKey kLiveKeys[] = {
    {"verbose", false},
    {"traffic_filter", true},
    {"tenants", true},
    {"udp_proxy.traffic_mirroring", true},
};

// Separate from the "Proxy" logger, whose level follows `verbose`, so the outcome of a reload is
// logged at Info even when `verbose` is off.
emu::Logger& Log() {
  return emu::GetOrCreateLogger("vexa-proxy", emu::Level::Info);
}

std::string Joined(const std::vector<std::string>& v) {
  std::string out;
  for (const auto& s : v) out += (out.empty() ? "" : ", ") + s;
  return out;
}

class ReloadHandler : public jsonrpc::Handler {
 public:
  explicit ReloadHandler(ConfigReloader** reloader) : reloader_(reloader) {}
  jsonrpc::Reply ServeJSONRPC(void*, const jsonrpc::RawParams&) override {
    if (*reloader_ == nullptr) {
      return jsonrpc::Reply::Fail(jsonrpc::ErrorCodeInvalidRequest, "the service is not running");
    }
    ReloadOutcome o = (*reloader_)->Reload("vexa_proxy_reload");
    if (!o.applied) {
      return jsonrpc::Reply::Fail(jsonrpc::Error{jsonrpc::ErrorCodeInvalidRequest,
                                                 "configuration refused",
                                                 jsonrpc::Json{{"errors", o.errors}}});
    }
    return jsonrpc::Reply::Ok(jsonrpc::Json{{"changed", o.changed},
                                            {"restart_needed", o.restartNeeded},
                                            {"set_by_control_plane", o.controlPlane},
                                            {"warnings", o.warnings}});
  }

 private:
  // Read anew on each call, because the handler is registered before the reloader exists. The
  // pointed-to variable must outlive the handler.
  ConfigReloader** reloader_;
};

}  // namespace

int ReloadSignal() {
  return SIGHUP;
}

ConfigReloader::ConfigReloader(std::string path, ConfigParams running, emu::CThreadCtx* ctx,
                               vexa::VexaProxyS* proxy)
    : path_(std::move(path)), running_(std::move(running)), ctx_(ctx), proxy_(proxy) {}

ConfigReloader::~ConfigReloader() {
  // The timer is a member and its callback points at this object, so it must leave the wheel
  // before either is destroyed. The thread context must still exist here.
  if (timer_.IsRunning()) ctx_->GetTimerCtx()->Stop(&timer_);
}

void ConfigReloader::WatchSignal() {
  timer_.SetCB(this, nullptr, nullptr);
  ctx_->GetTimerCtx()->Start(&timer_, kSignalPollInterval);
}

void ConfigReloader::OnEvent(void*, void*) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, ReloadSignal());
  // A zero timeout turns the wait into a poll that cannot stall the main loop. Pending SIGHUPs do
  // not queue, so several sent between two polls cause one reload.
  const struct timespec zero = {0, 0};
  // Blocked in every thread: it stays pending until taken here.
  if (sigtimedwait(&set, nullptr, &zero) == ReloadSignal()) (void)Reload("SIGHUP");
  ctx_->GetTimerCtx()->Start(&timer_, kSignalPollInterval);
}

ReloadOutcome ConfigReloader::Reload(const std::string& trigger) {
  ReloadOutcome o;
  ConfigProblems problems;
  auto next = LoadConfiguration(path_, problems);
  if (next.ok() && problems.errors.empty()) {
    if (emu::Error e = next->Validate(); !e.ok()) {
      std::string msg = e.Message();
      while (!msg.empty() && msg.back() == '\n') msg.pop_back();
      problems.errors.push_back(msg);
    }
  }
  // A load that failed without recording a problem still gets an error here. The refusal below
  // tests only the error list, and `*next` may be read after it only because of this line.
  if (!next.ok() && problems.errors.empty()) problems.errors.push_back(next.error().Message());
  o.warnings = problems.warnings;
  if (!problems.errors.empty()) {
    o.errors = problems.errors;
    Log().Error("configuration reload refused, the running configuration stays",
                {{"trigger", trigger}, {"file", path_}, {"errors", o.errors}});
    return o;
  }
  // Taken from the running configuration, not the file: editing the control-plane switch does not
  // change who owns these keys until a restart.
  const bool controlPlane = running_.Plugin.ControlCfg.Enabled;
  // Must run before the assignments below, which overwrite the baseline. For example, a changed
  // "tenants.a" goes to `controlPlane` when the control plane is on and to `changed` when it is
  // off.
  for (const std::string& key : ChangedKeys(running_, *next)) {
    const LiveKey* live = nullptr;
    for (const LiveKey& l : kLiveKeys) {
      if (Under(key, l.prefix)) live = &l;
    }
    if (live == nullptr) {
      o.restartNeeded.push_back(key);
    } else if (live->controlPlaneSets && controlPlane) {
      o.controlPlane.push_back(key);
    } else {
      o.changed.push_back(key);
    }
  }
  // Applied on this thread, between two datagrams: the next datagram, post and device request see
  // the new values; batches already built keep theirs.
  vexa::VexaProxyConfigParams& run = running_.Plugin;
  const vexa::VexaProxyConfigParams& want = next->Plugin;
  run.Verbose = want.Verbose;
  emu::GetLogger("Proxy").SetLevel(want.Verbose ? emu::Level::Debug : emu::Level::Warn);
  if (!controlPlane) {
    run.TrafficFilter = want.TrafficFilter;
    run.Tenants = want.Tenants;
    run.UdpProxy.TrafficMirroring = want.UdpProxy.TrafficMirroring;
    if (vexa::TrafficFilterManagerS* f = proxy_->GetTrafficFilter()) {
      f->SetTrafficFilter(vexa::ToTrafficFilter(run.TrafficFilter, &emu::GetLogger("Proxy")));
    }
    // One read-only copy serves both the UDP transmitter and the HTTP proxy. A later reload builds
    // a new map instead of altering one in use.
    auto tenants = std::make_shared<const vexa::TenantsInfoMap>(run.Tenants);
    if (vexa::UdpProxy* udp = proxy_->GetUdpProxy()) {
      if (udp->Transmitter() != nullptr) udp->Transmitter()->SetTenantsInfo(tenants);
      if (udp->Mirror() != nullptr) {
        // A failure here becomes a warning, not a refusal, since the filter and tenants have
        // already been replaced and are not rolled back.
        if (emu::Error e = udp->Mirror()->SetConfig(run.UdpProxy.TrafficMirroring); !e.ok()) {
          o.warnings.push_back("udp_proxy.traffic_mirroring: " + e.What());
        }
      }
    }
    if (vexa::HttpProxyS* hp = proxy_->GetHttpProxy()) {
      vexa::ControlPlaneHttpProxyConfig keep;
      keep.Enabled = run.HttpProxy.Enabled;  // unchanged: only the tenants are new
      hp->UpdateControlPlaneConfig(tenants, keep);
    }
  }
  o.applied = true;
  Log().Info("configuration reloaded", {{"trigger", trigger},
                                        {"file", path_},
                                        {"changed", Joined(o.changed)},
                                        {"restart_needed", Joined(o.restartNeeded)},
                                        {"set_by_control_plane", Joined(o.controlPlane)}});
  for (const std::string& w : o.warnings) Log().Warn("configuration: " + w);
  return o;
}

void RegisterReloadMethod(ConfigReloader** reloader) {
  emu::RegisterCB("vexa_proxy_reload", std::make_shared<ReloadHandler>(reloader), false);
}

}  // namespace vexaproxy
