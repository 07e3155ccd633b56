/*
 * Checks the metrics export end to end: trees of counters are built in memory, registered with a
 * registerer, and the exposition text it gathers is compared as text. The helpers at the top pick
 * single sample lines and values out of that text and pass it whole to promtool for a syntax
 * check. The fixture gives a test its own registerer, a logger with a captured sink and a ready
 * tree, so both output and log lines can be examined. Trees hold pointers to counters, so a test
 * changes a variable and gathers again to see the new value. The remaining tests cover the name
 * conversions, the lower-level registry and the process-wide registerer.
 */
#include "emu/core/prometheus.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "emu/log/log_test_util.h"
#include "emu/log/logger.h"

namespace emu {
namespace {

// The process-wide registerer logs through the logger registry: keep its lines on standard output.
const bool kLogToStdout = (SetLoggerOutput("stdout"), true);

// The sample line of `name` (with its labels, e.g. `x{a="b"}`) in an exposition text, or "".
std::string Sample(const std::string& text, const std::string& series) {
  // The blank after the series keeps `x` from matching `x{a="b"}` or `xy`, and the line-start
  // check skips the same name inside HELP and TYPE lines. The returned line has no newline.
  size_t p = 0;
  while ((p = text.find(series + " ", p)) != std::string::npos) {
    if (p == 0 || text[p - 1] == '\n') {
      size_t e = text.find('\n', p);
      return text.substr(p, e - p);
    }
    ++p;
  }
  return "";
}

// Returns -1 for a missing series, so comparing with 0 also proves that the line is there. The
// offset skips the series and the one blank before the number.
double Value(const std::string& text, const std::string& series) {
  std::string s = Sample(text, series);
  if (s.empty()) return -1;
  return std::strtod(s.c_str() + series.size() + 1, nullptr);
}

// Runs `promtool check metrics` on `text`. Lint findings (counters without "_total", ...) are
// accepted: the counter names are part of the interface. Only parse errors fail.
void ExpectPromtoolParses(const std::string& text) {
  // mkstemp writes the final name into this buffer, so it has to be a writable array. The ASSERT
  // macros below return from this helper only; the calling test goes on.
  char path[] = "/tmp/prom_test_XXXXXX";
  int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
  ::close(fd);
  // Standard error is merged into the pipe, so `out` holds promtool's complaints as well as its
  // normal output.
  std::string cmd = std::string("promtool check metrics < ") + path + " 2>&1";
  FILE* p = ::popen(cmd.c_str(), "r");
  ASSERT_NE(p, nullptr);
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose waits for the command to end, so the file is removed only after promtool has finished
  // with it.
  int rc = ::pclose(p);
  ::unlink(path);
  ASSERT_TRUE(WIFEXITED(rc)) << out;
  int code = WEXITSTATUS(rc);
  // Exit code 3 is how promtool reports lint findings. A shell that can't find promtool exits with
  // 127, so a machine without the tool fails here instead of skipping the check.
  EXPECT_TRUE(code == 0 || code == 3) << "promtool exit " << code << ":\n" << out << "\n" << text;
  EXPECT_EQ(out.find("error while linting"), std::string::npos) << out;
  EXPECT_EQ(out.find("parsing error"), std::string::npos) << out;
}

TEST(CamelCase, Table) {
  // Blanks, "_", "-" and "." end a word and vanish. In "errRemoveIPv4tbl" the run "IP" becomes
  // "Ip", "v" continues that word, "4" starts a new one and the letter after the digit is raised,
  // giving "Ipv4Tbl".
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"activeTimer", "ActiveTimer"},
      {"Async Handler Mgr", "AsyncHandlerMgr"},
      {"errRemoveIPv4tbl", "ErrRemoveIpv4Tbl"},
      {"ctx", "Ctx"},
      {"  timerw\t", "Timerw"},
      {"", ""},
      {"   ", ""},
      {"vexa_Proxy", "VexaProxy"},
      {"rx-pkts.total", "RxPktsTotal"},
      {"HTTPProxy", "Httpproxy"},  // a run of capitals is one word
      {"a/b", "Ab"},               // "/" is dropped and does not start a word
      {"x2y", "X2Y"},              // a digit starts a word
      {"UDP_RX", "UdpRx"},
      {"caf\xc3\xa9 bar", "CafBar"},  // non-ASCII bytes are dropped
  };
  for (const auto& c : cases) EXPECT_EQ(CamelCase(c.in), c.want) << "input: '" << c.in << "'";
}

// A tree shaped like the thread context's: its own group "timerw" and a sub-tree
// "Async Handler" holding the group "Async Handler Mgr".
struct CtxTree {
  // The groups keep the addresses of this object's own fields, so a CtxTree has to stay where it
  // was built.
  CtxTree() {
    timerw.Add({{.Counter = &activeTimer, .Name = "activeTimer", .Help = "active timers"},
                {.Counter = &ticks, .Name = "ticks", .Help = "ticks"},
                {.Counter = &label, .Name = "label", .Help = "a text"}});
    // These four cover further value types: a 64-bit integer, a double, a 32-bit integer and a
    // float. With `activeTimer` and `ticks` they make the six numeric counters that the sample
    // counts below rely on.
    mgr.Add({{.Counter = &sentToMain, .Name = "sentToMain", .Help = "sent to main"},
             {.Counter = &ratio, .Name = "ratio", .Help = "a float"},
             {.Counter = &u32, .Name = "small", .Help = "u32"},
             {.Counter = &f32, .Name = "f32", .Help = "f32"}});
    async.Add(&mgr);
    ctx.Add(&timerw);
    ctx.AddVec(&async);
  }
  uint64_t activeTimer = 3;
  std::atomic<uint64_t> ticks{0};
  std::string label = "x";
  uint64_t sentToMain = 5;
  // 0.25 here and 1.5 below are exact in binary, so the tests may compare them with plain equality
  // after the trip through text.
  double ratio = 0.25;
  uint32_t u32 = 7;
  float f32 = 1.5f;
  CCounterDb timerw{"timerw"};
  CCounterDb mgr{"Async Handler Mgr"};
  CCounterDbVec async{"Async Handler"};
  CCounterDbVec ctx{"ctx"};
};

class PrometheusRegistererTest : public ::testing::Test {
 protected:
  // The members are declared in the order of their dependence: the logger takes the sink's address
  // and the registerer takes the logger's, so changing the order would hand out pointers to
  // objects not yet built.
  PrometheusRegistererTest() : log("Prometheus", Level::Debug, &sink), reg(&log) {}
  logtest::CaptureSink sink;
  Logger log;
  PrometheusRegisterer reg;
  CtxTree t;
};

TEST_F(PrometheusRegistererTest, NamesOfANestedTreeAndValuesReadAtScrapeTime) {
  reg.SetNamespace("vexa", "Proxy");
  EXPECT_EQ(reg.Namespace(), "VexaProxy");
  ASSERT_TRUE(reg.Register(t.ctx, {}).ok());
  std::string text = reg.Gather();
  // A name is the namespace, "_", the root tree's name, ":", the group and the counter, each in
  // camel case. Checking the three lines as one string also fixes their order: HELP, TYPE, sample.
  EXPECT_NE(text.find("# HELP VexaProxy_Ctx:Timerw_ActiveTimer active timers\n"
                      "# TYPE VexaProxy_Ctx:Timerw_ActiveTimer counter\n"
                      "VexaProxy_Ctx:Timerw_ActiveTimer 3\n"),
            std::string::npos)
      << text;
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:Timerw_Ticks"), 0);
  // Below the root, nested names are joined with "_": "Async Handler" and then "Async Handler Mgr"
  // give `AsyncHandler_AsyncHandlerMgr`.
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_SentToMain"), 5);
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_Ratio"), 0.25);
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_Small"), 7);
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_F32"), 1.5);
  // A floating-point value doesn't make a gauge; without the Gauge flag the type stays counter.
  EXPECT_NE(text.find("# TYPE VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_Ratio counter\n"),
            std::string::npos);

  // Values are read when scraped, not when registered.
  t.ticks.store(1234);
  t.sentToMain = 6;
  text = reg.Gather();
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:Timerw_Ticks"), 1234);
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:AsyncHandler_AsyncHandlerMgr_SentToMain"), 6);

  // A group added after the registration is exported at the next scrape, and gone once removed.
  uint64_t late = 9;
  // This group is a local that dies before the fixture's tree, so it has to be removed from
  // `t.async` again before the test ends.
  CCounterDb lateDb("late");
  lateDb.Add({.Counter = &late, .Name = "late", .Help = "late"});
  t.async.Add(&lateDb);
  text = reg.Gather();
  EXPECT_EQ(Value(text, "VexaProxy_Ctx:AsyncHandler_Late_Late"), 9) << text;
  ExpectPromtoolParses(text);
  t.async.Remove("late");
  EXPECT_EQ(reg.Gather().find("Late"), std::string::npos);
}

TEST_F(PrometheusRegistererTest, EmptyNamespaceIsLeftOutWithItsSeparator) {
  ASSERT_TRUE(reg.Register(t.ctx, {}).ok());
  std::string text = reg.Gather();
  EXPECT_EQ(Value(text, "Ctx:Timerw_ActiveTimer"), 3) << text;
  // Catches a separator left in front of the tree name when there is no namespace to separate.
  EXPECT_EQ(text.find("_Ctx:"), std::string::npos);
}

TEST_F(PrometheusRegistererTest, TextCounterIsSkippedWithADebugLine) {
  ASSERT_TRUE(reg.Register(t.ctx, {}).ok());
  // The exported name would hold "Label" in camel case, so its absence shows that the string
  // counter produced no line of any kind.
  EXPECT_EQ(reg.Gather().find("Label"), std::string::npos);
  auto lines = sink.With("non numeric counter attempted registration");
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0]["level"], "debug");
  // The log gives the group's path in its exported form but the counter's name as it was declared,
  // which lets a maintainer find the declaration.
  EXPECT_EQ(lines[0]["subsystem"], "Ctx:Timerw");
  EXPECT_EQ(lines[0]["name"], "label");
  EXPECT_EQ(lines[0]["service"], "Prometheus");

  auto reg1 = sink.With("registering cdbv");
  ASSERT_EQ(reg1.size(), 1u);
  EXPECT_EQ(reg1[0]["level"], "info");
  EXPECT_EQ(reg1[0]["name"], "ctx");
  // No labels are logged as an empty JSON object, not as null or a missing key.
  EXPECT_EQ(reg1[0]["labels"], nlohmann::json::object());
}

// The sample lines of the counter trees (the process and scrape metrics left out).
size_t TreeSamples(PrometheusRegisterer& reg) {
  // The text has to end with a newline: without one, find returns npos, and adding 1 wraps to
  // position 0 and starts the count again. Lines beginning with "#" are HELP and TYPE.
  std::string text = reg.TreesText();
  size_t n = 0;
  for (size_t p = 0; p < text.size(); p = text.find('\n', p) + 1) {
    if (text[p] != '#') ++n;
  }
  return n;
}

TEST_F(PrometheusRegistererTest, DuplicateRegistrationAndLabels) {
  // Later counts are taken relative to this one, so the test doesn't depend on how many samples an
  // empty registerer yields.
  const size_t base = TreeSamples(reg);
  ASSERT_TRUE(reg.Register(t.ctx, {{"tenant", "a"}}).ok());
  const size_t perReg = TreeSamples(reg) - base;
  EXPECT_EQ(perReg, 6u);  // the text counter is left out

  // The identity of a registration is the tree's name together with its labels, so the same pair
  // is refused even though the tree object is the same.
  Error e = reg.Register(t.ctx, {{"tenant", "a"}});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "prometheus cdbv 'ctx' (with same labels) already registered");
  auto dup = sink.With("cdbv with same labels already registered");
  ASSERT_EQ(dup.size(), 1u);
  EXPECT_EQ(dup[0]["level"], "error");
  EXPECT_EQ(dup[0]["name"], "ctx");
  EXPECT_EQ(TreeSamples(reg), base + perReg);  // nothing added by the refused registration

  // Other label values, and no labels at all, are other registrations.
  ASSERT_TRUE(reg.Register(t.ctx, {{"tenant", "b"}}).ok());
  ASSERT_TRUE(reg.Register(t.ctx, {}).ok());
  // Three registrations of one tree are now alive, tenant a, tenant b and unlabelled, which makes
  // 3 * 6 = 18 samples above the base.
  EXPECT_EQ(TreeSamples(reg), base + 3 * perReg);
  std::string text = reg.Gather();
  EXPECT_EQ(Value(text, "Ctx:Timerw_ActiveTimer{tenant=\"a\"}"), 3) << text;
  EXPECT_EQ(Value(text, "Ctx:Timerw_ActiveTimer{tenant=\"b\"}"), 3);
  EXPECT_EQ(Value(text, "Ctx:Timerw_ActiveTimer"), 3);
  // One HELP and TYPE per name.
  size_t helps = 0;
  // The blank at the end of the pattern stops it from matching a longer name that begins the same
  // way. The format allows one HELP line per name, however many label sets share it.
  for (size_t p = 0; (p = text.find("# HELP Ctx:Timerw_ActiveTimer ", p)) != std::string::npos;
       ++p) {
    ++helps;
  }
  EXPECT_EQ(helps, 1u);
  ExpectPromtoolParses(text);

  // Removal by name and labels; the other registrations stay.
  ASSERT_TRUE(reg.Unregister("ctx", {{"tenant", "a"}}).ok());
  auto un = sink.With("un-registering cdbv");
  ASSERT_EQ(un.size(), 1u);
  // The outer parentheses are needed: the preprocessor would take the comma inside the braces as a
  // separator between macro arguments.
  EXPECT_EQ(un[0]["labels"], (nlohmann::json{{"tenant", "a"}}));
  text = reg.Gather();
  EXPECT_EQ(Sample(text, "Ctx:Timerw_ActiveTimer{tenant=\"a\"}"), "");
  EXPECT_EQ(Value(text, "Ctx:Timerw_ActiveTimer{tenant=\"b\"}"), 3);
  // One of the three registrations is gone, so 2 * 6 = 12 samples remain above the base.
  EXPECT_EQ(TreeSamples(reg), base + 2 * perReg);

  e = reg.Unregister("ctx", {{"tenant", "a"}});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "un-registering counters that don't exist");
  auto missing = sink.With("attempting to un-register non existing counters");
  ASSERT_EQ(missing.size(), 1u);
  EXPECT_EQ(missing[0]["level"], "error");
  EXPECT_EQ(missing[0]["name"], "ctx");

  // A removed registration can be made again.
  EXPECT_TRUE(reg.Register(t.ctx, {{"tenant", "a"}}).ok());
  ASSERT_TRUE(reg.Unregister("ctx", {{"tenant", "a"}}).ok());
  ASSERT_TRUE(reg.Unregister("ctx", {{"tenant", "b"}}).ok());
  ASSERT_TRUE(reg.Unregister("ctx", {}).ok());
  EXPECT_EQ(TreeSamples(reg), base);
}

TEST_F(PrometheusRegistererTest, LabelValuesAndHelpAreEscaped) {
  uint64_t v = 1;
  CCounterDb db("g");
  db.Add({.Counter = &v, .Name = "c", .Help = "back\\slash\nnew \"quoted\""});
  CCounterDbVec tree("t");
  tree.Add(&db);
  ASSERT_TRUE(reg.Register(tree, {{"path", "a\"b\\c\nd"}}).ok());
  std::string text = reg.Gather();
  // In HELP text a backslash and a newline are escaped but double quotes stay as they are; in the
  // label value below, which is itself quoted, the quotes are escaped as well.
  EXPECT_NE(text.find("# HELP T:G_C back\\\\slash\\nnew \"quoted\"\n"), std::string::npos) << text;
  EXPECT_NE(text.find("T:G_C{path=\"a\\\"b\\\\c\\nd\"} 1\n"), std::string::npos) << text;
  ExpectPromtoolParses(text);
}

// An exporter-like tree: groups of one family told apart by labels, beside a plain group.
struct FleetTree {
  FleetTree() {
    // The two groups differ in name, "x0" and "x1", but share one family, so only their labels
    // keep their samples apart. The names let a test remove one group alone.
    for (int i = 0; i < 2; ++i) {
      auto& e = exp[i];
      e.db.Name = "x" + std::to_string(i);
      // MetricName replaces the name derived from Name: this counter is exported as
      // `rx_datagrams`, not `udp_rx_pkts`. `queueLevel` has no MetricName and becomes
      // `queue_level`.
      e.db.Add({{.Counter = &e.rx,
                 .Name = "UdpRxPkts",
                 .Help = "received",
                 .MetricName = "rx_datagrams"},
                {.Counter = &e.name, .Name = "name", .Help = "a text"},
                {.Counter = &e.level, .Name = "queueLevel", .Help = "queued", .Gauge = true}});
      e.db.MetricFamily = "exporter";
      rx.Add(&e.db);
    }
    // The first value needs each of the three escapes, and the second mixes a valid two-byte
    // character with a byte that is not UTF-8.
    exp[0].db.MetricLabels = {{"exporter", "a\"b\\c\nd"}, {"tenant", "t1"}};
    exp[1].db.MetricLabels = {{"exporter", "caf\xc3\xa9 \xff"}, {"tenant", "t2"}};
    // `rxPps` has only a MetricHelp and `bare` has no help text at all, which exercises both
    // fallbacks for the HELP line.
    plain.Add(
        {{.Counter = &rate, .Name = "rxPps", .Gauge = true, .MetricHelp = "datagrams per second"},
         {.Counter = &bare, .Name = "bare"}});
    hidden.Add({.Counter = &bare, .Name = "hidden", .Help = "h"});
    // Keeps this group out of the export although it hangs in the tree like the others.
    hidden.NoMetrics = true;
    root.Add(&plain);
    root.Add(&hidden);
    root.AddVec(&rx);
  }
  struct Exp {
    CCounterDb db{"x"};
    uint64_t rx = 0;
    std::string name = "n";
    uint64_t level = 0;
  };
  Exp exp[2];
  uint64_t rate = 40, bare = 1;
  CCounterDb plain{"veth"};
  CCounterDb hidden{"hidden"};
  CCounterDbVec rx{"rx"};
  CCounterDbVec root{"proxy"};
};

TEST_F(PrometheusRegistererTest, FamiliesCarryTheGroupsLabelsAndGaugesAreTypedSo) {
  reg.SetNamespace("vexa", "Proxy");
  FleetTree f;
  f.exp[0].rx = 5;
  f.exp[1].rx = 7;
  f.exp[1].level = 3;
  ASSERT_TRUE(reg.Register(f.root, {{"site", "s1"}}).ok());
  std::string text = reg.Gather();
  // One HELP and TYPE per family, then one sample per group; values escaped, bad UTF-8 replaced.
  EXPECT_NE(text.find("# HELP vexa_proxy_exporter_rx_datagrams_total received\n"
                      "# TYPE vexa_proxy_exporter_rx_datagrams_total counter\n"
                      "vexa_proxy_exporter_rx_datagrams_total{exporter=\"a\\\"b\\\\c\\nd\",tenant="
                      "\"t1\",site=\"s1\"} 5\n"
                      "vexa_proxy_exporter_rx_datagrams_total{exporter=\"caf\xc3\xa9 "
                      "\xef\xbf\xbd\",tenant=\"t2\",site=\"s1\"} 7\n"),
            std::string::npos)
      << text;
  // A gauge member has no "_total"; a text counter is no member.
  EXPECT_NE(text.find("# TYPE vexa_proxy_exporter_queue_level gauge\n"), std::string::npos) << text;
  // The label value is the one with the bad byte, which appears here as U+FFFD, the bytes ef bf
  // bd.
  EXPECT_EQ(Value(text,
                  "vexa_proxy_exporter_queue_level{exporter=\"caf\xc3\xa9 "
                  "\xef\xbf\xbd\",tenant=\"t2\",site=\"s1\"}"),
            3);
  EXPECT_EQ(text.find("exporter_name"), std::string::npos);
  // The plain group keeps its tree name; the help comes from MetricHelp, else the name.
  EXPECT_NE(text.find("# HELP VexaProxy_Proxy:Veth_RxPps datagrams per second\n"
                      "# TYPE VexaProxy_Proxy:Veth_RxPps gauge\n"
                      "VexaProxy_Proxy:Veth_RxPps{site=\"s1\"} 40\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("# HELP VexaProxy_Proxy:Veth_Bare bare\n"), std::string::npos);
  EXPECT_EQ(text.find("Hidden"), std::string::npos);
  // No group is exported twice, nor in a family nor under a name, when a second registered tree
  // holds it too: the tree registered last names it.
  CCounterDbVec other("other");
  // The same group objects now hang in two registered trees with equal labels, so exporting both
  // would repeat the family's series.
  other.Add(&f.plain);
  other.AddVec(&f.rx);
  ASSERT_TRUE(reg.Register(other, {{"site", "s1"}}).ok());
  text = reg.Gather();
  EXPECT_EQ(Value(text, "VexaProxy_Other:Veth_RxPps{site=\"s1\"}"), 40) << text;
  // The older tree's name for the group disappears while the newer registration lasts, instead of
  // both names being shown.
  EXPECT_EQ(Sample(text, "VexaProxy_Proxy:Veth_RxPps{site=\"s1\"}"), "");
  size_t rxLines = 0;
  for (size_t p = 0;
       (p = text.find("\nvexa_proxy_exporter_rx_datagrams_total{", p)) != std::string::npos; ++p)
    ++rxLines;
  // One line for each of the two groups. The leading newline and the "{" in the pattern leave HELP
  // and TYPE lines out of the count.
  EXPECT_EQ(rxLines, 2u);
  ExpectPromtoolParses(text);
  // `other` is a local tree, so it is unregistered while it still exists; the same is done for
  // "proxy" at the end.
  ASSERT_TRUE(reg.Unregister("other", {{"site", "s1"}}).ok());

  // An evicted exporter's series go away at the next scrape; a new one appears.
  f.rx.Remove("x0");
  text = reg.Gather();
  // Group "x0" carried tenant t1. Only its link to the tree was cut, and the object itself still
  // lives in `f`.
  EXPECT_EQ(text.find("tenant=\"t1\""), std::string::npos) << text;
  EXPECT_NE(text.find("tenant=\"t2\""), std::string::npos) << text;
  ASSERT_TRUE(reg.Unregister("proxy", {{"site", "s1"}}).ok());
}

TEST(PrometheusNames, SnakeCaseAndLabelValues) {
  struct Case {
    const char* in;
    const char* want;
  } snake[] = {{"VexaProxy", "vexa_proxy"},
               {"UdpRxPkts", "udp_rx_pkts"},
               {"Ticks", "ticks"},
               {"HttpTxStatus2Xx", "http_tx_status2_xx"},
               {"", ""}};
  for (const auto& c : snake) EXPECT_EQ(SnakeCase(c.in), c.want) << c.in;
  // Backslash, quote and newline are escaped, while a tab passes unchanged. Invalid UTF-8 is
  // replaced byte by byte, so the three bytes of the surrogate give three U+FFFD characters.
  Case label[] = {
      {"plain", "plain"},
      {"a\\b", "a\\\\b"},
      {"say \"hi\"", "say \\\"hi\\\""},
      {"two\nlines", "two\\nlines"},
      {"tab\tstays", "tab\tstays"},
      {"\xe2\x82\xac", "\xe2\x82\xac"},                          // a whole sequence stays
      {"\xe2\x82", "\xef\xbf\xbd\xef\xbf\xbd"},                  // cut short: each byte replaced
      {"\xc0\xaf", "\xef\xbf\xbd\xef\xbf\xbd"},                  // overlong
      {"\xed\xa0\x80", "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd"},  // a surrogate
  };
  for (const auto& c : label) {
    // A fresh string for each case, because the function appends to what it is given.
    std::string out;
    AppendLabelValue(out, c.in);
    EXPECT_EQ(out, c.want) << c.in;
  }
}

TEST_F(PrometheusRegistererTest, ProcessAndScrapeMetrics) {
  std::string text = reg.Gather();
  for (const char* name :
       {"process_cpu_seconds_total", "process_resident_memory_bytes",
        "process_virtual_memory_bytes", "process_open_fds", "process_max_fds",
        "process_start_time_seconds", "promhttp_metric_handler_requests_in_flight"}) {
    // Tests for presence rather than value, since zero is a legitimate reading for some of these.
    EXPECT_FALSE(Sample(text, name).empty()) << name << "\n" << text;
  }
  EXPECT_NE(text.find("# TYPE process_cpu_seconds_total counter\n"), std::string::npos);
  EXPECT_NE(text.find("# TYPE process_open_fds gauge\n"), std::string::npos);
  // The floor tells bytes from a page count: 100,000 pages of 4096 bytes would be about 400 MB.
  EXPECT_GT(Value(text, "process_resident_memory_bytes"), 1e5);
  EXPECT_GE(Value(text, "process_virtual_memory_bytes"),
            Value(text, "process_resident_memory_bytes"));
  // Standard input, output and error normally account for the first three descriptors.
  EXPECT_GE(Value(text, "process_open_fds"), 3);
  EXPECT_GE(Value(text, "process_max_fds"), Value(text, "process_open_fds"));
  // Started within the last hour, by the wall clock.
  double now = static_cast<double>(::time(nullptr));
  double start = Value(text, "process_start_time_seconds");
  // `now` is cut to whole seconds, so a start time with a fraction may lie slightly above it; the
  // extra second absorbs that.
  EXPECT_LE(start, now + 1);
  EXPECT_GT(start, now - 3600);
  // The three status codes are exported as 0 before any request has been counted; a missing series
  // would give -1.
  EXPECT_EQ(Value(text, "promhttp_metric_handler_requests_total{code=\"200\"}"), 0);
  EXPECT_EQ(Value(text, "promhttp_metric_handler_requests_total{code=\"500\"}"), 0);
  EXPECT_EQ(Value(text, "promhttp_metric_handler_requests_total{code=\"503\"}"), 0);
  ExpectPromtoolParses(text);
}

TEST(PromRegistry, RefusesBadNamesDuplicatesAndMismatchedHelp) {
  PromRegistry r;
  auto one = [] { return 1.0; };
  // Refused in turn: an empty name, a name starting with a digit, a name with a blank, a label
  // name with a hyphen, and a label value that isn't UTF-8. Here the bad value is an error,
  // whereas AppendLabelValue replaces such bytes.
  EXPECT_FALSE(r.Register({.Name = "", .Help = "h", .Value = one}).ok());
  EXPECT_FALSE(r.Register({.Name = "1abc", .Help = "h", .Value = one}).ok());
  EXPECT_FALSE(r.Register({.Name = "a b", .Help = "h", .Value = one}).ok());
  EXPECT_FALSE(
      r.Register({.Name = "ok", .Help = "h", .Labels = {{"bad-name", "v"}}, .Value = one}).ok());
  EXPECT_FALSE(
      r.Register({.Name = "ok", .Help = "h", .Labels = {{"l", "\xff"}}, .Value = one}).ok());
  auto h = r.Register({.Name = "ok:name_1", .Help = "h", .Value = one});
  ASSERT_TRUE(h.ok());
  auto dup = r.Register({.Name = "ok:name_1", .Help = "h", .Value = one});
  ASSERT_FALSE(dup.ok());
  EXPECT_NE(dup.error().What().find("duplicate metrics collector registration attempted"),
            std::string::npos);
  // The labels are new, so this isn't a duplicate; it fails because one name can have only one
  // help text. The next call shows the same rule for the type.
  EXPECT_FALSE(
      r.Register({.Name = "ok:name_1", .Help = "other", .Labels = {{"a", "b"}}, .Value = one})
          .ok());
  EXPECT_FALSE(r.Register({.Name = "ok:name_1",
                           .Help = "h",
                           .Type = PromType::kGauge,
                           .Labels = {{"a", "b"}},
                           .Value = one})
                   .ok());
  // The same labels as in the two refused calls now succeed, so the help and the type were the
  // cause, and the refusals left nothing behind.
  EXPECT_TRUE(
      r.Register({.Name = "ok:name_1", .Help = "h", .Labels = {{"a", "b"}}, .Value = one}).ok());
  EXPECT_EQ(r.Size(), 2u);
  EXPECT_TRUE(r.Unregister(*h));
  // A handle works once; using it again reports false and leaves the size at 1.
  EXPECT_FALSE(r.Unregister(*h));
  EXPECT_EQ(r.Size(), 1u);
}

TEST(PromRegistry, SpecialValues) {
  PromRegistry r;
  double v = 0;
  // The callback captures `v` by reference and runs during Gather, so one registration serves for
  // the values set below.
  ASSERT_TRUE(r.Register({.Name = "v", .Help = "h", .Value = [&] { return v; }}).ok());
  v = std::numeric_limits<double>::infinity();
  EXPECT_NE(r.Gather().find("\nv +Inf\n"), std::string::npos);
  v = -std::numeric_limits<double>::infinity();
  EXPECT_NE(r.Gather().find("\nv -Inf\n"), std::string::npos);
  v = std::nan("");
  EXPECT_NE(r.Gather().find("\nv NaN\n"), std::string::npos);
  // As a double this literal rounds up to 2^64. Only the syntax of the printed number is checked.
  v = 18446744073709551615.0;
  ExpectPromtoolParses(r.Gather());
}

// Two counters of one group whose names meet in camel case: the registry refuses the second,
// which ends the process.
void RegisterCollidingNames() {
  ::dup2(2, 1);  // the fatal message goes to standard output
  logtest::CaptureSink sink;
  Logger log("Prometheus", Level::Debug, &sink);
  PrometheusRegisterer reg(&log);
  uint64_t a = 1, b = 2;
  CCounterDb db("g");
  // "rx_pkts" and "rxPkts" both turn into "RxPkts", so the two counters claim the series
  // `T:G_RxPkts`.
  db.Add({{.Counter = &a, .Name = "rx_pkts", .Help = "h"},
          {.Counter = &b, .Name = "rxPkts", .Help = "h"}});
  CCounterDbVec tree("t");
  tree.Add(&db);
  (void)reg.Register(tree, {});
}

// Two counters of one group whose names meet in camel case: the registry refuses the second,
// which ends the process.
TEST(PrometheusRegistererDeath, CollidingNamesAreFatal) {
  // In this style the child process runs the test binary anew instead of continuing from a bare
  // fork, which matters if other threads exist.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The death test matches its pattern against the child's standard error, which is why the
  // function first points descriptor 1 there. The exit code of 1 means an orderly exit, not a
  // signal.
  EXPECT_EXIT(RegisterCollidingNames(), ::testing::ExitedWithCode(1),
              "duplicate metrics collector registration attempted: T:G_RxPkts");
}

TEST(PrometheusLabelPairs, OddCountFails) {
  CCounterDbVec tree("pairs_test");
  // One and three strings can't form pairs, and both calls report the same error, whether
  // registering or removing.
  Error e = registerPrometheusCounters(tree, {"tenant"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "label keys and values should be of even number");
  e = unregisterPrometheusCounters("pairs_test", {"tenant", "a", "x"});
  ASSERT_FALSE(e.ok());
  EXPECT_EQ(e.What(), "label keys and values should be of even number");

  // Pairs build the labels of the process-wide registerer.
  uint64_t v = 4;
  CCounterDb db("g");
  db.Add({.Counter = &v, .Name = "v", .Help = "h"});
  tree.Add(&db);
  ASSERT_TRUE(registerPrometheusCounters(tree, {"tenant", "a", "dc", "b"}).ok());
  // The labels come out sorted by key, `dc` before `tenant`, although they were passed the other
  // way round.
  EXPECT_EQ(Value(GetPrometheusRegisterer().Gather(), "PairsTest:G_V{dc=\"b\",tenant=\"a\"}"), 4);
  // The order of the pairs isn't part of the identity, so this counts as a duplicate, and the
  // removal below may use this order too.
  EXPECT_FALSE(registerPrometheusCounters(tree, {"dc", "b", "tenant", "a"}).ok());  // same labels
  // The process-wide registerer outlives this test, so the local tree has to be taken out before
  // it is destroyed.
  ASSERT_TRUE(unregisterPrometheusCounters("pairs_test", {"dc", "b", "tenant", "a"}).ok());
  EXPECT_EQ(Sample(GetPrometheusRegisterer().Gather(), "PairsTest:G_V{dc=\"b\",tenant=\"a\"}"), "");
}

}  // namespace
}  // namespace emu
