// The program's start-up: command line, configuration, banner, and the hand-over to the service
// core; also its single fatal path. Main thread only.
#pragma once

#include <cstdio>
#include <string>
#include <string_view>

#include "vexa-proxy/config_params.h"

namespace vexaproxy {

// Values stamped in when the program is built.
struct BuildInfo {
  std::string version;
  std::string commit;
  std::string date;  // year-month-day
  std::string time;  // hours:minutes:seconds
  std::string user;  // empty for the shipped build
};
const BuildInfo& GetBuildInfo();

// The four version lines.
std::string VersionText(const BuildInfo& info);
// The start-up banner; every token of `cfg` is written as an empty text.
std::string HeaderText(const BuildInfo& info, const ConfigParams& cfg);
// The default configuration and the agent control-plane record at its zero value.
std::string DefaultConfigText();

// Writes `msg` to standard output exactly as given (no newline is added), flushes the loggers and
// ends the process with status 1.
[[noreturn]] void Fatal(std::string_view msg);

// -check-config: reads and validates the configuration file and the agent file and renders every
// URL template for every tenant, without binding or writing anything. Prints "configuration OK"
// and returns 0, or prints every problem ("error: ...", "warning: ...") and returns 1.
int CheckConfiguration(const std::string& path);

// The whole program; returns the exit status (a fatal error does not return).
int RunProgram(int argc, char** argv);

// The steps after the banner: create the thread context and the plugin "Proxy", start the JSON-RPC
// thread and run the main loop. `configFile` is read again on SIGHUP and "vexa_proxy_reload".
// Returns the exit status once the main loop ends.
int StartService(const ConfigParams& cfg, const std::string& configFile);

}  // namespace vexaproxy
