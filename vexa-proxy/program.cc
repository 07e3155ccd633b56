#include "vexa-proxy/program.h"

#include <chrono>
#include <cstdlib>

#include "crashpad/crashpad_bridge.h"
#include "emu/log/logger.h"
#include "emu/util/fatal.h"
#include "vexa-proxy/flags.h"

namespace vexaproxy {
namespace {

void WriteOut(const std::string& text) {
  std::fwrite(text.data(), 1, text.size(), stdout);
  std::fflush(stdout);
}

void SyncLoggersOnFatal() { emu::SyncLoggers(); }

// The crash handler is installed through the crash-report library when a service URL is set; its
// result is not examined.
void InstallCrashHandler(const ConfigParams& cfg) {
  if (cfg.Mayday.ServiceUrl.empty()) return;
  crashpad::SetupBreakpadHandler(cfg.Logger, cfg.Mayday.ServiceUrl, VEXA_VERSION, VEXA_GIT_COMMIT);
}

}  // namespace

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
  ConfigParams shown = cfg;
  shown.Plugin = vexa::WithoutSecrets(cfg.Plugin);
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

int StartService(const ConfigParams& cfg) {
  (void)cfg;
  // Thread context (id 0, rpc_port), then GetOrCreate of the plugin "Proxy" and its OnCreate with
  // cfg.Plugin, then the JSON-RPC thread (verbose from rpc_verbose, no capture) and the main loop.
  // Until the plugin is registered, creating it fails the way the plugin context reports a name
  // it does not know.
  emu::Fatal("plugin Proxy does not exist");
}

int RunProgram(int argc, char** argv) {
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

  auto cfg = ReadConfiguration(args.configFile);
  if (!cfg) Fatal(cfg.error().Message());
  if (emu::Error e = cfg->Validate()) Fatal(e.Message());
  emu::SetLoggerOutput(cfg->Logger);
  emu::g_fatal_hook = &SyncLoggersOnFatal;

  InstallCrashHandler(*cfg);

  WriteOut(HeaderText(GetBuildInfo(), *cfg));
  auto now = std::chrono::system_clock::now().time_since_epoch();
  std::srand(static_cast<unsigned>(std::chrono::duration_cast<std::chrono::nanoseconds>(now).count()));
  return StartService(*cfg);
}

}  // namespace vexaproxy
