/*
 * Exercises the plugin registry, context and event bus with a recording plugin whose factory
 * subscribes it to "ev". Static registrars add four test names to the process-wide registry before
 * any test runs: one that works at all levels, one for threads only, one whose thread factory
 * fails and one whose factory returns no plugin. Most tests build their own context, so held
 * plugins and subscriptions do not leak between them; the registry and the creation counter are
 * shared. Misuse that ends the process is checked in death tests.
 */
#include "emu/core/plugin_ctx.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

namespace emu {
namespace {

// Fatal errors print on standard output; death tests read standard error.
void StdoutToStderr() {
  // Makes descriptor 1 a copy of descriptor 2. It is called inside the death-test statements,
  // which run in a child process, so the parent's standard output is unchanged.
  dup2(2, 1);
}

// A plugin that records what reaches it.
class RecPlugin : public PluginBase, public IPluginIf {
 public:
  // The first value must hold an int, as the broadcasts below send; with another type any_cast
  // throws. The second value is ignored.
  void OnEvent(const std::string& msg, const std::any& a, const std::any&) override {
    events.push_back(msg + ":" + std::to_string(std::any_cast<int>(a)));
  }
  void OnRemove(PluginCtx* ctx) override { removedBy = ctx; }

  std::vector<std::string> events;
  PluginCtx* removedBy = nullptr;
  std::string init;
};

// Counts plugins built by NewRec over the whole program, so a test has to compare it with a value
// taken earlier, not with a fixed number.
int g_created = 0;

Result<std::unique_ptr<PluginBase>> NewRec(PluginCtx* ctx, std::string_view init) {
  auto p = std::make_unique<RecPlugin>();
  p->InitPluginBase(ctx, p.get());
  p->init = std::string(init);
  p->RegisterEvents(ctx, {"ev"}, p.get());
  g_created++;
  return std::unique_ptr<PluginBase>(std::move(p));
}

std::shared_ptr<IPluginRegister> Rec() {
  return std::make_shared<FuncPluginRegister>(NewRec);
}

// Registered once for the whole test program, like the program's own plugins.
const PluginRegistrar kAll("tAll", Rec(), Rec(), Rec());
// The null client and namespace factories lead to the "does not support reg level" error.
const PluginRegistrar kThreadOnly("tThreadOnly", nullptr, nullptr, Rec());
// Only the thread factory fails, so a context at thread level is needed to see "bad init".
const PluginRegistrar kFailing("tFailing", Rec(), Rec(),
                               std::make_shared<FuncPluginRegister>([](PluginCtx*,
                                                                       std::string_view) {
                                 return Result<std::unique_ptr<PluginBase>>(Error("bad init"));
                               }));
// Reports success with a null pointer, the one result that lets addPlugin succeed while nothing is
// stored.
const PluginRegistrar kNull("tNull", nullptr, nullptr,
                            std::make_shared<FuncPluginRegister>([](PluginCtx*, std::string_view) {
                              return Result<std::unique_ptr<PluginBase>>(
                                  std::unique_ptr<PluginBase>());
                            }));

// Made-up addresses that are only copied and compared, never dereferenced. They differ so that a
// mix-up of two owners would show.
auto* const kTctx = reinterpret_cast<CThreadCtx*>(0x10);
auto* const kNs = reinterpret_cast<CNSCtx*>(0x20);
auto* const kClient = reinterpret_cast<CClient*>(0x30);

TEST(PluginCtx, AddErrorsCarryTheirTexts) {
  struct Case {
    PluginLevelType level;
    std::string name;
    std::string want;
  } cases[] = {
      {PLUGIN_LEVEL_THREAD, "never", "plugin never does not exist"},
      {PLUGIN_LEVEL_NS, "tThreadOnly", "plugin tThreadOnly does not support reg level namespace"},
      {PLUGIN_LEVEL_CLIENT, "tThreadOnly", "plugin tThreadOnly does not support reg level client"},
      {PLUGIN_LEVEL_THREAD, "tFailing", "could not add plugin tFailing: bad init"},
  };
  for (const auto& c : cases) {
    // A fresh context for each case lets Size() prove that this add alone stored nothing.
    PluginCtx ctx(kTctx, kNs, kClient, c.level);
    Error e = ctx.addPlugin(c.name, "");
    ASSERT_FALSE(e.ok()) << c.name;
    EXPECT_EQ(e.What(), c.want);
    EXPECT_EQ(ctx.Size(), 0u) << "a failed add leaves the context unchanged";
  }
}

TEST(PluginCtx, LevelNames) {
  EXPECT_STREQ(PluginLevelName(16), "client");
  EXPECT_STREQ(PluginLevelName(17), "namespace");
  EXPECT_STREQ(PluginLevelName(18), "thread");
  EXPECT_STREQ(PluginLevelName(0), "thread");
}

TEST(PluginCtx, AddedPluginGetsOwnersAndData) {
  PluginCtx ctx(kTctx, kNs, kClient, PLUGIN_LEVEL_CLIENT);
  ASSERT_TRUE(ctx.addPlugin("tAll", R"({"x":1})").ok());
  PluginBase* b = ctx.Get("tAll");
  ASSERT_NE(b, nullptr);
  EXPECT_EQ(b->Tctx, kTctx);
  EXPECT_EQ(b->Ns, kNs);
  EXPECT_EQ(b->Client, kClient);
  ASSERT_NE(b->GetExt<RecPlugin>(), nullptr);
  EXPECT_EQ(b->GetExt<RecPlugin>()->init, R"({"x":1})");
  // Ext holds a RecPlugin*, so the cast to int* finds another type and GetExt returns null.
  EXPECT_EQ(b->GetExt<int>(), nullptr) << "Ext is type-checked";
  EXPECT_EQ(ctx.GetAllPlugNames(), std::vector<std::string>{"tAll"});
}

TEST(PluginCtx, CreatePluginsJoinsFailuresAndKeepsTheGoodOnes) {
  PluginCtx ctx(kTctx, kNs, nullptr, PLUGIN_LEVEL_NS);
  // Only index 0 has data, so "tAll" gets "d0" and the other two get empty text. Both of those
  // fail, and their messages follow the order of the names.
  Error e = ctx.CreatePlugins({"tAll", "tThreadOnly", "nope"}, {"d0"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(),
            "plugin tThreadOnly does not support reg level namespace\nplugin nope does not exist");
  ASSERT_NE(ctx.Get("tAll"), nullptr);
  EXPECT_EQ(ctx.Get("tAll")->GetExt<RecPlugin>()->init, "d0");
  EXPECT_EQ(ctx.Size(), 1u);

  PluginCtx ok(kTctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
  EXPECT_TRUE(ok.CreatePlugins({"tAll", "tThreadOnly"}, {}).ok());
  EXPECT_EQ(ok.Size(), 2u);
  EXPECT_EQ(ok.Get("tThreadOnly")->GetExt<RecPlugin>()->init, "") << "missing data is empty";
}

TEST(PluginCtx, GetOrCreateCreatesOnce) {
  PluginCtx ctx(kTctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
  int before = g_created;
  PluginBase* a = ctx.GetOrCreate("tAll");
  PluginBase* b = ctx.GetOrCreate("tAll");
  EXPECT_EQ(a, b);
  EXPECT_EQ(g_created, before + 1);
}

// Each statement runs in its own child process, which must exit with code 1 and print the given
// text. Nothing it does to the registry or a context reaches the other tests.
TEST(PluginCtxDeath, FatalMisuse) {
  EXPECT_EXIT(
      {
        StdoutToStderr();
        PluginCtx ctx(kTctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
        ctx.GetOrCreate("Proxy");
      },
      testing::ExitedWithCode(1), "plugin Proxy does not exist");
  // The add itself succeeds here, so the fatal error comes from the second Get in GetOrCreate.
  EXPECT_EXIT(
      {
        StdoutToStderr();
        PluginCtx ctx(kTctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
        ctx.GetOrCreate("tNull");
      },
      testing::ExitedWithCode(1), "GetOrCreate return nil ");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        PluginCtx ctx(kTctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
        (void)ctx.addPlugin("tAll", "");
        (void)ctx.addPlugin("tAll", "");
      },
      testing::ExitedWithCode(1), "plugin tAll already exists");
  // The comma expression redirects the output first and then registers a name that the static
  // registrar has already taken.
  EXPECT_EXIT((StdoutToStderr(), PluginRegister("tAll", nullptr, nullptr, Rec())),
              testing::ExitedWithCode(1), " can't register the same plugin twice tAll ");
  EXPECT_EXIT(
      {
        StdoutToStderr();
        PluginCtx ctx(kTctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
        ctx.AddInfo("i", 1);
        ctx.AddInfo("i", 2);
      },
      testing::ExitedWithCode(1), "can't add the same plugin info 'i' twice");
}

TEST(PluginCtx, InfoRecords) {
  PluginCtx ctx(kTctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD);
  EXPECT_EQ(ctx.GetPluginInfo("a"), nullptr);
  ctx.AddInfo("a", std::string("v"));
  ASSERT_NE(ctx.GetPluginInfo("a"), nullptr);
  // any_cast needs the exact stored type, which is why the test stores a std::string and not a
  // string literal.
  EXPECT_EQ(std::any_cast<std::string>(*ctx.GetPluginInfo("a")), "v");
}

TEST(PluginCtx, RemovePluginsTellsThePluginAndKeepsIt) {
  PluginCtx ctx(kTctx, kNs, nullptr, PLUGIN_LEVEL_NS);
  ASSERT_TRUE(ctx.addPlugin("tAll", "").ok());
  // Registered but not held, then not registered at all: both must give the same error text.
  Error e = ctx.RemovePlugins("tThreadOnly");
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "plugins-remove tThreadOnly does not exist ");
  EXPECT_EQ(ctx.RemovePlugins("unregistered").What(),
            "plugins-remove unregistered does not exist ");

  auto* p = ctx.Get("tAll")->GetExt<RecPlugin>();
  EXPECT_TRUE(ctx.RemovePlugins("tAll").ok());
  EXPECT_EQ(p->removedBy, &ctx);
  EXPECT_NE(ctx.Get("tAll"), nullptr);

  // Reset so that the next check can only pass if OnRemove notifies the plugin again.
  p->removedBy = nullptr;
  ctx.OnRemove();
  EXPECT_EQ(p->removedBy, &ctx);
  EXPECT_TRUE(ctx.EventBus().Empty());
}

// Three plugins subscribed to "ev", in this order.
class EventBusTest : public testing::Test {
 protected:
  void SetUp() override {
    // Added first, so that the subscription order is p1, p2, p3, which the tests below rely on.
    for (const char* n : {"tAll"}) ASSERT_TRUE(ctx.addPlugin(n, "").ok());
    // Two more plugins of the same type, built directly.
    for (auto* p : {&p2, &p3}) {
      p->InitPluginBase(&ctx, p);
      p->RegisterEvents(&ctx, {"ev"}, p);
    }
    p1 = ctx.Get("tAll")->GetExt<RecPlugin>();
  }
  // Needs an existing list for "ev", since the pointer is dereferenced unchecked. SetUp creates
  // the list, and unsubscribing never removes it.
  std::vector<const RecPlugin*> Order() {
    std::vector<const RecPlugin*> v;
    for (PluginBase* b : *ctx.EventBus().Subscribers("ev")) v.push_back(b->GetExt<RecPlugin>());
    return v;
  }
  // Owns only p1; p2 and p3 are fixture members that the bus merely points to. They are destroyed
  // before ctx, whose destructor does not follow the bus pointers.
  PluginCtx ctx{kTctx, kNs, kClient, PLUGIN_LEVEL_CLIENT};
  RecPlugin* p1 = nullptr;
  RecPlugin p2, p3;
};

TEST_F(EventBusTest, BroadcastSkipsTheSender) {
  ctx.BroadcastMsg(p2.GetExt<RecPlugin>(), "ev", 7, 0);
  EXPECT_EQ(p1->events, std::vector<std::string>{"ev:7"});
  EXPECT_TRUE(p2.events.empty());
  EXPECT_EQ(p3.events, std::vector<std::string>{"ev:7"});

  ctx.BroadcastMsg(nullptr, "ev", 8, 0);
  EXPECT_EQ(p2.events, std::vector<std::string>{"ev:8"});
  EXPECT_EQ(p1->events.size(), 2u);

  ctx.BroadcastMsg(nullptr, "unknown", 9, 0);  // no list: nothing happens
  EXPECT_EQ(p1->events.size(), 2u);
}

TEST_F(EventBusTest, SubscribingTwiceDeliversOnce) {
  // p2 is already subscribed from SetUp, so these are its second and third attempts; the list
  // keeps one entry in the old position.
  p2.RegisterEvents(&ctx, {"ev", "ev"}, &p2);
  ctx.BroadcastMsg(nullptr, "ev", 1, 0);
  EXPECT_EQ(p2.events.size(), 1u);
  EXPECT_EQ(Order(), (std::vector<const RecPlugin*>{p1, &p2, &p3}));
}

TEST_F(EventBusTest, UnsubscribeMovesTheLastIntoThePlace) {
  // Removing p1 from p1, p2, p3 moves p3 to the front and leaves p3, p2. Removing p2 next just
  // drops the last entry, and "other", which has no list, is ignored.
  ctx.UnregisterEvents(ctx.Get("tAll"), {"ev"});
  EXPECT_EQ(Order(), (std::vector<const RecPlugin*>{&p3, &p2}));
  ctx.UnregisterEvents(&p2, {"ev", "other"});
  EXPECT_EQ(Order(), (std::vector<const RecPlugin*>{&p3}));
  ctx.BroadcastMsg(nullptr, "ev", 3, 0);
  EXPECT_TRUE(p1->events.empty());
  EXPECT_EQ(p3.events.size(), 1u);
}

}  // namespace
}  // namespace emu
