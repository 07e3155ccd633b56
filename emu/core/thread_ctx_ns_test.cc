/*
 * Checks adding, removing, walking and looking up namespaces, both by direct calls and through the
 * helpers that take JSON parameters. The fixture builds a new thread context for each test and
 * calls it on the test's own thread, without running the main loop. A small plugin registered
 * under the name "nsplug" lets the tests see removal notices and provoke a failing plugin
 * creation. Error texts are compared in full, including their leading and trailing spaces, so a
 * changed message breaks a test. Where NDEBUG is not defined, a death test also covers table
 * changes made from a thread other than the owner.
 */
#include <gtest/gtest.h>
#include <unistd.h>

#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "emu/core/client_ctx.h"
#include "emu/core/ns_ctx.h"
#include "emu/core/thread_ctx.h"
#include "emu/core/timer_ctx.h"

namespace emu {
namespace {

// A namespace- and client-level plugin that counts its removal notices.
class NsPlug : public PluginBase, public IPluginIf {
 public:
  void OnEvent(const std::string&, const std::any&, const std::any&) override {}
  void OnRemove(PluginCtx*) override { removed++; }
  int removed = 0;
};
// The refusal compares the exact text, so it depends on AddNsRpcSlice passing the plugin's data on
// as compact JSON without spaces.
Result<std::unique_ptr<PluginBase>> NewNsPlug(PluginCtx* ctx, std::string_view init) {
  if (init == R"({"fail":true})") return Error("refused");
  auto p = std::make_unique<NsPlug>();
  // Passes the object itself as the extension, which is how the removal test gets an NsPlug back
  // through GetExt.
  p->InitPluginBase(ctx, p.get());
  p->RegisterEvents(ctx, {"x"}, p.get());
  return std::unique_ptr<PluginBase>(std::move(p));
}
// Being a namespace-scope object, it registers the name before the tests run. The same factory
// fills the first two slots, so the plugin can be attached to clients and to namespaces.
const PluginRegistrar kNsPlug("nsplug", std::make_shared<FuncPluginRegister>(NewNsPlug),
                              std::make_shared<FuncPluginRegister>(NewNsPlug), nullptr);

CTunnelKey Key(uint16_t vport) {
  CTunnelKey k;
  k.Set(CTunnelData{vport, {0, 0}});
  return k;
}

std::string Tun(uint16_t vport) {
  return R"({"vport":)" + std::to_string(vport) + "}";
}

class NsTableTest : public testing::Test {
 protected:
  // A failed ASSERT_TRUE leaves this helper but not the test that called it; the test goes on with
  // the failure recorded.
  void Add(uint16_t vport) {
    ASSERT_TRUE(ctx->AddNs(Key(vport), NewNSCtx(ctx.get(), Key(vport))).ok());
  }
  // Turns the key pointers into vport numbers, so that the expected order can be written as plain
  // values. An error is recorded as a failure and gives an empty list.
  std::vector<uint16_t> Next(uint32_t count) {
    auto r = ctx->GetNext(count);
    EXPECT_TRUE(r.ok()) << r.error().What();
    std::vector<uint16_t> v;
    if (r.ok()) {
      for (const CTunnelKey* k : *r) v.push_back(k->Vport());
    }
    return v;
  }
  // A call that unexpectedly succeeds yields "no error", which then fails the comparison with the
  // expected message.
  std::string NextError(uint32_t count) {
    auto r = ctx->GetNext(count);
    return r.ok() ? "no error" : r.error().What();
  }

  std::unique_ptr<CThreadCtx> ctx = NewThreadCtx(0, 0);
};

TEST_F(NsTableTest, AddTwiceFailsWithTheKeyBytes) {
  Add(1);
  CNSCtx* dup = NewNSCtx(ctx.get(), Key(1));
  Error e = ctx->AddNs(Key(1), dup);
  delete dup;  // refused: still the caller's
  // The key prints as twelve bytes with the low byte of the vport first, so vport 1 without tags
  // is a 1 followed by eleven zeros.
  EXPECT_EQ(e.What(), "ns with tunnel [1 0 0 0 0 0 0 0 0 0 0 0] already exists");
  // The refused second add is not counted.
  EXPECT_EQ(ctx->stats.addNs, 1u);
  EXPECT_TRUE(ctx->HasNs(Key(1)));
  EXPECT_NE(ctx->GetNs(Key(1)), nullptr);
  EXPECT_EQ(ctx->GetNs(Key(2)), nullptr);
}

TEST_F(NsTableTest, IterationInPieces) {
  EXPECT_FALSE(ctx->IterReset()) << "empty table";
  EXPECT_TRUE(ctx->IterIsStopped());
  EXPECT_EQ(NextError(1), " Iterator is not ready- reset the iterator");
  Add(1);
  Add(2);
  Add(3);

  ASSERT_TRUE(ctx->IterReset());
  EXPECT_EQ(Next(0), std::vector<uint16_t>{}) << "count 0 changes nothing";
  EXPECT_FALSE(ctx->IterIsStopped());
  EXPECT_EQ(Next(2), (std::vector<uint16_t>{1, 2}));
  EXPECT_FALSE(ctx->IterIsStopped());
  // Two are asked for and one is left: the short answer also ends the walk, so the next call is an
  // error.
  EXPECT_EQ(Next(2), (std::vector<uint16_t>{3}));
  EXPECT_TRUE(ctx->IterIsStopped());
  EXPECT_EQ(NextError(2), " Iterator is not ready- reset the iterator");

  // Exactly the number left: the call that takes the last one ends the walk too.
  ASSERT_TRUE(ctx->IterReset());
  EXPECT_EQ(Next(3), (std::vector<uint16_t>{1, 2, 3}));
  EXPECT_TRUE(ctx->IterIsStopped());
}

TEST_F(NsTableTest, ChangesInterruptTheIteration) {
  Add(1);
  ASSERT_TRUE(ctx->IterReset());
  Add(2);
  EXPECT_EQ(NextError(5), " iterator was interrupted , reset and start again ");
  // The failed call does not clear the interruption; a new IterReset is needed.
  EXPECT_EQ(NextError(5), " iterator was interrupted , reset and start again ") << "until reset";
  ASSERT_TRUE(ctx->IterReset());
  // The iterator stands on the very namespace removed here, so the next GetNext has to stop at the
  // epoch test before it touches that node.
  ASSERT_TRUE(ctx->RemoveNs(Key(1)).ok());
  EXPECT_EQ(NextError(5), " iterator was interrupted , reset and start again ");
  ASSERT_TRUE(ctx->IterReset());
  EXPECT_EQ(Next(5), (std::vector<uint16_t>{2}));
}

TEST_F(NsTableTest, RemoveTellsPluginsAndRefusesWhileClientsAreActive) {
  EXPECT_EQ(ctx->RemoveNs(Key(9)).What(),
            "ns with tunnel [9 0 0 0 0 0 0 0 0 0 0 0] does not exist, could not remove");
  // Only vport 1 gets the plugin; vport 2 is there to remain in the table after the removal.
  ASSERT_TRUE(
      ctx->AddNsRpcSlice(R"({"tunnels":[{"vport":1,"plugs":{"nsplug":{}}},{"vport":2}]})").ok());
  CNSCtx* ns = ctx->GetNs(Key(1));
  ASSERT_NE(ns, nullptr);
  NsPlug* plug = ns->PluginCtx->Get("nsplug")->GetExt<NsPlug>();
  ASSERT_NE(plug, nullptr);

  MACKey mac{};
  mac[5] = 1;
  auto client = NewClient(ns, mac, Ipv4Key{}, Ipv6Key{}, Ipv4Key{});
  // The client is released from its unique_ptr after the add has succeeded; if the assertion
  // failed, the unique_ptr would still delete it.
  ASSERT_TRUE(ns->AddClient(client.get()).ok());
  CClient* c = client.release();  // the namespace owns it now

  Error e = ctx->RemoveNs(Key(1));
  EXPECT_EQ(e.What(),
            "ns with tunnel [1 0 0 0 0 0 0 0 0 0 0 0] still has active clients, remove them");
  // The refusal comes before OnRemove, so the plugin has not been told anything.
  EXPECT_EQ(plug->removed, 0);
  ASSERT_TRUE(ctx->IterReset());
  EXPECT_EQ(Next(5), (std::vector<uint16_t>{1, 2})) << "still listed and iterable";

  ASSERT_TRUE(ns->RemoveClient(c).ok());
  ASSERT_TRUE(ctx->RemoveNs(Key(1)).ok());
  EXPECT_EQ(ctx->stats.removeNs, 1u);
  // activeNs is derived and stays stale until PreUpdate: two added less one removed gives 1.
  ctx->stats.PreUpdate();
  EXPECT_EQ(ctx->stats.activeNs, 1u);
  EXPECT_FALSE(ctx->HasNs(Key(1)));
  ASSERT_TRUE(ctx->IterReset());
  EXPECT_EQ(Next(5), (std::vector<uint16_t>{2}));
}

TEST_F(NsTableTest, AddNsRpcSliceStopsAtTheFirstError) {
  // Default plugins apply to tunnels without their own.
  ctx->DefNsPlugs = MapJsonPlugs{{"nsplug", OJson::object()}};
  ASSERT_TRUE(ctx->AddNsRpcSlice(R"({"tunnels":[{"vport":1}]})").ok());
  EXPECT_NE(ctx->GetNs(Key(1))->PluginCtx->Get("nsplug"), nullptr);

  // Vport 2 is added, vport 1 is the duplicate from the request above, and vport 3 is not reached.
  Error dup = ctx->AddNsRpcSlice(R"({"tunnels":[{"vport":2},{"vport":1},{"vport":3}]})");
  EXPECT_EQ(dup.What(), " error there is a valid namespace for this tunnel: " + Key(1).Raw() +
                            ", can't add it ");
  EXPECT_TRUE(ctx->HasNs(Key(2))) << "added before the failure";
  EXPECT_FALSE(ctx->HasNs(Key(3)));

  Error bad = ctx->AddNsRpcSlice(
      R"({"tunnels":[{"vport":4,"plugs":{"nsplug":{"fail":true}}},{"vport":5}]})");
  EXPECT_EQ(bad.What(), "could not add plugin nsplug: refused");
  // The namespace was put in the table before its plugin was refused, and it stays there without
  // it.
  EXPECT_TRUE(ctx->HasNs(Key(4)));
  EXPECT_FALSE(ctx->HasNs(Key(5)));

  EXPECT_EQ(ctx->AddNsRpcSlice(R"({"tunnels":[{"vport":6,"plugs":{"nope":{}}}]})").What(),
            "plugin nope does not exist");
  // A vport of the wrong type fails in decoding, before any namespace is created.
  EXPECT_FALSE(ctx->AddNsRpcSlice(R"({"tunnels":[{"vport":"x"}]})").ok());
}

TEST_F(NsTableTest, RpcLookUps) {
  ASSERT_TRUE(ctx->AddNsRpcSlice(R"({"tunnels":[{"vport":1,"plugs":{"nsplug":{}}}]})").ok());
  auto ns = ctx->GetNsRpc(R"({"tun":{"vport":1}})");
  ASSERT_TRUE(ns.ok());
  EXPECT_EQ(*ns, ctx->GetNs(Key(1)));
  EXPECT_EQ(ctx->GetNsRpc(R"({"tun":{"vport":2}})").error().What(),
            " error there is no valid namespace for this tunnel ");
  EXPECT_TRUE(ctx->GetNsPlugin(R"({"tun":{"vport":1}})", "nsplug").ok());
  EXPECT_EQ(ctx->GetNsPlugin(R"({"tun":{"vport":1}})", "other").error().What(),
            " error there is no valid plugin other for this tunnel ");

  auto keys = ctx->UnmarshalTunnels(R"({"tunnels":[{"vport":3,"tci":[5,0]},{"vport":1}]})");
  ASSERT_TRUE(keys.ok());
  ASSERT_EQ(keys->size(), 2u);
  // The request gives no tag type: the tag with value 5 is expected to print with 8100, the zero
  // one as all zeros.
  EXPECT_EQ((*keys)[0].StringRpc(), "3,{8100:0005},{0000:0000}");
  // "a" is not a registered plugin; that does not matter here, as this call decodes the names
  // without attaching anything.
  auto plugs =
      ctx->UnmarshalTunnelsPlugins(R"({"tunnels":[{"vport":3,"plugs":{"a":1}},{"vport":1}]})");
  ASSERT_TRUE(plugs.ok());
  EXPECT_TRUE((*plugs)[0]);
  EXPECT_FALSE((*plugs)[1]);

  // Naming the same tunnel twice makes the second element fail, after the first has done its work.
  EXPECT_EQ(ctx->RemoveNsRpcSlice(R"({"tunnels":[{"vport":1},{"vport":1}]})").What(),
            " error can't find a valid namespace for this tunnel");
  EXPECT_FALSE(ctx->HasNs(Key(1))) << "the first element was removed";
}

TEST_F(NsTableTest, ClientPluginLookUps) {
  // Wraps {"vport":0} into {"tunnels":[{"vport":0}]}.
  ASSERT_TRUE(ctx->AddNsRpcSlice(Tun(0).insert(0, R"({"tunnels":[)") + "]}").ok());
  CNSCtx* ns = ctx->GetNs(Key(0));
  ASSERT_NE(ns, nullptr);
  MACKey mac{};
  mac[5] = 2;
  auto client = NewClient(ns, mac, Ipv4Key{}, Ipv6Key{}, Ipv4Key{});
  ASSERT_TRUE(client->PluginCtx->addPlugin("nsplug", "").ok());
  ASSERT_TRUE(ns->AddClient(client.get()).ok());
  client.release();

  EXPECT_TRUE(
      ctx->GetClientPluginJson(R"({"tun":{"vport":0},"mac":[0,0,0,0,0,2]})", "nsplug").ok());
  // Each case gets one step further than the one before: no namespace, then a namespace without
  // that client, then a client without that plugin.
  struct Case {
    std::string params, name, want;
  } cases[] = {
      {R"({"tun":{"vport":1},"mac":[0,0,0,0,0,2]})", "nsplug",
       "error there is no valid namespace for this tunnel "},
      {R"({"tun":{"vport":0},"mac":[0,0,0,0,0,3]})", "nsplug",
       "error there is no valid client [0 0 0 0 0 3] for this MAC "},
      {R"({"tun":{"vport":0},"mac":[0,0,0,0,0,2]})", "other",
       "error there is no valid plugin other for this client "},
  };
  for (const auto& c : cases) {
    auto r = ctx->GetClientPluginJson(c.params, c.name);
    ASSERT_FALSE(r.ok()) << c.params;
    EXPECT_EQ(r.error().What(), c.want);
  }
  // The repeated MAC is looked up twice and gives two entries.
  auto all = ctx->GetClientsPluginJson(
      R"({"tun":{"vport":0},"macs":[[0,0,0,0,0,2],[0,0,0,0,0,2]]})", "nsplug");
  ASSERT_TRUE(all.ok());
  EXPECT_EQ(all->size(), 2u);
  auto missing = ctx->GetClientsPluginJson(
      R"({"tun":{"vport":0},"macs":[[0,0,0,0,0,2],[0,0,0,0,0,9]]})", "nsplug");
  // The list form prints the MAC with a leading "&", unlike the single lookup above. The first MAC
  // was found, yet the whole call fails.
  EXPECT_EQ(missing.error().What(), "error there is no valid client &[0 0 0 0 0 9] for this MAC ");
}

#ifndef NDEBUG
// While a main loop runs, its namespace and client tables belong to its thread: a call
// from any other thread ends the process, naming the call.
TEST(MainLoopOwnerDeathTest, TablesChangedOffTheLoopThreadEndTheProcess) {
  // In this style the child process runs the test binary afresh instead of continuing from a bare
  // fork, which suits code that starts threads, as the thread context does.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  struct Case {
    const char* name;
    const char* fn;  // the function the message names
    std::function<void(CThreadCtx&, CNSCtx&)> call;
  };
  // The null arguments serve because the owner check is expected to end the process before they
  // are used; AddNs, for one, checks before it looks at `ns`.
  const Case cases[] = {
      {"add namespace", "AddNs", [](CThreadCtx& t, CNSCtx&) { (void)t.AddNs(Key(9), nullptr); }},
      {"remove namespace", "RemoveNs", [](CThreadCtx& t, CNSCtx&) { (void)t.RemoveNs(Key(1)); }},
      {"add client", "AddClient", [](CThreadCtx&, CNSCtx& ns) { (void)ns.AddClient(nullptr); }},
      {"remove client", "RemoveClient",
       [](CThreadCtx&, CNSCtx& ns) { (void)ns.RemoveClient(nullptr); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The statement runs in a child process whose standard error is matched against the pattern,
    // hence the redirection of standard output. The namespace is added before Bind makes this
    // thread the owner, and the call then comes from a second thread. If the call returned, the
    // child would not exit with code 1 and the case would fail.
    EXPECT_EXIT(
        {
          dup2(STDERR_FILENO, STDOUT_FILENO);  // the fatal path writes to standard output
          std::unique_ptr<CThreadCtx> t = NewThreadCtx(0, 0);
          CNSCtx* ns = NewNSCtx(t.get(), Key(1));
          if (!t->AddNs(Key(1), ns).ok()) std::abort();
          t->GetTimerCtx()->owner.Bind();  // what the main loop does while it runs
          std::thread([&] { c.call(*t, *ns); }).join();
        },
        testing::ExitedWithCode(1), std::string("called off its owner thread: .*") + c.fn);
  }
}
#endif

}  // namespace
}  // namespace emu
