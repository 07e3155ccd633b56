// Reloading the configuration file while the service runs: on SIGHUP or the JSON-RPC method
// "vexa_proxy_reload".
//
// The file is read and checked as at start (LoadConfiguration, Validate). A file with any error is
// refused whole: its errors are logged and returned, and the running configuration stays. A good
// file applies, on the main loop and between two datagrams (nothing in flight is dropped):
//   verbose                        the "Proxy" logger's level
//   traffic_filter                 the filter the next datagram and device request meet
//   tenants                        the tokens of the next posts (collector and device proxy)
//   udp_proxy.traffic_mirroring    the mirror destinations
// The last three only while the control plane is off: with it on, its answers set them, and the
// file's values are reported as kept. Every other key that changed needs a restart: it is reported
// and the running value kept.
//
// SIGHUP is blocked in every thread from the start (BlockSignals) and taken by a timer of the main
// loop every kSignalPollInterval; no work runs in a signal handler.
//
// Main loop only.
#pragma once

#include <chrono>
#include <string>
#include <vector>

#include "emu/core/thread_ctx.h"
#include "emu/core/timer_wheel.h"
#include "emu/plugins/vexa_proxy/vexa_proxy.h"
#include "vexa-proxy/config_params.h"

namespace vexaproxy {

// How often the main loop looks for a pending SIGHUP.
inline constexpr std::chrono::milliseconds kSignalPollInterval{100};

struct ReloadOutcome {
  bool applied = false;
  std::vector<std::string> errors;         // refused: nothing applied
  std::vector<std::string> warnings;       // as -check-config gives them
  std::vector<std::string> changed;        // keys applied
  std::vector<std::string> restartNeeded;  // keys changed in the file, kept until a restart
  std::vector<std::string> controlPlane;   // keys the control plane sets, kept
};

class ConfigReloader : public emu::CHTimerOnEvent {
 public:
  ConfigReloader(std::string path, ConfigParams running, emu::CThreadCtx* ctx,
                 vexa::VexaProxyS* proxy);
  ~ConfigReloader() override;

  // Starts taking SIGHUP on the main loop.
  void WatchSignal();
  // Reads the file again and applies what can change while running (see the file comment); logs
  // the outcome.
  ReloadOutcome Reload(const std::string& trigger);

  // The timer: takes a pending SIGHUP, reloads, and starts again.
  void OnEvent(void* a, void* b) override;

 private:
  std::string path_;
  ConfigParams running_;
  emu::CThreadCtx* ctx_;
  vexa::VexaProxyS* proxy_;
  emu::CHTimerObj timer_;
};

// SIGHUP, blocked with the shutdown signals in every thread before any starts.
int ReloadSignal();

// Registers "vexa_proxy_reload" (start-up, before the thread context copies the method registry);
// it answers with the outcome, or with error -32600 "configuration refused" and the errors as its
// data. `reloader` is set once the service is built; until then the method fails.
void RegisterReloadMethod(ConfigReloader** reloader);

}  // namespace vexaproxy
