// ctest-labels: unit;threads
#include "emu/core/counters.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <thread>

#include "emu/core/counter_cmds.h"
#include "emu/core/counter_observers.h"

namespace emu {
namespace {

// A tree shaped like the thread context's: its own group "timerw", a sub-tree "Async Handler"
// holding the group "Async Handler Mgr", and a sub-tree "Udp Veth" holding a group of the same
// name.
class CountersTree : public ::testing::Test {
 protected:
  CountersTree() {
    timerw
        .Add({.Counter = &activeTimer,
              .Name = "activeTimer",
              .Help = "active timers",
              .Unit = "timers",
              .Info = kCounterInfo})
        .Add({.Counter = &processedEvents, .Name = "processedEvents", .Help = "processed events"})
        .Add({.Counter = &ticks, .Name = "ticks", .Help = "ticks", .Unit = "ops"});
    asyncMgr.Add({.Counter = &sent, .Name = "sentToMain", .Help = "sent", .Unit = "ops"})
        .Add({.Counter = &errs,
              .Name = "errQueueFull",
              .Help = "queue full",
              .Unit = "ops",
              .Info = kCounterError});
    veth.Add({.Counter = &rx, .Name = "rxPkts", .Help = "rx", .Unit = "pkts"})
        .Add({.Counter = &keep,
              .Name = "keep",
              .Help = "kept",
              .Unit = "num",
              .NoClear = true,
              .DumpZero = true});
    asyncVec.Add(&asyncMgr);
    vethVec.Add(&veth);
    ctx.Add(&timerw).AddVec(&asyncVec).AddVec(&vethVec);
  }

  std::atomic<uint64_t> activeTimer{2}, processedEvents{0};
  uint64_t ticks = 1234;
  std::atomic<uint64_t> sent{0}, errs{0};
  uint64_t rx = 0;
  uint32_t keep = 0;
  CCounterDb timerw{"timerw"}, asyncMgr{"Async Handler Mgr"}, veth{"Udp Veth"};
  CCounterDbVec asyncVec{"Async Handler"}, vethVec{"Udp Veth"}, ctx{"ctx"};
};

TEST_F(CountersTree, GroupMetadataIsExact) {
  EXPECT_EQ(
      timerw.MarshalMeta().dump(),
      R"({"name":"timerw","meta":[)"
      R"({"name":"activeTimer","help":"active timers","unit":"timers","no_clear":false,"zero":false,"info":18},)"
      R"({"name":"processedEvents","help":"processed events","unit":"","no_clear":false,"zero":false,"info":18},)"
      R"({"name":"ticks","help":"ticks","unit":"ops","no_clear":false,"zero":false,"info":18}]})");
  EXPECT_EQ(
      asyncMgr.Vec[1]->MarshalMetaAndVal().dump(),
      R"({"name":"errQueueFull","help":"queue full","unit":"ops","no_clear":false,"zero":false,"info":20})");
  EXPECT_EQ(CCounterDb("empty").MarshalMeta().dump(), R"({"name":"empty","meta":null})");
  // The tree's metadata lists its own groups only.
  auto meta = ctx.MarshalMeta();
  ASSERT_EQ(meta.size(), 1u);
  EXPECT_EQ(meta["timerw"], timerw.MarshalMeta());
}

TEST_F(CountersTree, ValuesSkipZerosAndEmptyGroupsUnlessAsked) {
  // "Async Handler Mgr" is all zero and nothing is marked zero: it and its tree are left out.
  // "keep" is marked zero, so "Udp Veth" stays with that one counter.
  EXPECT_EQ(ctx.MarshalValues(false).dump(),
            R"({"Udp Veth":{"Udp Veth":{"keep":0}},"timerw":{"activeTimer":2,"ticks":1234}})");
  EXPECT_EQ(ctx.MarshalValues(true).dump(),
            R"({"Async Handler":{"Async Handler Mgr":{"errQueueFull":0,"sentToMain":0}},)"
            R"("Udp Veth":{"Udp Veth":{"keep":0,"rxPkts":0}},)"
            R"("timerw":{"activeTimer":2,"processedEvents":0,"ticks":1234}})");
  sent = 7;
  rx = 3;
  EXPECT_EQ(
      ctx.MarshalValues(false).dump(),
      R"({"Async Handler":{"Async Handler Mgr":{"sentToMain":7}},)"
      R"("Udp Veth":{"Udp Veth":{"keep":0,"rxPkts":3}},"timerw":{"activeTimer":2,"ticks":1234}})");
}

TEST_F(CountersTree, MaskSelectsGroupsAtAnyDepth) {
  rx = 5;
  struct Case {
    std::vector<std::string> mask;
    bool zero;
    const char* want;
  } cases[] = {
      {{"timerw"}, false, R"({"timerw":{"activeTimer":2,"ticks":1234}})"},
      {{"Udp Veth"}, false, R"({"Udp Veth":{"Udp Veth":{"keep":0,"rxPkts":5}}})"},
      // A sub-tree's own name does not select its groups.
      {{"Async Handler"}, true, R"({})"},
      {{"Async Handler Mgr", "timerw"},
       true,
       R"({"Async Handler":{"Async Handler Mgr":{"errQueueFull":0,"sentToMain":0}},)"
       R"("timerw":{"activeTimer":2,"processedEvents":0,"ticks":1234}})"},
      {{"timer"}, true, R"({})"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(ctx.MarshalValuesMask(c.zero, c.mask).dump(), c.want) << c.mask[0];
  }
}

TEST_F(CountersTree, ClearResetsOwnGroupsOnlyAndKeepsNoClear) {
  rx = 9;
  keep = 4;
  sent = 6;
  ctx.ClearValues();
  EXPECT_EQ(activeTimer.load(), 0u);
  EXPECT_EQ(ticks, 0u);
  EXPECT_EQ(rx, 9u);  // sub-trees keep their values
  EXPECT_EQ(sent.load(), 6u);
  vethVec.ClearValues();
  EXPECT_EQ(rx, 0u);
  EXPECT_EQ(keep, 4u);  // no_clear survives any clear
}

TEST_F(CountersTree, WalkVisitsSubTreesBeforeGroupsWithPaths) {
  std::vector<std::string> seen;
  ctx.Walk([&](const std::vector<std::string>& path, CCounterDb& db) {
    std::string s;
    for (const auto& p : path) s += p + "/";
    seen.push_back(s + db.Name);
  });
  EXPECT_EQ(seen, (std::vector<std::string>{"Async Handler/Async Handler Mgr", "Udp Veth/Udp Veth",
                                            "timerw"}));
  EXPECT_EQ(timerw.Find("ticks")->ReadNumber(), 1234.0);
}

TEST_F(CountersTree, DuplicateNameIsFatal) {
  auto addTwice = [&](bool asGroup) {
    dup2(STDERR_FILENO, STDOUT_FILENO);  // the fatal path writes to standard output
    if (asGroup) {
      CCounterDb other("timerw");
      ctx.Add(&other);
    } else {
      CCounterDbVec other("Udp Veth");
      ctx.AddVec(&other);
    }
  };
  EXPECT_EXIT(addTwice(true), ::testing::ExitedWithCode(1), "^ same key is added twice timerw\n");
  // Groups and sub-trees share one name space.
  auto g = [&] {
    dup2(STDERR_FILENO, STDOUT_FILENO);
    CCounterDb other("Udp Veth");
    ctx.Add(&other);
  };
  EXPECT_EXIT(g(), ::testing::ExitedWithCode(1), "^ same key is added twice Udp Veth\n");
  EXPECT_EXIT(addTwice(false), ::testing::ExitedWithCode(1), "same key is added twice Udp Veth");
}

TEST(CounterDbVec, RemoveForgetsNameAndKeepsOrder) {
  CCounterDbVec t("t");
  t.Add(std::make_unique<CCounterDb>("a"))
      .Add(std::make_unique<CCounterDb>("b"))
      .Add(std::make_unique<CCounterDb>("c"))
      .AddVec(std::make_unique<CCounterDbVec>("s"));
  t.Remove("b");
  ASSERT_EQ(t.Vec.size(), 2u);
  EXPECT_EQ(t.Vec[0]->Name, "a");
  EXPECT_EQ(t.Vec[1]->Name, "c");
  EXPECT_FALSE(t.HasName("b"));
  t.Add(std::make_unique<CCounterDb>("b"));  // the name may be used again
  EXPECT_EQ(t.Vec.back()->Name, "b");
  // Remove with a sub-tree's name forgets the name but leaves the sub-tree in place.
  t.Remove("s");
  EXPECT_FALSE(t.HasName("s"));
  EXPECT_EQ(t.DbVVec.size(), 1u);
  t.RemoveVec("s");  // the name is no longer recorded: nothing happens
  EXPECT_EQ(t.DbVVec.size(), 1u);
  t.AddVec(std::make_unique<CCounterDbVec>("v"));
  t.RemoveVec("v");
  EXPECT_EQ(t.DbVVec.size(), 1u);
  EXPECT_EQ(t.DbVVec[0]->Name, "s");
}

// A name forgotten through the other list may be added again: the tree then lists two groups of
// that name, and each Remove takes the first of them.
TEST(CounterDbVec, RemoveTakesTheFirstOfTwoGroupsOfOneName) {
  CCounterDbVec t("t");
  CCounterDb a("x"), b("x"), c("x"), y("y");
  t.Add(&a).Add(&y);
  t.RemoveVec("x");  // forgets "x"; group a stays
  t.Add(&b);
  ASSERT_EQ(t.Vec.size(), 3u);
  t.Remove("x");
  EXPECT_EQ(t.Vec[0], &y);
  EXPECT_EQ(t.Vec[1], &b);
  EXPECT_EQ(t.Vec.Find("x"), &b);
  t.Add(&c);
  t.Remove("x");
  ASSERT_EQ(t.Vec.size(), 2u);
  EXPECT_EQ(t.Vec[0], &y);
  EXPECT_EQ(t.Vec[1], &c);
  t.RemoveVec("y");  // forgets "y" without touching the groups
  t.Add(&a);         // lists c and a under "x": Remove takes c
  t.Remove("x");
  ASSERT_EQ(t.Vec.size(), 2u);
  EXPECT_EQ(t.Vec[0], &y);
  EXPECT_EQ(t.Vec[1], &a);
  EXPECT_EQ(t.Vec.Find("x"), &a);
}

// Thousands of groups, removed from the front, the middle and the end: the groups that stay keep
// their order in the list, in Walk and in the marshalled answers, and owned groups are freed.
TEST(CounterDbVec, ManyGroupsKeepTheirOrderThroughRemovals) {
  constexpr int kGroups = 3000;
  CCounterDbVec t("t");
  std::vector<uint64_t> vals(kGroups);
  std::vector<std::string> names;
  for (int i = 0; i < kGroups; ++i) {
    // Names not in sorted order, so that listing order and key order differ.
    names.push_back(std::to_string((i * 7919) % kGroups));
    auto g = std::make_unique<CCounterDb>(names.back());
    vals[i] = i + 1;
    g->Add({.Counter = &vals[i], .Name = "v"});
    t.Add(std::move(g));
  }
  std::vector<std::string> want;
  for (int i = 0; i < kGroups; ++i) {
    if (i % 3 == 0 || i < 10 || i >= kGroups - 10) {
      t.Remove(names[i]);
    } else {
      want.push_back(names[i]);
    }
  }
  std::vector<std::string> listed, walked;
  for (const CCounterDb* db : t.Vec) listed.push_back(db->Name);
  t.Walk([&](const std::vector<std::string>&, CCounterDb& db) { walked.push_back(db.Name); });
  EXPECT_EQ(listed, want);
  EXPECT_EQ(walked, want);
  for (int i = 0; i < kGroups; ++i) {
    EXPECT_EQ(t.HasName(names[i]), t.Vec.Find(names[i]) != nullptr) << names[i];
  }
  nlohmann::ordered_json values = t.MarshalValues(false);
  std::vector<std::string> keys;
  for (auto& [k, v] : values.items()) keys.push_back(k);
  std::vector<std::string> sorted = want;
  std::sort(sorted.begin(), sorted.end());
  EXPECT_EQ(keys, sorted);
  EXPECT_EQ(values[names[1 + 10]]["v"], 12u) << "each group still reads its own counter";
}

// Each value kind: zero test, JSON value, text, clear and numeric read.
TEST(CounterRec, EachKind) {
  uint64_t u64 = 0;
  uint32_t u32 = 0;
  float f32 = 0;
  double f64 = 0;
  std::atomic<uint64_t> a64{0};
  std::string text;
  AtomicText atext;
  int other = 5;
  struct Case {
    CounterRef ref;
    std::function<void()> set;
    bool numeric;
    bool zeroBefore;       // IsZero before set
    const char* jsonZero;  // Value() before set
    const char* json;      // Value() after set
    const char* str;       // GetValAsString() after set
    bool zeroAfterClear;
  } cases[] = {
      {&u64, [&] { u64 = 18446744073709551615ull; }, true, true, "0", "18446744073709551615",
       "18446744073709551615", true},
      {&u32, [&] { u32 = 7; }, true, true, "0", "7", "7", true},
      {&f32, [&] { f32 = 0.1f; }, true, true, "0", "0.1", "0.1", true},
      {&f64, [&] { f64 = 2.5; }, true, true, "0", "2.5", "2.5", true},
      {&a64, [&] { a64 = 42; }, true, true, "0", "42", "42", true},
      {&text, [&] { text = "up"; }, false, true, R"("")", R"("up")", "up", true},
      // Never stored: null and not zero; a clear leaves it never stored.
      {&atext, [] {}, false, false, "null", "null", "<nil>", false},
      {CounterRef::Other(&other), [] {}, false, false, R"("N/A")", R"("N/A")", "N/A", false},
      {CounterRef(), [] {}, false, false, "null", "null", "N/A", false},
  };
  for (auto& c : cases) {
    CCounterRec r{.Counter = c.ref, .Name = "c"};
    SCOPED_TRACE(c.json);
    EXPECT_EQ(r.IsNumeric(), c.numeric);
    EXPECT_EQ(r.IsZero(), c.zeroBefore);
    EXPECT_EQ(r.IsValid(), !c.zeroBefore);
    EXPECT_EQ(r.Value().dump(), c.jsonZero);
    c.set();
    EXPECT_EQ(r.Value().dump(), c.json);
    EXPECT_EQ(r.MarshalValue().dump(), std::string(R"({"cnt":)") + c.json + "}");
    EXPECT_EQ(r.GetValAsString(), c.str);
    EXPECT_EQ(r.ReadNumber().has_value(), c.numeric);
    r.ClearValue();
    EXPECT_EQ(r.IsZero(), c.zeroAfterClear);
  }
  EXPECT_EQ(u64, 0u);
  EXPECT_EQ(text, "");

  // The atomic text holder once stored: its text, zero when empty, cleared to "".
  atext.Store("x");
  CCounterRec r{.Counter = &atext, .Name = "t"};
  EXPECT_FALSE(r.IsZero());
  EXPECT_EQ(r.Value().dump(), R"("x")");
  r.ClearValue();
  EXPECT_TRUE(r.IsZero());
  EXPECT_EQ(r.Value().dump(), R"("")");

  // no_clear protects every kind.
  a64 = 3;
  CCounterRec keep{.Counter = &a64, .Name = "k", .NoClear = true};
  keep.ClearValue();
  EXPECT_EQ(a64.load(), 3u);
}

TEST(CounterRec, FloatForms) {
  struct Case {
    double v;
    const char* json;
    const char* str;
  } cases[] = {
      {3.0, "3", "3"},
      {-2.0, "-2", "-2"},
      {123.25, "123.25", "123.25"},
      {1e6, "1000000", "1e+06"},
      {1.5e-5, "1.5e-05", "1.5e-05"},
      {0.0001, "0.0001", "0.0001"},
  };
  for (const auto& c : cases) {
    double d = c.v;
    CCounterRec r{.Counter = &d, .Name = "f"};
    EXPECT_EQ(r.Value().dump(), c.json) << c.v;
    EXPECT_EQ(r.GetValAsString(), c.str) << c.v;
  }
  double nan = std::nan("");
  EXPECT_EQ(CCounterRec{.Counter = &nan}.Value().dump(), "null");  // JSON has no NaN
}

TEST(CounterRec, DumpPrintsPaddedLineUnlessZero) {
  uint64_t v = 12, z = 0;
  CCounterDb db("g");
  db.Add({{.Counter = &v, .Name = "pkts"}, {.Counter = &z, .Name = "none"}});
  ::testing::internal::CaptureStdout();
  db.Dump();
  EXPECT_EQ(::testing::internal::GetCapturedStdout(),
            " counters db: g\n"
            "pkts                           :         12 \n"
            " ===\n");
}

struct CountingOp : CCounterOp {
  uint64_t* derived;
  int calls = 0;
  explicit CountingOp(uint64_t* d) : derived(d) {}
  void PreUpdate() override {
    ++calls;
    *derived = 77;
  }
};

TEST(CounterDb, PreUpdateRunsBeforeValuesAndClear) {
  uint64_t derived = 0;
  CountingOp op(&derived);
  CCounterDb db("g");
  db.Add({.Counter = &derived, .Name = "active"}).SetIOpt(&op);
  EXPECT_EQ(db.MarshalValues(false).dump(), R"({"active":77})");
  db.ClearValues();
  EXPECT_EQ(op.calls, 2);
  EXPECT_EQ(derived, 0u);  // cleared after the derived value was computed
}

TEST_F(CountersTree, GeneralCountersAnswers) {
  rx = 1;
  struct Case {
    std::optional<std::string> params;
    bool hasResult;
    std::string want;  // result dump, or error message
    int code;
  } cases[] = {
      {std::nullopt, true,
       R"({"Udp Veth":{"Udp Veth":{"keep":0,"rxPkts":1}},"timerw":{"activeTimer":2,"ticks":1234}})",
       0},
      {"null", true,
       R"({"Udp Veth":{"Udp Veth":{"keep":0,"rxPkts":1}},"timerw":{"activeTimer":2,"ticks":1234}})",
       0},
      {R"({"mask":["timerw"],"zero":true})", true,
       R"({"timerw":{"activeTimer":2,"processedEvents":0,"ticks":1234}})", 0},
      {R"({"mask":[]})", true,
       R"({"Udp Veth":{"Udp Veth":{"keep":0,"rxPkts":1}},"timerw":{"activeTimer":2,"ticks":1234}})",
       0},
      {R"({"meta":true,"mask":["Udp Veth"],"unknown":1})", true, ctx.MarshalMeta().dump(), 0},
      {R"({"meta":"yes"})", false, "json: cannot unmarshal string into field meta of type bool",
       -32600},
      {R"({"mask":["a",1]})", false, "json: cannot unmarshal number into field mask of type string",
       -32600},
      {R"([1])", false, "json: cannot unmarshal array into value of type ApiCntParams", -32600},
  };
  for (const auto& c : cases) {
    ApiCntParams p;
    auto a = c.params ? GeneralCounters(Error(), ctx, std::string_view(*c.params), p)
                      : GeneralCounters(Error(), ctx, std::nullopt, p);
    SCOPED_TRACE(c.params.value_or("<absent>"));
    EXPECT_EQ(a.code, c.code);
    ASSERT_EQ(a.result.has_value(), c.hasResult);
    EXPECT_EQ(c.hasResult ? a.result->dump() : a.message, c.want);
  }
  {
    ApiCntParams p;
    auto a = GeneralCounters(Error(), ctx, "{bad", p);
    EXPECT_EQ(a.code, -32600);
    EXPECT_FALSE(a.message.empty());
    EXPECT_EQ(a.message.find("[json.exception"), std::string::npos);
  }
  // An earlier failure is answered as it is.
  ApiCntParams p;
  auto a = GeneralCounters(Error("no such plugin", Error("x")), ctx, "{}", p);
  EXPECT_EQ(a.code, -32600);
  EXPECT_EQ(a.message, "no such plugin: x");
  // "clear" wins over "meta": it clears the own groups and answers no result.
  auto c = GeneralCounters(Error(), ctx, R"({"clear":true,"meta":true})", p);
  EXPECT_FALSE(c.failed());
  EXPECT_FALSE(c.result.has_value());
  EXPECT_EQ(ticks, 0u);
  EXPECT_EQ(rx, 1u);
  // The decoder of the thread context can take the place of the built-in one.
  ApiCntParams q;
  auto d = GeneralCounters(Error(), ctx, "{}", q,
                           [](std::string_view, ApiCntParams&) { return Error("Key: 'x'"); });
  EXPECT_EQ(d.message, "Key: 'x'");
}

// Atomic kinds written by another thread are read and cleared on this one without a race.
TEST(CounterDb, AtomicKindsAcrossThreads) {
  std::atomic<uint64_t> pkts{0};
  AtomicText state;
  CCounterDb db("worker");
  db.Add({{.Counter = &pkts, .Name = "pkts"}, {.Counter = &state, .Name = "state"}});
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (uint64_t i = 1; !stop.load(); ++i) {
      pkts.fetch_add(1, std::memory_order_relaxed);
      state.Store(i % 2 ? "odd" : "even");
    }
  });
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  bool sawBoth = false;
  while (!sawBoth && std::chrono::steady_clock::now() < deadline) {
    auto v = db.MarshalValues(true);
    const auto& s = v["state"];
    ASSERT_TRUE(s.is_null() || s == "odd" || s == "even" || s == "") << s.dump();
    ASSERT_TRUE(db.Find("pkts")->ReadNumber().has_value());
    sawBoth = v["pkts"].get<uint64_t>() > 0 && s.is_string();
    db.ClearValues();
  }
  stop = true;
  EXPECT_TRUE(sawBoth);
}

struct RecordingObserver : ICounterObserver {
  std::vector<std::string> events;
  Error fail;
  Error Register(CCounterDbVec& tree) override {
    events.push_back("+" + tree.Name);
    return fail;
  }
  void Unregister(const std::string& name) override { events.push_back("-" + name); }
};

TEST(CounterObservers, RegisterReachesEveryObserver) {
  ClearCounterObservers();
  CCounterDbVec t("ctx");
  EXPECT_TRUE(RegisterObserversCounters(t).ok());  // none registered: success
  auto a = std::make_shared<RecordingObserver>();
  auto b = std::make_shared<RecordingObserver>();
  a->fail = Error("influx cdbv 'ctx' already registered");
  AddCounterObserver(a);
  AddCounterObserver(b);
  Error e = RegisterObserversCounters(t);
  EXPECT_EQ(e.What(), "influx cdbv 'ctx' already registered");
  UnregisterObserversCounters("ctx");
  EXPECT_EQ(a->events, (std::vector<std::string>{"+ctx", "-ctx"}));
  EXPECT_EQ(b->events, (std::vector<std::string>{"+ctx", "-ctx"}));
  ClearCounterObservers();
}

}  // namespace
}  // namespace emu
