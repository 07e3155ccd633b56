// The base JSON-RPC methods every program built on the core offers, and the build values.
//
//   method                      NoApi  does
//   --------------------------  -----  ------------------------------------------------------
//   api_sync_v2                 yes    issues the API handle (once), checks the client's API
//   get_version                 yes    the build values
//   get_plugin_names            no     the names in the plugin registry
//   ping                        no     {"ts": seconds field of the wall clock}
//   get_methods                 no     the names of every registered method, sorted
//   shutdown                    no     ends the main loop after "time" seconds (0: now)
//   logger_set_level            no     sets one logger's level
//   logger_get_info             no     every logger with its level
//   ctx_add / ctx_remove        no     namespaces of the thread context
//   ctx_iter                    no     walks the namespaces in pieces
//   ctx_get_info                no     namespace information records
//   ctx_set/get_def_plugins     no     the default plugins of new namespaces
//   ctx_cnt                     no     the counter tree "ctx"
//   ctx_client_add / _remove    no     clients of one namespace
//   ctx_client_get_info         no     client information records
//   ctx_client_set/get_def_plugins     the default plugins of new clients of one namespace
//   ctx_client_iter             no     walks the clients of one namespace in pieces
//
// Every method runs on the main loop with the thread context as its context object. Command
// failures are answered with -32600 and the failing operation's message (see the .cc for the few
// other codes).
//
// Registration: RegisterBaseCommands() puts the twenty-one methods into the method registry
// (rpc_server.h). Call it at program start, before the thread context is created; later calls do
// nothing.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "emu/core/addr_keys.h"
#include "emu/core/plugin_ctx.h"
#include "emu/core/tunnel_key.h"
#include "emu/util/json_text.h"

namespace emu {

// ---- Build values. Set once at program start (before any thread reads them); the program may
// overwrite the defaults with its own build stamp. ----
extern std::string VerBuild;        // "0.3.0"
extern std::string VerBuildCommit;  // the source revision
extern std::string VerBuildDate;    // year-month-day of the build
extern std::string VerBuildTime;    // hours:minutes:seconds of the build
extern std::string VerBuildUser;    // empty in this build
inline constexpr const char* kVerBuildMode = "emulation";

// The four version lines ("Build Version: ...", "Build commit: ...", "Build time: <date> <time>",
// "Build user: ..."), each ending in a newline.
std::string VersionText();
// Prints VersionText() to standard output.
void PrintVersion();

// Start-up only (thread-safe, idempotent). Registers the base methods with RegisterCB.
void RegisterBaseCommands();

// ---- Parameter and result records ----

struct ApiSyncParams {
  std::string Name;
  uint8_t Major = 0;
  uint8_t Minor = 0;
  template <class V>
  void JsonFields(V& v) {
    v("name", Name);
    v("major", Major);
    v("minor", Minor);
  }
};

struct ApiGetVersionResult {
  std::string BuiltBy;
  std::string BuildDate;
  std::string BuildTime;
  std::string Commit;
  std::string Mode;
  std::string Version;
  template <class V>
  void JsonFields(V& v) {
    v("built_by", BuiltBy);
    v("build_date", BuildDate);
    v("build_time", BuildTime);
    v("commit", Commit);
    v("mode", Mode);
    v("version", Version);
  }
};

struct ApiPingResult {
  double Ts = 0;
  template <class V>
  void JsonFields(V& v) {
    v("ts", Ts);
  }
};

struct ApiShutdownParams {
  uint32_t Time = 0;  // seconds
  template <class V>
  void JsonFields(V& v) {
    v("time", Time);
  }
};

// {"service", "level"}; the parameters of logger_set_level.
struct ApiLoggerSetLevelParams {
  std::string Service;
  std::string Level;
  template <class V>
  void JsonFields(V& v) {
    v("service", Service);
    v("level", Level);
  }
};

// "count" 1..255.
struct ApiNsIterParams {
  bool Reset = false;
  uint16_t Count = 0;
  template <class V>
  void JsonFields(V& v) {
    v("reset", Reset);
    v("count", Count, JsonRule().Required().Gte(0).Lte(255));
  }
};
using ApiClientIterParams = ApiNsIterParams;

// "data" is null when no list was produced.
struct ApiNsIterResult {
  bool Empty = false;
  bool Stopped = false;
  std::optional<std::vector<OJson>> Data;  // CTunnelDataJson objects
  template <class V>
  void JsonFields(V& v) {
    v("empty", Empty);
    v("stopped", Stopped);
    v("data", Data);
  }
};

struct ApiClientIterResult {
  bool Empty = false;
  bool Stopped = false;
  std::optional<std::vector<MACKey>> Data;
  template <class V>
  void JsonFields(V& v) {
    v("empty", Empty);
    v("stopped", Stopped);
    v("data", Data);
  }
};

// {"def_plugs": plugin name -> initial JSON}; null when absent. The parameters and results of the
// four default-plugin methods.
struct ApiDefPlugs {
  std::optional<MapJsonPlugs> DefPlugs;
  template <class V>
  void JsonFields(V& v) {
    v("def_plugs", DefPlugs);
  }
};
using ApiNsSetDefPlugParams = ApiDefPlugs;
using ApiNsGetDefPlugResult = ApiDefPlugs;
using ApiClientSetDefPlugParams = ApiDefPlugs;
using ApiClientGetDefPlugResult = ApiDefPlugs;

}  // namespace emu
