/*
 * Exposes the proxy plugin through JSON-RPC: start and stop, configuration, counters, exporters
 * and statistics. A call enters a handler's ServeJSONRPC, which finds the plugin of the calling
 * thread context and passes it to that handler's static Serve, or answers with an error when the
 * context has no plugin. The handlers hold no state of their own, so what they read or change
 * belongs to the plugin. registerRpcMethods has to run before the methods can be reached by name.
 */
#include "emu/plugins/vexa_proxy/rpc_methods.h"

#include <fmt/format.h>

#include "emu/core/counter_cmds.h"
#include "emu/core/counters.h"
#include "emu/core/rpc_server.h"
#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/proxy_control.h"
#include "emu/plugins/vexa_proxy/udp_proxy.h"
#include "emu/plugins/vexa_proxy/vexa_proxy.h"
#include "emu/util/fatal.h"

namespace vexa {
namespace {

using jsonrpc::RawParams;
using jsonrpc::Reply;

constexpr jsonrpc::ErrorCode kInvalidRequest = jsonrpc::ErrorCodeInvalidRequest;

// The plugin of the calling thread context, or the error answer.
VexaProxyS* Plugin(void* ctx, Reply* err) {
  // A null context is a programming error in the caller and ends in Fatal, while a context without
  // the plugin is an ordinary condition that the client gets as an error reply.
  if (ctx == nullptr) emu::Fatal("vexa proxy RPC called without a thread context");
  VexaProxyS* p = FindVexaProxy(static_cast<emu::CThreadCtx*>(ctx));
  if (p == nullptr) *err = invalidParams("udp proxy plugin doesn't exist");
  return p;
}

// Generates a handler class whose Serve is only declared, so each use needs a matching definition
// below. Serve takes the plugin by reference because the null case has already been answered.
#define VEXA_RPC_HANDLER(Name)                                        \
  class Name : public jsonrpc::Handler {                              \
   public:                                                            \
    Reply ServeJSONRPC(void* ctx, const RawParams& params) override { \
      Reply err;                                                      \
      VexaProxyS* p = Plugin(ctx, &err);                              \
      if (p == nullptr) return err;                                   \
      return Serve(*p, params);                                       \
    }                                                                 \
                                                                      \
   private:                                                           \
    static Reply Serve(VexaProxyS& p, const RawParams& params);       \
  }

VEXA_RPC_HANDLER(ApiUdpProxyStartHandler);
VEXA_RPC_HANDLER(ApiUdpProxyStopHandler);
VEXA_RPC_HANDLER(ApiVexaProxyGetConfHandler);
VEXA_RPC_HANDLER(ApiVexaProxyGetCntrHandler);
VEXA_RPC_HANDLER(ApiVexaProxyGetExportersHandler);
VEXA_RPC_HANDLER(ApiVexaProxyGetStatsHandler);

// Whatever Start reports (also "already started") the answer is true; rpc_start shows the call.
Reply ApiUdpProxyStartHandler::Serve(VexaProxyS& p, const RawParams&) {
  UdpProxy* u = p.GetUdpProxy();
  // Counted before the call, so that a start which is refused still shows up in the counter.
  u->GetCounters().rpcStart++;
  (void)u->Start(true, true);
  return Reply::Ok();
}

Reply ApiUdpProxyStopHandler::Serve(VexaProxyS& p, const RawParams&) {
  UdpProxy* u = p.GetUdpProxy();
  u->GetCounters().rpcStop++;
  (void)u->Stop();
  return Reply::Ok();
}

Reply ApiVexaProxyGetConfHandler::Serve(VexaProxyS& p, const RawParams&) {
  // The reply is built from the result of WithoutSecrets, not from the configuration itself; keep
  // that call in place when changing this, since the reply goes to the RPC client.
  return Reply::Ok(emu::ToJson(WithoutSecrets(p.GetConfig())));
}

Reply ApiVexaProxyGetCntrHandler::Serve(VexaProxyS& p, const RawParams& params) {
  emu::ApiCntParams cp;
  // Stays unset when the call carries no parameters, which keeps that case distinct from an empty
  // text. Otherwise it is a view into params, not a copy, so it must not be kept beyond this call.
  std::optional<std::string_view> raw;
  if (params) raw = std::string_view(*params);
  emu::CntCmdAnswer a = emu::GeneralCounters(emu::Error(), *p.GetCdbv(), raw, cp);
  // Three outcomes: a failure keeps its own code and message, success without a result becomes a
  // bare Ok, and a result is moved into the reply.
  if (a.failed()) return Reply::Fail(a.code, a.message);
  if (!a.result) return Reply::Ok();
  return Reply::Ok(std::move(*a.result));
}

Reply ApiVexaProxyGetExportersHandler::Serve(VexaProxyS& p, const RawParams&) {
  ExportersList list;
  p.GetTrafficFilter()->GetExportersList(list, false);
  return Reply::Ok(emu::ToJson(list));
}

// Absolute values; "control" is a relaxed copy of the polling thread's live counters.
Reply ApiVexaProxyGetStatsHandler::Serve(VexaProxyS& p, const RawParams&) {
  ProxyControl* pc = p.GetProxyControl();
  ProxyStats s = pc->GetProxyStatsHandler();
  // Replaces the control part of the local record, so this must follow the line that fills s and
  // precede the conversion to JSON.
  s.Control = pc->GetCounters();
  return Reply::Ok(emu::ToJson(s));
}

}  // namespace

// The prefix is put before whatever text is given, so a missing plugin reads "Could not parse
// params: udp proxy plugin doesn't exist".
Reply invalidParams(const std::string& text) {
  return Reply::Fail(kInvalidRequest, fmt::format("Could not parse params: {}", text));
}

// One shared handler object per method is enough for several thread contexts, because the plugin
// is looked up anew on each call.
void registerRpcMethods() {
  emu::RegisterCB("vexa_proxy_start", std::make_shared<ApiUdpProxyStartHandler>(), false);
  emu::RegisterCB("vexa_proxy_stop", std::make_shared<ApiUdpProxyStopHandler>(), false);
  emu::RegisterCB("vexa_proxy_get_conf", std::make_shared<ApiVexaProxyGetConfHandler>(), false);
  emu::RegisterCB("vexa_proxy_get_cntrs", std::make_shared<ApiVexaProxyGetCntrHandler>(), false);
  emu::RegisterCB("vexa_proxy_get_exporters", std::make_shared<ApiVexaProxyGetExportersHandler>(),
                  false);
  emu::RegisterCB("vexa_proxy_get_stats", std::make_shared<ApiVexaProxyGetStatsHandler>(), false);
}

}  // namespace vexa
