/*
 * Exercises the filter through its manager: decisions, counters, the exporters list, replacement
 * and both size bounds. The fixture builds a manager from a hand-made list, asks about addresses
 * and compares the copied answers. The shared clock is set by hand and the time zone is fixed, so
 * time texts can be compared literally. Log lines go to a capturing sink, which lets the tests
 * check what was skipped and why.
 */
#include "emu/plugins/vexa_proxy/traffic_filter.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <pthread.h>

#include <cstdlib>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "emu/log/log_test_util.h"
#include "emu/util/json_text.h"

namespace vexa {
namespace {

// Gives the address as 4 bytes in network order, the form ProcessIp takes; a malformed literal
// fails the test.
std::vector<uint8_t> V4(const char* s) {
  std::vector<uint8_t> a(4);
  EXPECT_EQ(inet_pton(AF_INET, s, a.data()), 1) << s;
  return a;
}
std::vector<uint8_t> V6(const char* s) {
  std::vector<uint8_t> a(16);
  EXPECT_EQ(inet_pton(AF_INET6, s, a.data()), 1) << s;
  return a;
}

IpsFilterData Entry(const char* ip, const char* tenant, const char* name = "", bool black = false) {
  IpsFilterData e;
  e.Ip = ip;
  e.Tenant = tenant;
  e.Name = name;
  e.IsBlackList = black;
  return e;
}

IpsFilterList List(bool allowMode, std::vector<IpsFilterData> entries) {
  IpsFilterList l;
  l.EnableWhiteList = allowMode;
  l.IpConfigList = std::move(entries);
  return l;
}

class TrafficFilterTest : public ::testing::Test {
 protected:
  // UnixTimeText writes local time, so the zone is pinned and tzset makes the C library reread it.
  // The clock is a global shared by all tests in the process and has to be put back to 0.
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    currentUnixTime.store(0);
  }
  void Build(const IpsFilterList& l, size_t bound = kMaxCachedAddrs) { mgr.Init(l, &log, bound); }
  struct Got {
    bool allowed;
    std::string name, tenant, info;
    bool byRecord;
  };
  // Copies the texts out of the decision, because its views end with the next decision and tests
  // compare several answers.
  Got Ask(const std::vector<uint8_t>& a, TrafficType t = TrafficTypeUdp) {
    FilterDecision d = mgr.ProcessIp(a, t);
    return {d.allowed, std::string(d.name), std::string(d.tenant), std::string(d.opaqueInfo),
            d.blockedByRecord};
  }
  ExportersList Exporters(bool blockedOnly = false) {
    ExportersList l;
    mgr.GetExportersList(l, blockedOnly);
    return l;
  }

  // The order of these members matters: they are destroyed in reverse, so the sink outlives the
  // logger that holds its address.
  emu::logtest::CaptureSink sink;
  emu::Logger log{"Proxy", emu::Level::Warn, &sink};
  TrafficFilterManagerS mgr;
};

// Two addresses under one /8 get separate cache entries but one record. The entry has no name, so
// each is named by its own address text.
TEST_F(TrafficFilterTest, PrefixEntrySharesItsRecord) {
  Build(List(true, {Entry("10.0.0.0/8", "t1")}));
  currentUnixTime.store(1714642200);  // 2024-05-02 09:30:00 UTC
  auto a = Ask(V4("10.1.2.3"));
  EXPECT_TRUE(a.allowed);
  EXPECT_EQ(a.name, "10.1.2.3");
  EXPECT_EQ(a.tenant, "t1");
  auto b = Ask(V4("10.9.9.9"));
  EXPECT_TRUE(b.allowed);
  EXPECT_EQ(b.name, "10.9.9.9");
  auto l = Exporters();
  ASSERT_EQ(l.Exporters.size(), 2u);
  EXPECT_EQ(l.Exporters["10.1.2.3"].LastReceived, "2024-05-02 09:30:00 +0000 UTC");
  EXPECT_EQ(l.Exporters["10.9.9.9"].LastReceived, "2024-05-02 09:30:00 +0000 UTC");
  EXPECT_EQ(mgr.Counters().pktsAllowed, 2u);
  EXPECT_EQ(emu::JsonMarshal(emu::ToJson(l)),
            R"({"exporters":{"10.1.2.3":{"last_received":"2024-05-02 09:30:00 +0000 UTC",)"
            R"("records_type":{"udp":true,"http":false},"blocked":false},)"
            R"("10.9.9.9":{"last_received":"2024-05-02 09:30:00 +0000 UTC",)"
            R"("records_type":{"udp":true,"http":false},"blocked":false}}})");
}

TEST_F(TrafficFilterTest, UnlistedInAllowListModeIsBlocked) {
  Build(List(true, {Entry("10.0.0.0/8", "t1")}));
  auto first = Ask(V4("192.0.2.1"));
  EXPECT_FALSE(first.allowed);
  EXPECT_FALSE(first.byRecord);
  EXPECT_EQ(first.name, "");
  EXPECT_EQ(mgr.Counters().pktsBlocked, 1u);
  EXPECT_EQ(mgr.Counters().pktsAllowlistBlock, 1u);
  EXPECT_EQ(mgr.Counters().pktsBlocklistBlock, 0u);
  // The first question cached the address with a blocking record of its own, so the same address
  // is now blocked through that record and counted under the other reason.
  auto second = Ask(V4("192.0.2.1"));
  EXPECT_FALSE(second.allowed);
  EXPECT_TRUE(second.byRecord);
  EXPECT_EQ(mgr.Counters().pktsBlocked, 2u);
  EXPECT_EQ(mgr.Counters().pktsAllowlistBlock, 1u);
  EXPECT_EQ(mgr.Counters().pktsBlocklistBlock, 1u);
  auto l = Exporters();
  ASSERT_TRUE(l.Exporters.count("192.0.2.1"));
  EXPECT_TRUE(l.Exporters["192.0.2.1"].IsBlocked);
  auto blocked = Exporters(true);
  EXPECT_EQ(blocked.Exporters.size(), 1u);
  // Before the clock ran, the time is the epoch.
  EXPECT_EQ(l.Exporters["192.0.2.1"].LastReceived, "1970-01-01 00:00:00 +0000 UTC");
}

// The first round creates the record and the later two come from the cache; both paths have to
// give the same answer.
TEST_F(TrafficFilterTest, UnlistedWithoutAllowListModeIsAllowedAsNone) {
  Build(List(false, {}));
  for (int i = 0; i < 3; ++i) {
    auto g = Ask(V6("2001:db8::1"));
    EXPECT_TRUE(g.allowed);
    EXPECT_EQ(g.name, "2001:db8::1");
    EXPECT_EQ(g.tenant, "None");
    EXPECT_EQ(g.info, "");
  }
  EXPECT_EQ(mgr.Counters().pktsAllowed, 3u);
  auto l = Exporters();
  ASSERT_TRUE(l.Exporters.count("2001:db8::1"));
  EXPECT_FALSE(l.Exporters["2001:db8::1"].IsBlocked);
}

TEST_F(TrafficFilterTest, EntryFlagsNamesAndLongestPrefix) {
  IpsFilterData withInfo = Entry("192.0.2.0/24", "t3", "edge-1");
  withInfo.ExporterInfo = emu::OJson::parse(R"({"site": "a b", "n": 1})");
  Build(
      List(false, {Entry("10.0.0.0/8", "a"), Entry("10.1.0.0/16", "b"),
                   Entry("172.16.0.0/12", "x", "", true), withInfo, Entry("2001:db8::/32", "v6")}));
  struct Case {
    std::vector<uint8_t> addr;
    bool allowed;
    const char* name;
    const char* tenant;
  };
  const Case cases[] = {
      {V4("10.1.5.5"), true, "10.1.5.5", "b"},  {V4("10.2.5.5"), true, "10.2.5.5", "a"},
      {V4("172.20.0.1"), false, "", ""},  // blocklisted even outside allow-list mode
      {V4("192.0.2.7"), true, "edge-1", "t3"},  {V6("2001:db8:1::5"), true, "2001:db8:1::5", "v6"},
      {V4("8.8.8.8"), true, "8.8.8.8", "None"},
  };
  for (const Case& c : cases) {
    auto g = Ask(c.addr);
    EXPECT_EQ(g.allowed, c.allowed) << c.name;
    EXPECT_EQ(g.name, c.name);
    EXPECT_EQ(g.tenant, c.tenant);
  }
  // Spaces between JSON tokens are dropped, but the one inside the string "a b" stays.
  EXPECT_EQ(Ask(V4("192.0.2.9")).info, R"({"site":"a b","n":1})");
  // A listed address is blocked through its record at the first question, unlike an unlisted one
  // in allow-list mode.
  EXPECT_EQ(mgr.Counters().pktsBlocklistBlock, 1u);
}

// Both spellings of an IPv4 address become the same 16-byte key, so they share one cache entry.
// The first question is UDP by default and the second is HTTP, hence both flags on a single
// exporter.
TEST_F(TrafficFilterTest, Ipv4MappedAndPlainShareOneEntry) {
  Build(List(true, {Entry("10.0.0.0/8", "t1"), Entry("::ffff:192.168.0.0/112", "m")}));
  EXPECT_EQ(Ask(V6("::ffff:10.1.2.3")).name, "10.1.2.3");
  EXPECT_TRUE(Ask(V4("10.1.2.3"), TrafficTypeHttp).allowed);
  auto l = Exporters();
  ASSERT_EQ(l.Exporters.size(), 1u);
  EXPECT_EQ(l.Exporters["10.1.2.3"].RecordsType, (RecordsTypeInfo{true, true}));
  // A prefix written in IPv4-mapped form sits in the IPv6 set and never matches an IPv4 sender.
  EXPECT_FALSE(Ask(V4("192.168.1.1")).allowed);
  EXPECT_FALSE(Ask(V6("::ffff:192.168.1.1")).allowed);
}

TEST_F(TrafficFilterTest, BadCidrIsLoggedAndSkipped) {
  Build(List(true, {Entry("10.1.2.3", "t"), Entry("10.0.0.0/8", "ok")}));
  ASSERT_EQ(sink.Lines().size(), 1u);
  EXPECT_NE(sink.Lines()[0].find(
                R"("msg":"Error parsing ip in allow list, err: invalid CIDR address: 10.1.2.3")"),
            std::string::npos)
      << sink.Lines()[0];
  EXPECT_EQ(mgr.Filter().Entries(), 1u);
  // The entry without a prefix length was skipped, so this address is decided by the valid /8
  // instead.
  EXPECT_EQ(Ask(V4("10.1.2.3")).tenant, "ok");
}

// A "\u0000" escape puts a NUL into the text; the address must not end there.
TEST_F(TrafficFilterTest, NulInsideIpIsRefused) {
  IpsFilterList l;
  ASSERT_TRUE(
      emu::JsonDecodeOver(
          std::string_view(R"({"ip_list":[{"ip":"10.0.0.0\u0000garbage/8","tenant":"t"}]})"), l)
          .ok());
  Build(l);
  EXPECT_EQ(mgr.Filter().Entries(), 0u);
  EXPECT_FALSE(Ask(V4("10.1.2.3")).allowed);
  ASSERT_EQ(sink.Lines().size(), 1u);
  // The message holds the whole text after the NUL as well, with the NUL escaped again by the JSON
  // log line.
  EXPECT_NE(sink.Lines()[0].find(R"(err: invalid CIDR address: 10.0.0.0\u0000garbage/8")"),
            std::string::npos)
      << sink.Lines()[0];
}

// Runs `fn` on a new thread with a stack of `bytes` and waits for it.
void RunWithStack(size_t bytes, const std::function<void()>& fn) {
  pthread_attr_t attr;
  ASSERT_EQ(pthread_attr_init(&attr), 0);
  ASSERT_EQ(pthread_attr_setstacksize(&attr, bytes), 0);
  pthread_t t;
  auto body = [](void* p) -> void* {
    (*static_cast<const std::function<void()>*>(p))();
    return nullptr;
  };
  // pthread_create takes only a plain void pointer, hence the const_cast; the thread body restores
  // the const type. Passing the address of `fn` is sound because the join below keeps this call
  // alive until the thread ends.
  ASSERT_EQ(pthread_create(&t, &attr, body, const_cast<std::function<void()>*>(&fn)), 0);
  pthread_join(t, nullptr);
  pthread_attr_destroy(&attr);
}

// An "exporter_info" that takes its document to the deepest accepted level is decoded, copied,
// fingerprinted and built into a filter on a thread whose stack is far below the 8 MiB default.
TEST_F(TrafficFilterTest, ExporterInfoAtMaxDepthOnSmallStack) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  // Sanitizers enlarge stack frames, so these builds get 4 MiB instead of 1 MiB.
  constexpr size_t kStack = 4u << 20;
#else
  constexpr size_t kStack = 1u << 20;
#endif
  // Nests empty arrays as the description: a depth of 2 gives "[[]]".
  auto doc = [](size_t infoDepth) {
    const std::string info = std::string(infoDepth, '[') + std::string(infoDepth, ']');
    return R"({"ip_list":[{"ip":"10.0.0.0/8","tenant":"t","exporter_info":)" + info + "}]}";
  };
  // The list, its array and the entry are three levels around the info.
  const size_t infoDepth = emu::kJsonMaxDocumentDepth - 3;
  auto parsed = emu::JsonParseDocument(doc(infoDepth), "control-plane answer");
  ASSERT_TRUE(parsed.ok()) << parsed.error().What();
  // One more level is refused, which proves that infoDepth is exactly at the limit.
  EXPECT_FALSE(emu::JsonParseDocument(doc(infoDepth + 1), "control-plane answer").ok());
  IpsFilterList shallow;
  ASSERT_TRUE(emu::JsonDecodeOver(std::string_view(doc(2)), shallow).ok());

  std::string md5;
  emu::Error decodeError;
  // The copies are also destroyed inside this lambda, so tearing down the deep document runs on
  // the small stack too. Results are carried out by reference and checked after the join.
  RunWithStack(kStack, [&] {
    IpsFilterList l;
    decodeError = emu::JsonDecodeOver(*parsed, l);
    IpsFilterList copy = l;
    md5 = CalcualteMD5(copy);
    Build(copy);
  });
  EXPECT_TRUE(decodeError.ok());
  EXPECT_EQ(md5.size(), 32u);
  // The two lists differ only in how deep the description goes, so the fingerprint must cover the
  // nested content.
  EXPECT_NE(md5, CalcualteMD5(shallow));
  EXPECT_EQ(mgr.Filter().MD5Hash(), md5);
  Got g = Ask(V4("10.1.2.3"));
  EXPECT_TRUE(g.allowed);
  EXPECT_EQ(g.info, std::string(infoDepth, '[') + std::string(infoDepth, ']'));
}

TEST_F(TrafficFilterTest, ReplacementByFingerprint) {
  IpsFilterList l = List(true, {Entry("10.0.0.0/8", "t1")});
  Build(l);
  Ask(V4("10.1.1.1"));
  // Same list, same fingerprint: the new filter is dropped and the update is not counted.
  mgr.SetTrafficFilter(ToTrafficFilter(l, &log));
  EXPECT_EQ(mgr.Counters().filterUpdates, 0u);
  EXPECT_EQ(Exporters().Exporters.size(), 1u);  // warm cache kept

  IpsFilterList changed = l;
  // ProcessIp does not read this flag, yet it is part of the JSON, so it is enough to change the
  // fingerprint.
  changed.IpConfigList[0].IsWhiteList = true;  // one flag
  EXPECT_NE(CalcualteMD5(changed), CalcualteMD5(l));
  mgr.SetTrafficFilter(ToTrafficFilter(changed, &log));
  EXPECT_EQ(mgr.Counters().filterUpdates, 1u);
  // The seen addresses belonged to the replaced filter, so the list starts empty again.
  EXPECT_TRUE(Exporters().Exporters.empty());
}

// The literal digests fix the JSON byte for byte: a change in key order, spacing or escaping would
// give another fingerprint and make an unchanged list look new.
TEST_F(TrafficFilterTest, FingerprintIsMd5OfCompactJson) {
  IpsFilterList l;
  // md5('{"enable_whitelist":true,"ip_list":[]}')
  EXPECT_EQ(CalcualteMD5(l), "9411ef715295e88fcb0338ddaa1f1502");
  // Declared key order, "exporter_info" compact and left out when absent, HTML-safe texts:
  // md5('{"enable_whitelist":false,"ip_list":[{"is_whitelist":true,"is_blacklist":false,
  //      "ip":"10.0.0.0/8","name":"r\u003c1","tenant":"t","exporter_info":{"a":[1,2]}},
  //      {"is_whitelist":false,"is_blacklist":true,"ip":"::/0","name":"","tenant":""}]}')
  IpsFilterData a;
  a.IsWhiteList = true;
  a.Ip = "10.0.0.0/8";
  a.Name = "r<1";
  a.Tenant = "t";
  a.ExporterInfo = emu::OJson::parse(R"({ "a" : [1, 2] })");
  IpsFilterList l2 = List(false, {a, Entry("::/0", "", "", true)});
  EXPECT_EQ(CalcualteMD5(l2), "a08e369f8ae34543760e0a57ded3e95c");
}

TEST_F(TrafficFilterTest, CounterGroupLayout) {
  Build(List(true, {}));
  emu::CCounterDb* db = mgr.GetCountersDb();
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->Name, "Proxy");
  const char* names[] = {"filterUpdates",       "pktsAllowed",        "pktsBlocked",
                         "pktsAllowlistBlock",  "pktsBlocklistBlock", "pktsCacheFull",
                         "exportersListRefused"};
  ASSERT_EQ(db->Vec.size(), std::size(names));
  // Compared by position, so reordering the registrations fails this test as well as renaming one.
  for (size_t i = 0; i < std::size(names); ++i) {
    EXPECT_EQ(db->Vec[i]->Name, names[i]);
    EXPECT_EQ(db->Vec[i]->Unit, "num");
    EXPECT_EQ(db->Vec[i]->Info, 18);
    EXPECT_FALSE(db->Vec[i]->DumpZero);
  }
  EXPECT_EQ(db->Vec[1]->Help, "Number packet allowd through the filter");
  Ask(V4("1.2.3.4"));
  // Counters still at zero are left out, and the keys come out in alphabetical order although
  // pktsBlocked was registered first.
  EXPECT_EQ(db->MarshalValues(false).dump(), R"({"pktsAllowlistBlock":1,"pktsBlocked":1})");
}

// Beyond the cache bound, decisions come from the prefix tree without caching.
TEST_F(TrafficFilterTest, CacheBoundDecidesWithoutCaching) {
  Build(List(true, {Entry("10.0.0.0/8", "t1")}), 2);
  Ask(V4("10.0.0.1"));
  Ask(V4("10.0.0.2"));
  EXPECT_EQ(mgr.Filter().CachedAddrs(), 2u);
  // Listed, beyond the bound: still allowed under the entry, not cached, counted.
  auto g = Ask(V4("10.0.0.3"));
  EXPECT_TRUE(g.allowed);
  EXPECT_EQ(g.name, "10.0.0.3");
  EXPECT_EQ(g.tenant, "t1");
  EXPECT_EQ(mgr.Counters().pktsCacheFull, 1u);
  // Unlisted, beyond the bound: absent from the allow list every time.
  for (int i = 0; i < 3; ++i) {
    auto u = Ask(V4("192.0.2.1"));
    EXPECT_FALSE(u.allowed);
    EXPECT_FALSE(u.byRecord);
  }
  EXPECT_EQ(mgr.Counters().pktsAllowlistBlock, 3u);
  EXPECT_EQ(mgr.Counters().pktsBlocklistBlock, 0u);
  // One listed address and three questions about the unlisted one make 4.
  EXPECT_EQ(mgr.Counters().pktsCacheFull, 4u);
  EXPECT_EQ(mgr.Filter().CachedAddrs(), 2u);
  // Cached addresses are still served from the cache and not counted as uncached.
  EXPECT_TRUE(Ask(V4("10.0.0.1")).allowed);
  EXPECT_EQ(mgr.Counters().pktsCacheFull, 4u);
  EXPECT_EQ(Exporters().Exporters.size(), 2u);
}

TEST_F(TrafficFilterTest, ExportersListBoundRefusesNewAddresses) {
  Build(List(false, {}));
  Ask(V4("1.1.1.1"));
  Ask(V4("2.2.2.2"));
  Ask(V4("3.3.3.3"));
  ExportersList l;
  l.MaxEntries = 2;
  mgr.GetExportersList(l, false);
  // The cache is an unordered map, so which address is refused is not fixed; only the numbers are
  // checked.
  EXPECT_EQ(l.Exporters.size(), 2u);
  EXPECT_EQ(l.Refused, 1u);
  EXPECT_EQ(mgr.Counters().exportersListRefused, 1u);
  // Refilling replaces existing keys without refusing more than the new ones.
  mgr.GetExportersList(l, false);
  EXPECT_EQ(l.Exporters.size(), 2u);
  // The address left out the first time is refused again, so the counter adds up refusals over
  // fills, not distinct addresses.
  EXPECT_EQ(mgr.Counters().exportersListRefused, 2u);
}

// The reused texts are those UnixTimeText gives, also for seconds that share a slot and for
// seconds that come back after being pushed out.
TEST(UnixTimeTexts, SameTextsAsUnixTimeText) {
  UnixTimeTexts t;
  // All values except 1'765'000'001 are multiples of 8 and compete for slot 0. Starting with 0
  // checks that an unfilled slot is not taken for second 0, and 1'765'000'008 returns after
  // 1'765'000'016 has replaced it.
  for (int64_t s :
       {int64_t{0}, int64_t{1'765'000'000}, int64_t{1'765'000'008}, int64_t{1'765'000'000},
        int64_t{1'765'000'001}, int64_t{1'765'000'016}, int64_t{1'765'000'008}, int64_t{0}}) {
    EXPECT_EQ(t.Text(s), UnixTimeText(s)) << s;
  }
}

}  // namespace
}  // namespace vexa
