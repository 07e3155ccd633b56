// ctest-labels: unit;threads
#include "emu/core/base_cmds.h"

#include <gtest/gtest.h>

#include <chrono>
#include <regex>
#include <string>
#include <thread>

#include "emu/core/client_ctx.h"
#include "emu/core/ns_ctx.h"
#include "emu/core/thread_ctx.h"
#include "emu/log/logger.h"

namespace emu {
namespace {

using namespace std::chrono_literals;

// A client-level plugin whose creation fails when its initial data is {"fail":true}.
const PluginRegistrar kClientPlug(
    "BaseCmdsClientPlug",
    std::make_shared<FuncPluginRegister>(
        [](PluginCtx* ctx, std::string_view init) -> Result<std::unique_ptr<PluginBase>> {
          // The check is a plain substring search on the raw initial text, not a JSON lookup.
          // {"fail":true} is refused, and so would any text with "fail" in a name or value, while
          // {} passes.
          if (init.find("fail") != std::string_view::npos) return Error("refused by the test");
          auto p = std::make_unique<PluginBase>();
          // The plugin base is tied to its context while the raw pointer is still at hand; the
          // return then hands ownership to the caller.
          p->InitPluginBase(ctx, p.get());
          return p;
        }),
    nullptr, nullptr);

// A namespace-level plugin that accepts anything.
const PluginRegistrar kNsPlug("BaseCmdsNsPlug", nullptr,
                              std::make_shared<FuncPluginRegister>(
                                  [](PluginCtx* ctx,
                                     std::string_view) -> Result<std::unique_ptr<PluginBase>> {
                                    // The initial data is ignored, so defaults such as {"a":1} can
                                    // be stored and applied without this plugin refusing them.
                                    auto p = std::make_unique<PluginBase>();
                                    p->InitPluginBase(ctx, p.get());
                                    return p;
                                  }),
                              nullptr);

// This is one object member without the surrounding braces. Callers put "{" in front, then either
// close the object or append further members such as "clients" or "macs".
const char* kTun1 = R"("tun":{"vport":1,"tpid":[0,0],"tci":[0,0]})";

// One thread context per test; requests are served through its method table on the test thread,
// which stands in for the main loop (the loop itself runs only in the shutdown test).
class BaseCmds : public testing::Test {
 protected:
  // Registration comes before the context is created, and it runs again for each test because
  // repeated calls do nothing. The context is new every time, so handles, namespaces and clients
  // do not carry over between tests.
  void SetUp() override {
    RegisterBaseCommands();
    ctx = NewThreadCtx(0, 0);
  }

  // Sends {"jsonrpc":"2.0","method":m,"params":params,"id":1}; the API handle is added to object
  // parameters once one was synchronised.
  OJson Call(const std::string& method, const std::string& params = "{}") {
    std::string p = params;
    // Only object parameters can carry the handle. Array parameters such as [1] go out unchanged,
    // and so does everything sent before a handle is stored in api.
    if (!api.empty() && p.size() >= 2 && p[0] == '{') {
      // The handle is spliced in as the first member and substr(1) drops the old opening brace.
      // {"count":2} becomes {"api_h":"X","count":2}; for {} the comma is left out, giving
      // {"api_h":"X"}, since a trailing comma would make the request invalid JSON.
      p = "{\"api_h\":\"" + api + "\"" + (p == "{}" ? "" : ",") + p.substr(1);
    }
    std::string body =
        R"({"jsonrpc":"2.0","method":")" + method + R"(","params":)" + p + R"(,"id":1})";
    // HandleReq runs the request synchronously on this thread, so its effects on the context are
    // visible as soon as Call returns. An unparsable answer is recorded as a failure and yields a
    // default value instead of ending the test.
    auto parsed = JsonParse(ctx->GetRpc().HandleReq(body));
    EXPECT_TRUE(parsed.ok());
    return parsed.ok() ? *parsed : OJson();
  }
  // An unexpected error answer is reported with method and parameters, but the test goes on and
  // gets a default value. Many tests call this just for the side effect and drop the result.
  OJson Ok(const std::string& method, const std::string& params = "{}") {
    OJson a = Call(method, params);
    EXPECT_FALSE(a.contains("error")) << method << " " << params << ": " << JsonMarshal(a);
    return a.contains("result") ? a["result"] : OJson();
  }
  // {"code", "message"} of the error answer.
  std::pair<int64_t, std::string> Err(const std::string& method, const std::string& params = "{}") {
    OJson a = Call(method, params);
    // If the command succeeds against expectation, the pair {0, ""} is returned, so comparisons
    // with a real error code or message fail as well.
    if (!a.contains("error")) {
      ADD_FAILURE() << method << " " << params << " did not fail: " << JsonMarshal(a);
      return {0, ""};
    }
    return {a["error"]["code"].get<int64_t>(), a["error"]["message"].get<std::string>()};
  }
  void Sync() {
    // The request itself is built while api is still empty, so it carries no handle. From here on
    // Call adds the stored one to object parameters.
    api = Ok("api_sync_v2", R"({"name":"EMU","major":1,"minor":1})")["api_h"].get<std::string>();
  }

  std::unique_ptr<CThreadCtx> ctx;
  std::string api;
};

// A version mismatch is answered with an error, yet the handle is created by that same call. Here
// the server has 1:1 and the client asks for 1:2.
TEST_F(BaseCmds, ApiSyncMismatchIssuesTheHandle) {
  auto [code, msg] = Err("api_sync_v2", R"({"name":"EMU","major":1,"minor":2})");
  EXPECT_EQ(code, -32600);
  EXPECT_EQ(msg, "Server API EMU:(1:1) does not match the client API EMU:(1:2) ");
  // The error answer is read here just for code and message, so the handle is fetched from the
  // server side, where two places must agree on it.
  std::string issued = ctx->GetRpc().Mr().GetAPI();
  EXPECT_TRUE(std::regex_match(issued, std::regex("[a-zA-Z]{10}"))) << issued;
  EXPECT_EQ(ctx->apiHandler, issued);
  // A following ordinary call without that handle is refused.
  EXPECT_EQ(Err("ping"),
            std::make_pair(int64_t{-32602}, std::string("Method with not a valid API ")));

  // A good sync, with minor 0 or 1, answers the handle already issued, every time.
  for (const char* p :
       {R"({"name":"EMU","major":1,"minor":0})", R"({"name":"EMU","major":1,"minor":1})"}) {
    // Minor 0 and 1 both pass against server version 1:1, while 2 was refused above. Both answers
    // must repeat the handle from the failed attempt, not a new one.
    EXPECT_EQ(Ok("api_sync_v2", p), OJson({{"api_h", issued}}));
  }
  // Storing the handle by hand does the job of Sync(), so the following ping is accepted.
  api = issued;
  EXPECT_TRUE(Ok("ping").contains("ts"));
}

// Well-formed parameters with the wrong name or version reach the comparison and are echoed in its
// message. Parameters that cannot be decoded fail earlier with -32602.
TEST_F(BaseCmds, ApiSyncBadParams) {
  EXPECT_EQ(Err("api_sync_v2", R"({"name":"XYZ","major":2,"minor":0})").second,
            "Server API EMU:(1:1) does not match the client API XYZ:(2:0) ");
  // The three cases are an array instead of an object, a number for a string, and a major version
  // of 256, which does not fit the uint8_t field and must be refused, not wrapped to 0.
  for (const char* p : {R"([1])", R"({"name":5})", R"({"name":"EMU","major":256,"minor":1})"}) {
    EXPECT_EQ(Err("api_sync_v2", p), std::make_pair(int64_t{-32602}, std::string("Invalid params")))
        << p;
  }
}

TEST_F(BaseCmds, VersionPingPluginNames) {
  // get_version needs no handle and ignores its parameters.
  Sync();
  // The body is written by hand because Call() would add the handle after Sync(). It also leaves
  // out "params" altogether.
  std::string body = R"({"jsonrpc":"2.0","method":"get_version","id":3})";
  auto v = JsonParse(ctx->GetRpc().HandleReq(body));
  ASSERT_TRUE(v.ok());
  OJson r = (*v)["result"];
  std::vector<std::string> keys;
  for (auto it = r.begin(); it != r.end(); ++it) keys.push_back(it.key());
  // The keys are compared as a sequence, so the order of the fields in ApiGetVersionResult is part
  // of the check.
  EXPECT_EQ(keys, (std::vector<std::string>{"built_by", "build_date", "build_time", "commit",
                                            "mode", "version"}));
  EXPECT_EQ(r["version"], "0.3.0");
  EXPECT_EQ(r["mode"], "emulation");
  EXPECT_EQ(r["built_by"], "");
  EXPECT_TRUE(
      std::regex_match(r["build_date"].get<std::string>(), std::regex(R"(\d{4}-\d{2}-\d{2})")));
  EXPECT_TRUE(
      std::regex_match(r["build_time"].get<std::string>(), std::regex(R"(\d{2}:\d{2}:\d{2})")));

  double ts = Ok("ping")["ts"].get<double>();
  EXPECT_GE(ts, 0);
  EXPECT_LE(ts, 59);

  OJson names = Ok("get_plugin_names");
  ASSERT_TRUE(names.is_array());
  // Membership is tested instead of the whole list, since the registry may hold other plugins.
  // Both test plugins must be listed although one is registered for clients and the other for
  // namespaces.
  EXPECT_NE(std::find(names.begin(), names.end(), "BaseCmdsClientPlug"), names.end());
  EXPECT_NE(std::find(names.begin(), names.end(), "BaseCmdsNsPlug"), names.end());

  // regex_match has to cover the whole text, so the line order and the final newline count. The
  // commit may be empty; an empty user still leaves the space after the colon.
  EXPECT_TRUE(std::regex_match(VersionText(),
                               std::regex("Build Version: 0\\.3\\.0\nBuild commit: [^\n]*\n"
                                          "Build time: \\d{4}-\\d{2}-\\d{2} \\d{2}:\\d{2}:\\d{2}\n"
                                          "Build user: \n")))
      << VersionText();
}

TEST_F(BaseCmds, LoggerLevels) {
  // The reference stays bound to the logger that the commands look up by name, so level changes
  // made through requests can be read from it directly.
  Logger& log = GetOrCreateLogger("BaseCmdsTest", Level::Info);
  Sync();
  // The level name is given in upper case and must still be recognised.
  Ok("logger_set_level", R"({"service":"BaseCmdsTest","level":"WARN"})");
  EXPECT_EQ(log.GetLevel(), Level::Warn);
  // An unknown level is answered with -32602, an unknown service with -32600. The check after it
  // makes sure the refused request left the level at warn.
  EXPECT_EQ(Err("logger_set_level", R"({"service":"BaseCmdsTest","level":"loud"})"),
            std::make_pair(int64_t{-32602}, std::string("unrecognized level: \"loud\"")));
  EXPECT_EQ(log.GetLevel(), Level::Warn);
  EXPECT_EQ(Err("logger_set_level", R"({"service":"no such service","level":"info"})"),
            std::make_pair(int64_t{-32600},
                           std::string("can't find logger for service no such service")));
  EXPECT_EQ(
      Err("logger_set_level", R"({"service":"BaseCmdsTest","level":5})"),
      std::make_pair(int64_t{-32600},
                     std::string("jsonrpc: code: -32602, message: Invalid params, data: <nil>")));
  // An empty level means info.
  Ok("logger_set_level", R"({"service":"BaseCmdsTest","level":""})");
  // The level was warn before the request, so reading info here shows that the empty string really
  // changed it.
  EXPECT_EQ(log.GetLevel(), Level::Info);

  // The level is set directly on the logger, so the listing has to report its current state and
  // not the last level sent by a request.
  log.SetLevel(Level::Error);
  OJson info = Ok("logger_get_info");
  ASSERT_TRUE(info.is_array());
  EXPECT_NE(
      std::find(info.begin(), info.end(), OJson({{"service", "BaseCmdsTest"}, {"level", "error"}})),
      info.end())
      << JsonMarshal(info);
}

TEST_F(BaseCmds, NamespaceIteration) {
  Sync();
  for (const char* p :
       {R"({"reset":true,"count":0})", R"({"reset":true,"count":256})", R"({"reset":true})"}) {
    // A count of 0 and a missing count are both refused because the field is required. 256 fits
    // the uint16_t field, so it is the upper limit of 255 that rejects it, not the decoding.
    auto [code, msg] = Err("ctx_iter", p);
    EXPECT_EQ(code, -32600) << p;
    EXPECT_NE(msg.find("Error:Field validation for 'count'"), std::string::npos) << msg;
  }
  // With no namespaces at all the answer says "empty", not "stopped", and data is null instead of
  // an empty list.
  EXPECT_EQ(JsonMarshal(Ok("ctx_iter", R"({"reset":true,"count":255})")),
            R"({"empty":true,"stopped":false,"data":null})");

  Ok("ctx_add", R"({"tunnels":[{"vport":1,"tpid":[0,0],"tci":[0,0]},)"
                R"({"vport":2,"tpid":[0,0],"tci":[5,0]},{"vport":3,"tpid":[0,0],"tci":[0,0]}]})");
  // Two of the three namespaces fit in this piece. The second was added with tpid 0 and a nonzero
  // tci and comes back with tpid 33024; the ones with tci 0 keep tpid 0.
  EXPECT_EQ(
      JsonMarshal(Ok("ctx_iter", R"({"reset":true,"count":2})")),
      R"({"empty":false,"stopped":false,"data":[{"vport":1,"tpid":[0,0],"tci":[0,0],"plugs":null},)"
      R"({"vport":2,"tpid":[33024,0],"tci":[5,0],"plugs":null}]})");
  // The call that takes the last namespace still answers "stopped": false ...
  EXPECT_EQ(
      JsonMarshal(Ok("ctx_iter", R"({"count":2})")),
      R"({"empty":false,"stopped":false,"data":[{"vport":3,"tpid":[0,0],"tci":[0,0],"plugs":null}]})");
  // ... the next one answers stopped.
  EXPECT_EQ(JsonMarshal(Ok("ctx_iter", R"({"count":2})")),
            R"({"empty":false,"stopped":true,"data":null})");

  // A namespace added during an iteration interrupts it until the next reset.
  EXPECT_EQ(Ok("ctx_iter", R"({"reset":true,"count":1})")["data"].size(), 1u);
  // The iteration has delivered one of three namespaces when the fourth is added, so the next call
  // has a position that is no longer valid.
  Ok("ctx_add", R"({"tunnels":[{"vport":4,"tpid":[0,0],"tci":[0,0]}]})");
  EXPECT_EQ(Err("ctx_iter", R"({"count":1})"),
            std::make_pair(int64_t{-32600},
                           std::string(" iterator was interrupted , reset and start again ")));
  // The reset clears the interruption, and the new walk returns the three earlier namespaces plus
  // the added one.
  EXPECT_EQ(Ok("ctx_iter", R"({"reset":true,"count":255})")["data"].size(), 4u);
}

TEST_F(BaseCmds, NamespaceAddInfoRemove) {
  Sync();
  Ok("ctx_add",
     R"({"tunnels":[{"vport":7,"tpid":[0,0],"tci":[9,0],"plugs":{"BaseCmdsNsPlug":{}}}]})");
  // The same tunnel is added twice; the second attempt must fail, even without plugins.
  EXPECT_EQ(Err("ctx_add", R"({"tunnels":[{"vport":7,"tpid":[0,0],"tci":[9,0]}]})").first, -32600);
  // The look-up is made with tpid 0 although the record shows 33024, so the tunnel in a request is
  // normalised the same way for adding and for finding.
  EXPECT_EQ(
      JsonMarshal(Ok("ctx_get_info", R"({"tunnels":[{"vport":7,"tpid":[0,0],"tci":[9,0]}]})")),
      R"([{"vport":7,"tci":[9,0],"tpid":[33024,0],"active_clients":0,"plug_names":["BaseCmdsNsPlug"]}])");
  EXPECT_EQ(Err("ctx_add", R"({"tunnels":[{"vport":8,"plugs":{"NoSuchPlugin":{}}}]})"),
            std::make_pair(int64_t{-32600}, std::string("plugin NoSuchPlugin does not exist")));
  Ok("ctx_remove", R"({"tunnels":[{"vport":7,"tpid":[0,0],"tci":[9,0]}]})");
  EXPECT_EQ(Err("ctx_get_info", R"({"tunnels":[{"vport":7,"tpid":[0,0],"tci":[9,0]}]})"),
            std::make_pair(int64_t{-32600},
                           std::string("error can't find a valid namespace for this tunnel")));
  // This message differs from the one of ctx_get_info just by its leading space, so the two texts
  // cannot be shared.
  EXPECT_EQ(Err("ctx_remove", R"({"tunnels":[{"vport":7,"tpid":[0,0],"tci":[9,0]}]})"),
            std::make_pair(int64_t{-32600},
                           std::string(" error can't find a valid namespace for this tunnel")));
}

TEST_F(BaseCmds, DefaultPlugins) {
  Sync();
  EXPECT_EQ(JsonMarshal(Ok("ctx_get_def_plugins")), R"({"def_plugs":null})");
  Ok("ctx_set_def_plugins", R"({"def_plugs":{"BaseCmdsNsPlug":{"a":1}}})");
  EXPECT_EQ(JsonMarshal(Ok("ctx_get_def_plugins")), R"({"def_plugs":{"BaseCmdsNsPlug":{"a":1}}})");
  // A namespace that names no plugins gets the defaults.
  Ok("ctx_add", R"({"tunnels":[{"vport":1}]})");
  EXPECT_EQ(Ok("ctx_get_info", R"({"tunnels":[{"vport":1}]})")[0]["plug_names"],
            OJson({"BaseCmdsNsPlug"}));
  // An object without "def_plugs" leaves the optional field unset, which replaces the stored
  // defaults with null.
  Ok("ctx_set_def_plugins", "{}");
  EXPECT_EQ(JsonMarshal(Ok("ctx_get_def_plugins")), R"({"def_plugs":null})");

  // Client defaults live in the namespace; the parameters are validated before the look-up.
  EXPECT_EQ(Err("ctx_client_set_def_plugins", R"({"tun":{"vport":9},"def_plugs":5})").second,
            "json: cannot unmarshal number 5 into field def_plugs of type map[string]object");
  // The same unknown namespace with a valid "def_plugs" now gets past the decoding and fails in
  // the look-up, which proves the order of the two steps.
  EXPECT_EQ(Err("ctx_client_set_def_plugins", R"({"tun":{"vport":9},"def_plugs":{}})").second,
            " error there is no valid namespace for this tunnel ");
  std::string tun = R"({"tun":{"vport":1}})";
  EXPECT_EQ(JsonMarshal(Ok("ctx_client_get_def_plugins", tun)), R"({"def_plugs":null})");
  Ok("ctx_client_set_def_plugins", R"({"tun":{"vport":1},"def_plugs":{"BaseCmdsClientPlug":{}}})");
  EXPECT_EQ(JsonMarshal(Ok("ctx_client_get_def_plugins", tun)),
            R"({"def_plugs":{"BaseCmdsClientPlug":{}}})");
  // The client names no plugins, so it must receive the defaults set just before; the information
  // record below confirms it.
  Ok("ctx_client_add", R"({"tun":{"vport":1},"clients":[{"mac":[0,0,1,0,0,1]}]})");
  EXPECT_EQ(
      Ok("ctx_client_get_info", R"({"tun":{"vport":1},"macs":[[0,0,1,0,0,1]]})")[0]["plug_names"],
      OJson({"BaseCmdsClientPlug"}));
}

TEST_F(BaseCmds, Counters) {
  Sync();
  OJson all = Ok("ctx_cnt", R"({"zero":true})");
  ASSERT_TRUE(all.is_object());
  EXPECT_TRUE(all.contains("timerw")) << JsonMarshal(all);
  OJson masked = Ok("ctx_cnt", R"({"zero":true,"mask":["timerw"]})");
  // The request differs from the first one just by its mask, so the single remaining entry shows
  // that the mask filters the tree.
  EXPECT_EQ(masked.size(), 1u) << JsonMarshal(masked);
  EXPECT_TRUE(Ok("ctx_cnt", R"({"meta":true})").contains("timerw"));
  // A clear request is answered with true, not with a counter tree.
  EXPECT_EQ(Ok("ctx_cnt", R"({"clear":true})"), OJson(true));
  EXPECT_EQ(Err("ctx_cnt", R"({"mask":"timerw"})").first, -32600);
}

TEST_F(BaseCmds, ClientAddGetInfoRemove) {
  Sync();
  // No namespace: refused before any client is created.
  EXPECT_EQ(
      Err("ctx_client_add", std::string("{") + kTun1 + R"(,"clients":[{"mac":[0,0,1,0,0,1]}]})"),
      std::make_pair(int64_t{-32600},
                     std::string(" error there is no valid namespace for this tunnel ")));
  Ok("ctx_add", R"({"tunnels":[{"vport":1,"tpid":[0,0],"tci":[0,0]}]})");
  // The client refused earlier must not appear once its namespace exists. The key is built from
  // the same JSON text that the requests use.
  EXPECT_EQ(ctx->GetNs(ctx->UnmarshalTunnel(std::string("{") + kTun1 + "}").value())->ClientCount(),
            0u);
  EXPECT_EQ(Err("ctx_client_add", std::string("{") + kTun1 + "}").first, -32600);  // no "clients"

  Ok("ctx_client_add",
     std::string("{") + kTun1 +
         R"(,"clients":[{"mac":[0,0,1,0,0,1],"ipv4":[10,0,0,1],"ipv4_force_dg":true,)"
         R"("ipv6_force_dg":true},{"mac":[0,0,1,0,0,2],"ipv4_mtu":0}]})");
  // A duplicate MAC ends the command; the client before it stays.
  EXPECT_EQ(
      Err("ctx_client_add", std::string("{") + kTun1 +
                                R"(,"clients":[{"mac":[0,0,1,0,0,3]},{"mac":[0,0,1,0,0,1]}]})"),
      std::make_pair(int64_t{-32600},
                     std::string(" client with the same MAC [0 0 1 0 0 1] already exist")));
  // A failing plugin answers -32603; the client stays without it.
  EXPECT_EQ(
      Err("ctx_client_add",
          std::string("{") + kTun1 +
              R"(,"clients":[{"mac":[0,0,1,0,0,4],"plugs":{"BaseCmdsClientPlug":{"fail":true}}}]})"),
      std::make_pair(int64_t{-32603},
                     std::string("could not add plugin BaseCmdsClientPlug: refused by the test")));

  // The clients are asked for in the order 2, 1, 4 and must come back in that order. An "ipv4_mtu"
  // of 0 ended up as 1500, and client 4 exists with an empty plugin list after its plugin failed.
  OJson info =
      Ok("ctx_client_get_info",
         std::string("{") + kTun1 + R"(,"macs":[[0,0,1,0,0,2],[0,0,1,0,0,1],[0,0,1,0,0,4]]})");
  ASSERT_EQ(info.size(), 3u);
  EXPECT_EQ(info[0]["ipv4_mtu"], 1500);
  EXPECT_EQ(info[1]["ipv4"], OJson({10, 0, 0, 1}));
  EXPECT_EQ(info[2]["plug_names"], OJson::array());
  EXPECT_EQ(Err("ctx_client_get_info", std::string("{") + kTun1 + R"(,"macs":[[0,0,1,0,0,9]]})"),
            std::make_pair(int64_t{-32600},
                           std::string("client with mac: [0 0 1 0 0 9] doesn't exists")));

  // Removal stops at the first missing client; earlier removals stay, later ones are not done.
  EXPECT_EQ(Err("ctx_client_remove", std::string("{") + kTun1 +
                                         R"(,"macs":[[0,0,1,0,0,1],[0,0,1,0,0,9],[0,0,1,0,0,2]]})"),
            std::make_pair(int64_t{-32600}, std::string("client does exits ")));
  // Client 1 came before the missing client 9 and is gone; client 2 came after it and must still
  // be there.
  CNSCtx* ns = ctx->GetNs(ctx->UnmarshalTunnel(std::string("{") + kTun1 + "}").value());
  EXPECT_FALSE(ns->HasClient(MACKey{{0, 0, 1, 0, 0, 1}}));
  EXPECT_TRUE(ns->HasClient(MACKey{{0, 0, 1, 0, 0, 2}}));
  EXPECT_EQ(
      Err("ctx_client_remove", std::string("{") + kTun1 + R"(,"macs":[[0,0,0,0,0,0]]})").second,
      "client does exits ");
  // A namespace with clients cannot be removed.
  EXPECT_EQ(Err("ctx_remove", R"({"tunnels":[{"vport":1}]})").second,
            "ns with tunnel [1 0 0 0 0 0 0 0 0 0 0 0] still has active clients, remove them");
}

TEST_F(BaseCmds, ClientIteration) {
  Sync();
  Ok("ctx_add", R"({"tunnels":[{"vport":1,"tpid":[0,0],"tci":[0,0]}]})");
  // The object is left open on purpose: each request below appends its own members and the closing
  // brace.
  std::string tun = std::string("{") + kTun1;
  EXPECT_EQ(JsonMarshal(Ok("ctx_client_iter", tun + R"(,"reset":true,"count":2})")),
            R"({"empty":true,"stopped":false,"data":null})");
  EXPECT_EQ(Err("ctx_client_iter", tun + R"(,"reset":true,"count":256})").first, -32600);
  Ok("ctx_client_add",
     tun + R"(,"clients":[{"mac":[0,0,1,0,0,1]},{"mac":[0,0,1,0,0,2]},{"mac":[0,0,1,0,0,3]}]})");
  EXPECT_EQ(JsonMarshal(Ok("ctx_client_iter", tun + R"(,"reset":true,"count":2})")),
            R"({"empty":false,"stopped":false,"data":[[0,0,1,0,0,1],[0,0,1,0,0,2]]})");
  EXPECT_EQ(JsonMarshal(Ok("ctx_client_iter", tun + R"(,"count":2})")),
            R"({"empty":false,"stopped":false,"data":[[0,0,1,0,0,3]]})");
  // The piece with the last client did not say so; a caller has to keep asking until "stopped" is
  // true, which comes with null data.
  EXPECT_EQ(JsonMarshal(Ok("ctx_client_iter", tun + R"(,"count":2})")),
            R"({"empty":false,"stopped":true,"data":null})");
  EXPECT_EQ(Err("ctx_client_iter", R"({"tun":{"vport":2},"reset":true,"count":2})").second,
            " error there is no valid namespace for this tunnel ");
}

TEST_F(BaseCmds, ShutdownEndsTheMainLoopAfterTheAnswer) {
  // A negative time cannot be stored in the unsigned field, so the request fails and must not mark
  // the context for shutdown.
  EXPECT_EQ(Err("shutdown", R"({"time":-1})").first, -32600);
  EXPECT_FALSE(ctx->IsMarkedForShutdown());
  ctx->WithDummyVeth();
  // The placeholder error makes the assertion below print "not run" if the thread never stores an
  // answer.
  emu::Result<jsonrpc::Response> answer = Error("not run");
  // The request needs its own thread because the main loop occupies this one. It goes through the
  // entry point without the handle check, as no Sync() was made.
  std::thread client([&] {
    answer = ctx->RunRpcChanNoApiValidateBytes(
        R"({"jsonrpc":"2.0","method":"shutdown","params":{"time":0},"id":1})");
  });
  // The loop has to run before the join: the client thread waits for an answer that the loop
  // produces, so joining first would block forever.
  ctx->MainLoop();  // returns once the shutdown request was served
  // The join also orders the write to answer before the reads below; without it the two threads
  // would race.
  client.join();
  EXPECT_TRUE(ctx->IsMarkedForShutdown());
  ASSERT_TRUE(answer.ok()) << answer.error().Message();
  ASSERT_TRUE(answer->Result.has_value());
  EXPECT_EQ(*answer->Result, jsonrpc::Json(true));
  ctx->Delete();
}

}  // namespace
}  // namespace emu
