#include "vexa-proxy/program.h"

#include <fmt/format.h>
#include <pthread.h>
#include <signal.h>

#include <chrono>
#include <cstdlib>
#include <memory>
#include <vector>

#include "crashpad/crashpad_bridge.h"
#include "emu/core/base_cmds.h"
#include "emu/core/metrics_export.h"
#include "emu/core/thread_ctx.h"
#include "emu/core/utils.h"
#include "emu/log/logger.h"
#include "emu/plugins/nib_veth/veth_if_udp.h"
#include "emu/plugins/vexa_proxy/proxy_control.h"
#include "emu/plugins/vexa_proxy/udp_proxy.h"
#include "emu/plugins/vexa_proxy/vexa_proxy.h"
#include "emu/util/fatal.h"
#include "vexa-proxy/config_check.h"
#include "vexa-proxy/flags.h"
#include "vexa-proxy/reload.h"

namespace vexaproxy {
namespace {

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SyncLoggersOnFatal() {
  emu::SyncLoggers();
}

// SIGTERM and SIGINT end the process as the JSON-RPC "shutdown" does. They are blocked here, before
// any thread starts, so every thread inherits the mask: they stay pending until the main loop takes
// one on a tick (no work runs in a signal handler, and no system call of another thread is
// interrupted by them).
const std::vector<int>& ShutdownSignals() {
  static const std::vector<int> sigs{SIGTERM, SIGINT};
  return sigs;
}

// SIGHUP (reload) is blocked the same way and taken by the reloader's timer on the main loop.
void BlockShutdownSignals() {
  sigset_t set;
  sigemptyset(&set);
  for (int s : ShutdownSignals()) sigaddset(&set, s);
  sigaddset(&set, ReloadSignal());
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

// The crash handler is installed through the crash-report library when a service URL is set; its
// result is not examined.
void InstallCrashHandler(const ConfigParams& cfg) {
  if (cfg.Mayday.ServiceUrl.empty()) return;
  crashpad::SetupBreakpadHandler(cfg.Logger, cfg.Mayday.ServiceUrl, VEXA_VERSION, VEXA_GIT_COMMIT,
                                 cfg.Mayday.UploaderTimeoutMs.value_or(kDefaultUploaderTimeoutMs));
}

void LogConfigWarnings(const ConfigProblems& problems) {
  if (problems.warnings.empty()) return;
  emu::Logger& log = emu::GetOrCreateLogger("vexa-proxy", emu::Level::Info);
  for (const std::string& w : problems.warnings) log.Warn("configuration: " + w);
}

std::string OnOff(bool on, const std::string& where) {
  return on ? where : "off";
}

std::string MirrorText(const vexa::TrafficMirorDestConfig& d, bool v6) {
  const std::string host = v6 ? "[" + d.DestIp + "]" : d.DestIp;
  return OnOff(d.Enabled, fmt::format("{}:{}", host, d.DestPort));
}

// The delivery settings in one line: "1 in flight per tenant (1 in all), no retry, no spool".
std::string DeliveryText(const vexa::DeliveryConfig& d) {
  std::string s =
      fmt::format("{} in flight per tenant ({} in all), ", d.MaxInFlight, d.InFlightTotal());
  s += d.MaxAttempts <= 1 ? "no retry"
                          : fmt::format("{} attempts within {} ms (waits {}-{} ms)", d.MaxAttempts,
                                        d.RetryMaxAgeMs, d.RetryInitialMs, d.RetryMaxMs);
  s += d.Spool.Dir.empty()
           ? ", no spool"
           : fmt::format(", spool {} (at most {} bytes, {} s; replays in flight per tenant: {})",
                         d.Spool.Dir, d.Spool.MaxBytes, d.Spool.MaxAgeSec, d.Spool.ReplayInFlight);
  return s;
}

// One entry that says what this process runs with: where datagrams arrive, where batches go, what
// filters them and which optional parts are on, with their addresses. No token is shown: the
// collector URL is the template and the collector's address, which hold none.
void LogStartupSummary(const ConfigParams& cfg, vexa::VexaProxyS& proxy) {
  const vexa::VexaProxyConfigParams& p = cfg.Plugin;
  const vexa::UdpProxyConfigParams& up = p.UdpProxy;
  int64_t rcvBuf = 0;
  if (vexa::UdpProxy* udp = proxy.GetUdpProxy(); udp != nullptr && udp->Veth() != nullptr) {
    rcvBuf = udp->Veth()->RcvBufBytes();
  }
  std::string controlPlane = "off";
  if (p.ControlCfg.Enabled && proxy.GetProxyControl() != nullptr) {
    auto url = vexa::GetConfigUrl(proxy.GetProxyControl()->AgentConfig().ControlPlane);
    controlPlane = url.ok() ? *url : "on (" + url.error().What() + ")";
  }
  const std::string rpcAddr =
      fmt::format("{}:{}",
                  cfg.RpcAddress.find(':') != std::string::npos && cfg.RpcAddress.front() != '['
                      ? "[" + cfg.RpcAddress + "]"
                      : cfg.RpcAddress,
                  cfg.RpcPort);
  emu::Logger& log = emu::GetOrCreateLogger("vexa-proxy", emu::Level::Info);
  log.Info("vexa-proxy started",
           {{"version", VEXA_VERSION},
            {"udp_port", up.RxUdpPort},
            {"udp_rcvbuf_bytes", rcvBuf},
            {"collector", fmt::format("{}://{}:{}", up.IsUseHttps ? "https" : "http", up.TxHttpAddr,
                                      up.TxHttpPort)},
            {"collector_url_format", up.UrlFormat},
            {"compress", up.IsCompress},
            {"delivery", DeliveryText(p.Delivery.value_or(vexa::DeliveryConfig{}))},
            {"filter_entries", p.TrafficFilter.IpConfigList.size()},
            {"filter_mode", p.TrafficFilter.EnableWhiteList ? "allow-list" : "allow-all"},
            {"tenants", p.Tenants.size()},
            {"control_plane", controlPlane},
            {"mirror_ipv4", MirrorText(up.TrafficMirroring.Ipv4, false)},
            {"mirror_ipv6", MirrorText(up.TrafficMirroring.Ipv6, true)},
            {"device_proxy", OnOff(p.HttpProxy.Enabled,
                                   fmt::format("{}:{}", p.HttpProxy.Address, p.HttpProxy.Port))},
            {"rpc", rpcAddr},
            {"metrics", OnOff(emu::PrometheusEnabled(),
                              "http://" + rpcAddr + emu::PrometheusServicePath("vexa-proxy"))}});
}

std::string WithoutNewline(std::string s) {
  while (!s.empty() && s.back() == '\n') s.pop_back();
  return s;
}

}  // namespace

int CheckConfiguration(const std::string& path) {
  ConfigProblems problems;
  auto cfg = LoadConfiguration(path, problems);
  if (!cfg.ok()) {
    if (problems.errors.empty()) problems.errors.push_back(cfg.error().Message());
  } else {
    // The checks above cover every rule of Validate; its own text is kept for a rule they miss.
    if (emu::Error e = cfg->Validate(); !e.ok() && problems.errors.empty()) {
      problems.errors.push_back(WithoutNewline(e.Message()));
    }
    CheckConfigDeep(*cfg, problems);
  }
  if (problems.empty()) {
    WriteOut("configuration OK\n");
    return 0;
  }
  WriteProblems(stdout, problems);
  return 1;
}

const BuildInfo& GetBuildInfo() {
  static const BuildInfo info{VEXA_VERSION, VEXA_GIT_COMMIT, VEXA_BUILD_DATE, VEXA_BUILD_TIME,
                              VEXA_BUILD_USER};
  return info;
}

std::string VersionText(const BuildInfo& info) {
  return "Build Version: " + info.version + "\n" + "Build commit: " + info.commit + "\n" +
         "Build time: " + info.date + " " + info.time + "\n" + "Build user: " + info.user + "\n";
}

std::string HeaderText(const BuildInfo& info, const ConfigParams& cfg) {
  ConfigParams shown = cfg.WithoutSecrets();
  std::string out = "Running udp-proxy\n\nBuild information\n-----------------\n";
  out += VersionText(info);
  out += "\nConfiguration Parameters\n----------------------\n";
  out += emu::JsonMarshalIndent(emu::ToJson(shown), "", "\t");
  out += "\n";
  return out;
}

std::string DefaultConfigText() {
  ConfigParams cfg;
  cfg.SetDefault();
  std::string out = "---- Config File ----\n";
  out += emu::JsonMarshalIndent(emu::ToJson(cfg), "", "   ");
  out += "\n\n---- Kiv Agent Config File ----\n";
  out += emu::JsonMarshalIndent(emu::ToJson(vexa::KivAgentProxyControlConfig{}), "", "   ");
  out += "\n";
  return out;
}

[[noreturn]] void Fatal(std::string_view msg) {
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fflush(stdout);
  // The error-reporting client has no endpoint configured: nothing is pending to deliver.
  if (emu::g_fatal_hook) emu::g_fatal_hook();
  std::_Exit(1);
}

int StartService(const ConfigParams& cfg, const std::string& configFile) {
  // The framework's methods join the registry before the JSON-RPC server copies it.
  // get_version answers the same build values as -version.
  emu::VerBuild = VEXA_VERSION;
  emu::VerBuildCommit = VEXA_GIT_COMMIT;
  emu::VerBuildDate = VEXA_BUILD_DATE;
  emu::VerBuildTime = VEXA_BUILD_TIME;
  emu::VerBuildUser = VEXA_BUILD_USER;
  emu::RegisterBaseCommands();
  // The metrics switches are read once; "/helloworld" and "/ping" join the HTTP paths.
  emu::InitMetricsExport();
  // The plugin "Proxy", its JSON-RPC methods and its metrics service.
  vexa::RegisterVexaProxyPlugin();
  // Set once the plugin exists; the method answers an error until then.
  static ConfigReloader* reloader = nullptr;
  RegisterReloadMethod(&reloader);
  // From here on every way out that returns ends with Delete of the thread context.
  std::unique_ptr<emu::CThreadCtx> ctx = emu::NewThreadCtx(0, cfg.RpcPort);
  // A plugin name the registry does not know is a fatal error of the plugin context.
  emu::PluginBase* plugin = ctx->PluginCtx->GetOrCreate("Proxy");
  vexa::VexaProxyS* proxy = plugin != nullptr ? plugin->GetExt<vexa::VexaProxyS>() : nullptr;
  if (proxy == nullptr) Fatal("Failed to create vexa-proxy plugin!");
  if (emu::Error e = proxy->OnCreate(cfg.Plugin); !e.ok()) {
    Fatal(fmt::format("Failed to create vexa-proxy plugin! err: {}", e.What()));
  }
  LogStartupSummary(cfg, *proxy);
  // Lives while the main loop runs; its timer is stopped before the thread context is deleted.
  auto reloaderOwner = std::make_unique<ConfigReloader>(configFile, cfg, ctx.get(), proxy);
  reloader = reloaderOwner.get();
  reloader->WatchSignal();
  ctx->SetRpcParams(cfg.RpcVerbose, false);
  ctx->GetRpc().SetOptions(cfg.RpcOptions());
  ctx->SetShutdownDeadline(std::chrono::milliseconds(cfg.ShutdownDeadlineMs));
  ctx->WatchSignals(ShutdownSignals());
  ctx->StartRpcThread();
  ctx->MainLoop();  // returns after a shutdown request or signal, and the graceful end
  reloader = nullptr;
  reloaderOwner.reset();
  ctx->Delete();
  return 0;
}

int RunProgram(int argc, char** argv) {
  BlockShutdownSignals();
  ParseResult parsed = ParseArgs(argc, argv, stderr);
  if (!parsed.args) return parsed.exitStatus;
  const Args& args = *parsed.args;
  if (args.version) {
    WriteOut(VersionText(GetBuildInfo()));
    return 0;
  }
  if (args.dumpDefaultConfig) {
    WriteOut(DefaultConfigText());
    return 1;
  }

  if (args.checkConfig) return CheckConfiguration(args.configFile);

  // The texts on standard output are the loader's; the reasons go to standard error beside them.
  ConfigProblems problems;
  auto cfg = LoadConfiguration(args.configFile, problems);
  WriteProblems(stderr, problems);
  if (!cfg.ok()) Fatal(cfg.error().Message());
  if (emu::Error e = cfg->Validate(); !e.ok()) Fatal(e.Message());
  emu::SetLoggerOutput(cfg->Logger);
  emu::g_fatal_hook = &SyncLoggersOnFatal;
  LogConfigWarnings(problems);

  InstallCrashHandler(*cfg);

  WriteOut(HeaderText(GetBuildInfo(), *cfg));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  emu::SeedRand(
      static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  return StartService(*cfg, args.configFile);
}

}  // namespace vexaproxy
