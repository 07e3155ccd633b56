/*
 * Implements the basic JSON-RPC commands: API handshake, version and method queries, shutdown,
 * logger levels, and the management of namespaces and clients. Each command is a handler class
 * whose ServeJSONRPC turns the opaque context into the thread context and calls its static Serve.
 * Serve decodes the parameters, acts on the context or on one namespace, and answers with a result
 * or an error. Default plugins and iteration positions are kept in the context or namespace
 * between calls, so the handlers hold no state. RegisterBaseCommands publishes them under their
 * method names.
 */
#include "emu/core/base_cmds.h"

#include <fmt/format.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <memory>
#include <mutex>
#include <string_view>

#include "emu/core/client_ctx.h"
#include "emu/core/counter_cmds.h"
#include "emu/core/counters.h"
#include "emu/core/ns_ctx.h"
#include "emu/core/rpc_server.h"
#include "emu/core/thread_ctx.h"
#include "emu/core/utils.h"
#include "emu/log/logger.h"
#include "emu/util/fatal.h"
#include "jsonrpc/error.h"
#include "jsonrpc/handler.h"

#ifndef VEXA_GIT_COMMIT
// Used when the build defines no commit. A definition from the build must be a quoted string,
// because it initializes a std::string.
#define VEXA_GIT_COMMIT "unknown"
#endif

namespace emu {
namespace {

// __DATE__ ("Dec 15 2026", day padded with a blank) as "2026-12-15".
std::string CompileDate() {
  static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                            "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
  const char* d = __DATE__;
  // Would stay 0 and print as "00" if no month name matched.
  int month = 0;
  for (int i = 0; i < 12; i++) {
    if (std::strncmp(d, kMonths[i], 3) == 0) month = i + 1;
  }
  // For "Dec 15 2026" this gives 1 * 10 + 5 = 15. For "Dec  5 2026" the blank at index 4 counts as
  // 0, giving 5, which the format below pads to "05".
  int day = (d[4] == ' ' ? 0 : d[4] - '0') * 10 + (d[5] - '0');
  return fmt::format("{}-{:02d}-{:02d}", std::string_view(d + 7, 4), month, day);
}

}  // namespace

std::string VerBuild = "0.3.0";
std::string VerBuildCommit = VEXA_GIT_COMMIT;
// __DATE__ expands where this file is compiled, so the date is that of its last compilation; a
// build that recompiles only other files leaves it unchanged.
std::string VerBuildDate = CompileDate();
std::string VerBuildTime = __TIME__;
std::string VerBuildUser;

std::string VersionText() {
  return fmt::format("Build Version: {}\nBuild commit: {}\nBuild time: {} {}\nBuild user: {}\n",
                     VerBuild, VerBuildCommit, VerBuildDate, VerBuildTime, VerBuildUser);
}

void PrintVersion() {
  std::string t = VersionText();
  std::fwrite(t.data(), 1, t.size(), stdout);
  // Flushed here, so the text is out even if the process then ends without the normal exit steps.
  std::fflush(stdout);
}

namespace {

using jsonrpc::RawParams;
using jsonrpc::Reply;

constexpr jsonrpc::ErrorCode kInvalidRequest = jsonrpc::ErrorCodeInvalidRequest;

// The cast from void* cannot check the type, so the context given to the RPC server must have been
// a CThreadCtx pointer. A null one ends the program instead of failing a single call.
CThreadCtx& Tctx(void* ctx) {
  if (ctx == nullptr) Fatal("base JSON-RPC command called without a thread context");
  return *static_cast<CThreadCtx*>(ctx);
}

// Absent parameters become an empty view, which leaves their rejection to the decoder that gets
// it. The view points into p and must not outlive it.
std::string_view Bytes(const RawParams& p) {
  return p ? std::string_view(*p) : std::string_view();
}

// Passes on only the message text, always under the invalid-request code; commands that need
// another code build their reply themselves.
Reply Fail(const Error& e) {
  return Reply::Fail(kInvalidRequest, e.Message());
}

// Decodes parameters that need no validation; absent parameters or any decoding failure give
// -32602 "Invalid params".
template <class T>
std::optional<jsonrpc::Error> Unmarshal(const RawParams& params, T& record) {
  if (!params) return jsonrpc::ErrInvalidParams();
  if (!JsonDecodeOver(std::string_view(*params), record).ok()) return jsonrpc::ErrInvalidParams();
  return std::nullopt;
}

// The handler classes carry the method's name in their type (the method listing shows it).
#define EMU_BASE_CMD(Name)                                            \
  class Name : public jsonrpc::Handler {                              \
   public:                                                            \
    Reply ServeJSONRPC(void* ctx, const RawParams& params) override { \
      return Serve(Tctx(ctx), params);                                \
    }                                                                 \
                                                                      \
   private:                                                           \
    static Reply Serve(CThreadCtx& c, const RawParams& params);       \
  }

// Each line declares a class whose Serve is defined further down. A new command needs its line
// here, that definition and an entry in RegisterBaseCommands.
EMU_BASE_CMD(ApiSyncHandler);
EMU_BASE_CMD(ApiGetVersionHandler);
EMU_BASE_CMD(ApiGetPluginNamesHandler);
EMU_BASE_CMD(ApiPingHandler);
EMU_BASE_CMD(ApiGetMethodsHandler);
EMU_BASE_CMD(ApiShutdownHandler);
EMU_BASE_CMD(ApiLoggerSetLevelHandler);
EMU_BASE_CMD(ApiLoggerGetInfoHandler);
EMU_BASE_CMD(ApiCtxAddHandler);
EMU_BASE_CMD(ApiCtxRemoveHandler);
EMU_BASE_CMD(ApiCtxIterHandler);
EMU_BASE_CMD(ApiCtxGetInfoHandler);
EMU_BASE_CMD(ApiCtxSetDefPluginsHandler);
EMU_BASE_CMD(ApiCtxGetDefPluginsHandler);
EMU_BASE_CMD(ApiCtxCntHandler);
EMU_BASE_CMD(ApiClientAddHandler);
EMU_BASE_CMD(ApiClientRemoveHandler);
EMU_BASE_CMD(ApiClientGetInfoHandler);
EMU_BASE_CMD(ApiClientSetDefPluginsHandler);
EMU_BASE_CMD(ApiClientGetDefPluginsHandler);
EMU_BASE_CMD(ApiClientIterHandler);

#undef EMU_BASE_CMD

// ---- Service methods ----

Reply ApiSyncHandler::Serve(CThreadCtx& c, const RawParams& params) {
  jsonrpc::MethodRepository& mr = c.GetRpc().Mr();
  // The handle is issued before the parameters are looked at: even a rejected call issues it.
  if (mr.GetAPI().empty()) {
    // Done once per repository: later calls find a handle there and skip this, so every client
    // that syncs gets the same one. The copy in the context is what the answer below sends.
    c.apiHandler = RandSeq(10);
    mr.SetAPI(c.apiHandler);
  }
  ApiSyncParams p;
  if (auto e = Unmarshal(params, p)) return Reply::Fail(*e);
  // Versions 1.0 and 1.1 are both accepted, although the error text below names only 1:1 as the
  // server's.
  if (p.Name == "EMU" && p.Major == 1 && (p.Minor == 0 || p.Minor == 1)) {
    return Reply::Ok(jsonrpc::Json{{"api_h", c.apiHandler}});
  }
  // A client asking for EMU 1.2 gets "Server API EMU:(1:1) does not match the client API EMU:(1:2)
  // ", including the blank at the end.
  return Reply::Fail(kInvalidRequest,
                     fmt::format("Server API {}:({}:{}) does not match the client API {}:({}:{}) ",
                                 "EMU", 1, 1, p.Name, p.Major, p.Minor));
}

Reply ApiGetVersionHandler::Serve(CThreadCtx&, const RawParams&) {
  // Filled by position, so this order must follow the order of the fields in ApiGetVersionResult.
  ApiGetVersionResult r{VerBuildUser,   VerBuildDate,  VerBuildTime,
                        VerBuildCommit, kVerBuildMode, VerBuild};
  return Reply::Ok(ToJson(r));
}

Reply ApiGetPluginNamesHandler::Serve(CThreadCtx&, const RawParams&) {
  return Reply::Ok(ToJson(PluginRegistryNames()));
}

Reply ApiGetMethodsHandler::Serve(CThreadCtx& c, const RawParams&) {
  jsonrpc::Json names = jsonrpc::Json::array();
  // The names come from the repository itself, so the answer also covers methods that other parts
  // of the program registered there.
  for (const auto& [name, meta] : c.GetRpc().Mr().Methods()) names.push_back(name);
  return Reply::Ok(names);
}

Reply ApiPingHandler::Serve(CThreadCtx&, const RawParams&) {
  // The seconds field of the wall-clock time, not a full time stamp.
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(
                  std::chrono::system_clock::now().time_since_epoch())
                  .count();
  // A clock at 125 seconds since the epoch answers 125 % 60 = 5.
  return Reply::Ok(ToJson(ApiPingResult{static_cast<double>(secs % 60)}));
}

Reply ApiShutdownHandler::Serve(CThreadCtx& c, const RawParams& params) {
  ApiShutdownParams p;
  // Nothing has happened yet when validation fails, so a rejected call leaves the program running.
  if (Error e = c.UnmarshalValidate(Bytes(params), p); !e.ok()) return Fail(e);
  c.Shutdown(std::chrono::seconds(p.Time));
  return Reply::Ok();
}

Reply ApiLoggerSetLevelHandler::Serve(CThreadCtx&, const RawParams& params) {
  ApiLoggerSetLevelParams p;
  // The decoding error is wrapped here: its full text is sent under the invalid-request code,
  // while ApiSyncHandler returns the same error unchanged.
  if (auto e = Unmarshal(params, p)) return Reply::Fail(kInvalidRequest, e->String());
  auto level = ParseLevelOrError(p.Level);
  // The level is parsed before the logger is looked up, so a call with both wrong reports the
  // level.
  if (!level.ok()) return Reply::Fail(jsonrpc::ErrorCodeInvalidParams, level.error().Message());
  Logger* l = FindLogger(p.Service);
  if (l == nullptr)
    return Reply::Fail(kInvalidRequest, fmt::format("can't find logger for service {}", p.Service));
  l->SetLevel(*level);
  return Reply::Ok();
}

Reply ApiLoggerGetInfoHandler::Serve(CThreadCtx&, const RawParams&) {
  jsonrpc::Json out = jsonrpc::Json::array();
  for (const ServiceLoggerInfo& i : GetLoggersInfo())
    out.push_back(jsonrpc::Json{{"service", i.service}, {"level", i.level}});
  return Reply::Ok(std::move(out));
}

// ---- Namespaces ----

Reply ApiCtxAddHandler::Serve(CThreadCtx& c, const RawParams& params) {
  // The raw parameters go straight to the context, which does the decoding as well as the work.
  if (Error e = c.AddNsRpcSlice(Bytes(params)); !e.ok()) return Fail(e);
  return Reply::Ok();
}

Reply ApiCtxRemoveHandler::Serve(CThreadCtx& c, const RawParams& params) {
  if (Error e = c.RemoveNsRpcSlice(Bytes(params)); !e.ok()) return Fail(e);
  return Reply::Ok();
}

// A tunnel as answered by the iteration: its JSON form with "plugs" null.
OJson TunnelJson(const CTunnelKey& key) {
  CTunnelDataJson t;
  key.GetJson(t);
  OJson j = ToJson(t);
  // Set after the conversion, so it replaces whatever value the conversion may have given this
  // member.
  j["plugs"] = nullptr;
  return j;
}

Reply ApiCtxIterHandler::Serve(CThreadCtx& c, const RawParams& params) {
  // A client starts with Reset and then repeats the call without it until "stopped" is true. With
  // two namespaces and a Count of 2, the first answer carries both, and the second has "stopped"
  // set and no data.
  ApiNsIterParams p;
  if (Error e = c.UnmarshalValidate(Bytes(params), p); !e.ok()) return Fail(e);
  ApiNsIterResult r;
  if (p.Reset) {
    // A failed reset means there is nothing to iterate. That is answered as "empty", not as an
    // error, and GetNext is not called.
    r.Empty = !c.IterReset();
    if (r.Empty) return Reply::Ok(ToJson(r));
  }
  // Read before GetNext: the call that takes the last namespace still answers "stopped": false.
  if (c.IterIsStopped()) {
    r.Stopped = true;
    return Reply::Ok(ToJson(r));
  }
  auto keys = c.GetNext(p.Count);
  if (!keys.ok()) return Fail(keys.error());
  // Data is optional; creating the list here separates an answer with data from the early ones
  // above, which leave it unset.
  r.Data.emplace();
  // GetNext gives pointers to keys, so each key is converted to JSON at once and no pointer is
  // kept after the call.
  for (const CTunnelKey* k : *keys) r.Data->push_back(TunnelJson(*k));
  return Reply::Ok(ToJson(r));
}

Reply ApiCtxGetInfoHandler::Serve(CThreadCtx& c, const RawParams& params) {
  auto keys = c.UnmarshalTunnels(Bytes(params));
  if (!keys.ok()) return Fail(keys.error());
  OJson out = OJson::array();
  for (const CTunnelKey& k : *keys) {
    CNSCtx* ns = c.GetNs(k);
    // One unknown tunnel fails the whole call, and the information collected for the tunnels
    // before it is dropped.
    if (ns == nullptr)
      return Reply::Fail(kInvalidRequest, "error can't find a valid namespace for this tunnel");
    out.push_back(ToJson(ns->GetInfo()));
  }
  return Reply::Ok(std::move(out));
}

Reply ApiCtxSetDefPluginsHandler::Serve(CThreadCtx& c, const RawParams& params) {
  ApiNsSetDefPlugParams p;
  if (Error e = c.UnmarshalValidate(Bytes(params), p); !e.ok()) return Fail(e);
  // An absent "def_plugs" stores an empty set, answered as null by ctx_get_def_plugins.
  c.DefNsPlugs = std::move(p.DefPlugs);
  return Reply::Ok();
}

Reply ApiCtxGetDefPluginsHandler::Serve(CThreadCtx& c, const RawParams&) {
  // The result record gets its own copy of the defaults, so building the answer cannot change the
  // stored set.
  return Reply::Ok(ToJson(ApiNsGetDefPlugResult{c.DefNsPlugs}));
}

Reply ApiCtxCntHandler::Serve(CThreadCtx& c, const RawParams& params) {
  ApiCntParams p;
  // Stays empty when the call has no parameters, so GeneralCounters can tell that case from
  // parameters that are present but empty.
  std::optional<std::string_view> raw;
  if (params) raw = std::string_view(*params);
  // The first argument is an error from an earlier step. There is none here, because this command
  // looks up no namespace or client, so a successful Error is passed.
  CntCmdAnswer a = GeneralCounters(Error(), *c.GetCounterDbVec(), raw, p);
  if (a.failed()) return Reply::Fail(a.code, a.message);
  // A success without a result gives the plain reply; this check also guards the dereference
  // below.
  if (!a.result) return Reply::Ok();
  return Reply::Ok(std::move(*a.result));
}

// ---- Clients ----

Reply ApiClientAddHandler::Serve(CThreadCtx& c, const RawParams& params) {
  // The same parameter bytes are read twice: here for the tunnel that selects the namespace, and
  // below for the list of clients.
  auto ns = c.GetNsRpc(Bytes(params));
  if (!ns.ok()) return Fail(ns.error());
  auto cmds = UnmarshalClientCmds(Bytes(params));
  if (!cmds.ok()) return Fail(cmds.error());
  // Clients are added one by one in list order. The first failure ends the call, and the clients
  // added before it stay in the namespace.
  for (const CClientCmd& cmd : *cmds) {
    std::unique_ptr<CClient> owned = NewClientCmd(*ns, cmd);
    // The pointer is only lent until the add succeeds. If the namespace refuses the client, owned
    // still holds it and frees it on return.
    if (Error e = (*ns)->AddClient(owned.get()); !e.ok()) return Fail(e);
    CClient* client = owned.release();  // the namespace owns it now
    const MapJsonPlugs* plugs = nullptr;
    // A client's own plugin list replaces the namespace defaults and is not merged with them, so a
    // present but empty list means no plugins at all.
    if (cmd.Plugs) {
      plugs = &*cmd.Plugs;
    } else if ((*ns)->DefClientPlugs) {
      plugs = (*ns)->DefClientPlugs.get();
    }
    if (plugs != nullptr) {
      for (const auto& [name, data] : *plugs) {
        // The client stays in the namespace without further plugins and without resolution.
        if (Error e = client->PluginCtx->addPlugin(name, JsonMarshal(data)); !e.ok()) {
          return Reply::Fail(jsonrpc::ErrorCodeInternal, e.Message());
        }
      }
    }
    // Comes after the plugin loop, so the client has all its plugins when resolution starts.
    client->AttemptResolve();
  }
  return Reply::Ok();
}

Reply ApiClientRemoveHandler::Serve(CThreadCtx& c, const RawParams& params) {
  auto ns = c.GetNsRpc(Bytes(params));
  if (!ns.ok()) return Fail(ns.error());
  auto macs = UnmarshalMacs(Bytes(params));
  if (!macs.ok()) return Fail(macs.error());
  // Works through the list in order. An unknown MAC or a failed removal ends the call, and the
  // clients removed before it are not restored.
  for (const MACKey& mac : *macs) {
    CClient* client = (*ns)->CLookupByMac(mac);
    if (client == nullptr) return Reply::Fail(kInvalidRequest, "client does exits ");
    if (Error e = (*ns)->RemoveClient(client); !e.ok()) return Fail(e);
  }
  return Reply::Ok();
}

Reply ApiClientGetInfoHandler::Serve(CThreadCtx& c, const RawParams& params) {
  auto ns = c.GetNsRpc(Bytes(params));
  if (!ns.ok()) return Fail(ns.error());
  auto macs = UnmarshalMacs(Bytes(params));
  if (!macs.ok()) return Fail(macs.error());
  OJson out = OJson::array();
  for (const MACKey& mac : *macs) {
    CClient* client = (*ns)->CLookupByMac(mac);
    if (client == nullptr) {
      // The MAC is printed as decimal bytes, for example "client with mac: [0 17 34 51 68 85]
      // doesn't exists". As with tunnels, one miss discards the entries already collected.
      return Reply::Fail(kInvalidRequest,
                         fmt::format("client with mac: {} doesn't exists", mac.Bytes()));
    }
    out.push_back(ToJson(client->GetInfo()));
  }
  return Reply::Ok(std::move(out));
}

Reply ApiClientSetDefPluginsHandler::Serve(CThreadCtx& c, const RawParams& params) {
  // This one validates its own parameters before it looks the namespace up.
  ApiClientSetDefPlugParams p;
  if (Error e = c.UnmarshalValidate(Bytes(params), p); !e.ok()) return Fail(e);
  // The stored defaults are touched only after both checks, so a failed call keeps the old ones.
  // Absent "def_plugs" then clears the pointer, while an empty map is stored as a set with no
  // plugins; in both cases, new clients without a list of their own get none.
  auto ns = c.GetNsRpc(Bytes(params));
  if (!ns.ok()) return Fail(ns.error());
  (*ns)->DefClientPlugs =
      p.DefPlugs ? std::make_unique<MapJsonPlugs>(std::move(*p.DefPlugs)) : nullptr;
  return Reply::Ok();
}

Reply ApiClientGetDefPluginsHandler::Serve(CThreadCtx& c, const RawParams& params) {
  auto ns = c.GetNsRpc(Bytes(params));
  if (!ns.ok()) return Fail(ns.error());
  ApiClientGetDefPlugResult r;
  // Copied only when defaults are set; otherwise the optional field stays unset in the answer.
  if ((*ns)->DefClientPlugs) r.DefPlugs = *(*ns)->DefClientPlugs;
  return Reply::Ok(ToJson(r));
}

Reply ApiClientIterHandler::Serve(CThreadCtx& c, const RawParams& params) {
  // The same protocol as ApiCtxIterHandler, but the position is kept in the namespace, so
  // iterating over the clients of one namespace does not move the position in another. The
  // namespace is looked up first, so its error wins over one in the iteration parameters.
  auto ns = c.GetNsRpc(Bytes(params));
  if (!ns.ok()) return Fail(ns.error());
  ApiClientIterParams p;
  if (Error e = c.UnmarshalValidate(Bytes(params), p); !e.ok()) return Fail(e);
  ApiClientIterResult r;
  if (p.Reset) {
    r.Empty = !(*ns)->IterReset();
    if (r.Empty) return Reply::Ok(ToJson(r));
  }
  // Tested before GetNext, so the answer that carries the last clients does not yet say "stopped";
  // the client learns that from one more call.
  if ((*ns)->IterIsStopped()) {
    r.Stopped = true;
    return Reply::Ok(ToJson(r));
  }
  auto macs = (*ns)->GetNext(p.Count);
  if (!macs.ok()) return Fail(macs.error());
  r.Data.emplace();
  // The MACs are copied into the result, so it does not depend on the clients after this point.
  for (const MACKey* m : *macs) r.Data->push_back(*m);
  return Reply::Ok(ToJson(r));
}

}  // namespace

void RegisterBaseCommands() {
  static std::once_flag once;
  // Repeated calls do nothing, so start-up code and tests may each call this without registering a
  // name twice.
  std::call_once(once, [] {
    // One shared instance of each handler serves all calls to its method, which works because the
    // classes have no data members.
    RegisterCB("api_sync_v2", std::make_shared<ApiSyncHandler>(), true);
    RegisterCB("get_version", std::make_shared<ApiGetVersionHandler>(), true);
    RegisterCB("get_plugin_names", std::make_shared<ApiGetPluginNamesHandler>(), false);
    RegisterCB("ping", std::make_shared<ApiPingHandler>(), false);
    RegisterCB("get_methods", std::make_shared<ApiGetMethodsHandler>(), false);
    RegisterCB("shutdown", std::make_shared<ApiShutdownHandler>(), false);
    RegisterCB("logger_set_level", std::make_shared<ApiLoggerSetLevelHandler>(), false);
    RegisterCB("logger_get_info", std::make_shared<ApiLoggerGetInfoHandler>(), false);
    RegisterCB("ctx_add", std::make_shared<ApiCtxAddHandler>(), false);
    RegisterCB("ctx_remove", std::make_shared<ApiCtxRemoveHandler>(), false);
    RegisterCB("ctx_iter", std::make_shared<ApiCtxIterHandler>(), false);
    RegisterCB("ctx_get_info", std::make_shared<ApiCtxGetInfoHandler>(), false);
    RegisterCB("ctx_set_def_plugins", std::make_shared<ApiCtxSetDefPluginsHandler>(), false);
    RegisterCB("ctx_get_def_plugins", std::make_shared<ApiCtxGetDefPluginsHandler>(), false);
    RegisterCB("ctx_cnt", std::make_shared<ApiCtxCntHandler>(), false);
    RegisterCB("ctx_client_add", std::make_shared<ApiClientAddHandler>(), false);
    RegisterCB("ctx_client_remove", std::make_shared<ApiClientRemoveHandler>(), false);
    RegisterCB("ctx_client_get_info", std::make_shared<ApiClientGetInfoHandler>(), false);
    RegisterCB("ctx_client_set_def_plugins", std::make_shared<ApiClientSetDefPluginsHandler>(),
               false);
    RegisterCB("ctx_client_get_def_plugins", std::make_shared<ApiClientGetDefPluginsHandler>(),
               false);
    RegisterCB("ctx_client_iter", std::make_shared<ApiClientIterHandler>(), false);
  });
}

}  // namespace emu
