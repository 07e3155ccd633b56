/*
 * Exercises a namespace through a real thread context, with clients that carry a recording plugin.
 * The fixture registers a fresh namespace for each test, and the plugin writes events and removals
 * into two globals that SetUp clears. The tests compare those records with the tables, counters
 * and exact error texts, covering refused additions, removal, address changes, look-ups, headers,
 * iteration and the thread context's removal rule. A last test, which needs no fixture, checks the
 * address key types and their JSON form.
 */
#include "emu/core/ns_ctx.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "emu/core/client_ctx.h"
#include "emu/core/thread_ctx.h"

namespace emu {
namespace {

// Every event a recording plugin received, and the removals it was told of.
struct Seen {
  std::string msg;
  // For the address events `a` holds the old key and `b` the new one, both as std::any of the key
  // type.
  std::any a;
  std::any b;
};
// Shared by all plugin instances, so a test can't tell from these alone which client an event
// reached.
std::vector<Seen> g_events;
int g_removed = 0;

// Counts removals for clients and for the namespace alike, as the same class serves both.
class RecPlugin : public PluginBase, public IPluginIf {
 public:
  void OnEvent(const std::string& msg, const std::any& a, const std::any& b) override {
    g_events.push_back({msg, a, b});
  }
  void OnRemove(PluginCtx*) override { g_removed++; }
};

// A namespace-scope constant, so the name is registered before the tests run. The first factory
// subscribes to the three address events that clients' plugins receive; the second subscribes to
// none.
const PluginRegistrar kRec(
    "NsTestRec",
    std::make_shared<FuncPluginRegister>(
        [](PluginCtx* ctx, std::string_view) -> Result<std::unique_ptr<PluginBase>> {
          auto p = std::make_unique<RecPlugin>();
          // The raw pointer handed over here stays valid after the return below, because moving
          // the unique_ptr moves ownership and not the object.
          p->InitPluginBase(ctx, p.get());
          p->RegisterEvents(ctx, {"update_ipv4", "update_ipv6", "update_dipv6"}, p.get());
          return std::unique_ptr<PluginBase>(std::move(p));
        }),
    std::make_shared<FuncPluginRegister>(
        [](PluginCtx* ctx, std::string_view) -> Result<std::unique_ptr<PluginBase>> {
          auto p = std::make_unique<RecPlugin>();
          p->InitPluginBase(ctx, p.get());
          p->RegisterEvents(ctx, {}, p.get());
          return std::unique_ptr<PluginBase>(std::move(p));
        }),
    nullptr);

// Error texts show the bytes in decimal: Mac(1) appears as [0 17 34 51 68 1].
MACKey Mac(uint8_t last) {
  return MACKey{{{0x00, 0x11, 0x22, 0x33, 0x44, last}}};
}
Ipv4Key V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  return Ipv4Key{{{a, b, c, d}}};
}
// Bytes not given stay zero. The list must not be longer than the 16 bytes of the key, as the
// index is not checked.
Ipv6Key V6(std::initializer_list<uint8_t> bytes) {
  Ipv6Key k{};
  size_t i = 0;
  for (uint8_t v : bytes) k[i++] = v;
  return k;
}
std::string Hex(const std::string& s) {
  std::string out;
  // The loop variable is unsigned so that a byte such as 0xFF prints as FF; a signed char would be
  // formatted as -1.
  for (unsigned char c : s) out += fmt::format("{:02X} ", c);
  if (!out.empty()) out.pop_back();
  return out;
}

// Each tag is a whole 32-bit word, TPID in the upper half and TCI in the lower: 0x81000005 is TPID
// 0x8100 with TCI 5.
CTunnelKey Key(uint16_t vport, uint32_t tag0, uint32_t tag1) {
  CTunnelData d;
  d.Vport = vport;
  d.Vlans = {tag0, tag1};
  CTunnelKey k;
  k.Set(d);
  return k;
}

class NsCtxTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    g_removed = 0;
    // Replaces the thread context for each test, so no namespace or client carries over.
    tctx = NewThreadCtx(0, 0);
    ns = NewNSCtx(tctx.get(), Key(1, 0x81000005, 0));
    ASSERT_TRUE(tctx->AddNs(ns->Key, ns).ok());
  }

  // Adds a client with a recording plugin; returns it (null when refused).
  CClient* Add(const MACKey& mac, const Ipv4Key& v4 = {}, const Ipv6Key& v6 = {},
               Error* err = nullptr) {
    // `c` keeps ownership until the namespace accepts the client, so a refused one is destroyed on
    // return.
    auto c = NewClient(ns, mac, v4, v6, {});
    Error e = ns->AddClient(c.get());
    if (err) *err = e;
    if (!e.ok()) return nullptr;
    // The namespace owns the client from here on; without the release it would be deleted twice.
    CClient* p = c.release();
    EXPECT_TRUE(p->PluginCtx->addPlugin("NsTestRec", "").ok());
    return p;
  }

  std::unique_ptr<CThreadCtx> tctx;
  CNSCtx* ns = nullptr;
};

TEST_F(NsCtxTest, AddRefusesZeroMacAndDuplicates) {
  Error e;
  // The plugin is attached only after acceptance, so a refused client never gets one.
  EXPECT_EQ(Add(MACKey{}, {}, {}, &e), nullptr);
  EXPECT_EQ(e.Message(), " Adding client with invalid zero MAC (zero)");
  EXPECT_EQ(ns->stats.addClient, 0u);

  CClient* a = Add(Mac(1), V4(10, 0, 0, 1), V6({0x20, 0x01, 0x0d, 0xb8, 15, 1}));
  ASSERT_NE(a, nullptr);

  EXPECT_EQ(Add(Mac(1), {}, {}, &e), nullptr);
  EXPECT_EQ(e.Message(), " client with the same MAC [0 17 34 51 68 1] already exist");

  // The new MAC passes its check and only the IPv4 address collides. The HasClient check below
  // shows that the MAC was not entered before the refusal.
  EXPECT_EQ(Add(Mac(2), V4(10, 0, 0, 1), {}, &e), nullptr);
  EXPECT_EQ(e.Message(), " client with the same IPv4 [10 0 0 1] already exist");
  EXPECT_FALSE(ns->HasClient(Mac(2)));

  EXPECT_EQ(Add(Mac(3), {}, V6({0x20, 0x01, 0x0d, 0xb8, 15, 1}), &e), nullptr);
  EXPECT_EQ(e.Message(),
            " client with the same IPv6 [32 1 13 184 15 1 0 0 0 0 0 0 0 0 0 0] already exist");

  // A DHCPv6 address that another client holds is refused the same way.
  auto d = NewClient(ns, Mac(4), {}, {}, {});
  // Set directly on the client, since it is not in the namespace yet and has no table entry to
  // move.
  d->Dhcpv6 = V6({0x20, 0x01, 0x0d, 0xb8, 15, 1});
  EXPECT_EQ(ns->AddClient(d.get()).Message(),
            " client with the same IPv6 [32 1 13 184 15 1 0 0 0 0 0 0 0 0 0 0] already exist");

  // After five refusals the counter and the tables still show just the first client.
  EXPECT_EQ(ns->stats.addClient, 1u);
  EXPECT_EQ(ns->ClientCount(), 1u);
  EXPECT_EQ(ns->mapIpv4.size(), 1u);
  EXPECT_EQ(ns->mapIpv6.size(), 1u);
  EXPECT_EQ(ns->CLookupByIPv4(V4(10, 0, 0, 1)), a);
  EXPECT_EQ(ns->CLookupByIPv6(V6({0x20, 0x01, 0x0d, 0xb8, 15, 1})), a);
  EXPECT_EQ(ns->GetFirstClient(), a);
}

TEST_F(NsCtxTest, RemoveTwiceAndZeroMac) {
  CClient* a = Add(Mac(1), V4(10, 0, 0, 1), V6({0x20, 0x01, 0x0d, 0xb8, 15, 1}));
  ASSERT_NE(a, nullptr);
  CClient* b = Add(Mac(2));
  ASSERT_NE(b, nullptr);

  // It carries no addresses, so the empty tables below prove that the addresses were taken from
  // the namespace's own client.
  auto ghost = NewClient(ns, Mac(1), {}, {}, {});  // same MAC, not the namespace's object
  ASSERT_TRUE(ns->RemoveClient(ghost.get()).ok());
  EXPECT_EQ(g_removed, 1);  // the namespace's own client was told
  EXPECT_EQ(ns->stats.removeClient, 1u);
  EXPECT_EQ(ns->stats.errRemoveIPv4tbl + ns->stats.errRemoveIPv6tbl, 0u);
  EXPECT_TRUE(ns->mapIpv4.empty());
  EXPECT_TRUE(ns->mapIpv6.empty());
  EXPECT_EQ(ns->CLookupByMac(Mac(1)), nullptr);
  EXPECT_EQ(ns->GetFirstClient(), b);

  // The ghost itself was not deleted and may be used again; now its MAC is no longer in the table.
  Error e = ns->RemoveClient(ghost.get());
  EXPECT_EQ(e.Message(), " client with the MAC [0 17 34 51 68 1] does not exist");
  EXPECT_EQ(ns->stats.errRemoveMactbl, 1u);
  EXPECT_EQ(ns->stats.removeClient, 1u);

  auto zero = NewClient(ns, MACKey{}, {}, {}, {});
  EXPECT_EQ(ns->RemoveClient(zero.get()).Message(),
            " Removing client with invalid zero MAC (zero)");
  // A zero MAC has its own counter and is not counted as a missing table entry.
  EXPECT_EQ(ns->stats.errInvalidMac, 1u);

  // Two additions less one removal; the field is stale until PreUpdate runs.
  ns->stats.PreUpdate();
  EXPECT_EQ(ns->stats.activeClient, 1u);
}

TEST_F(NsCtxTest, UpdateIpv4) {
  CClient* a = Add(Mac(1), V4(10, 0, 0, 1));
  CClient* b = Add(Mac(2), V4(10, 0, 0, 2));
  ASSERT_TRUE(a && b);

  // Unchanged: nothing is sent.
  ASSERT_TRUE(a->UpdateIPv4(V4(10, 0, 0, 1)).ok());
  EXPECT_TRUE(g_events.empty());

  ASSERT_TRUE(a->UpdateIPv4(V4(10, 0, 0, 9)).ok());
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].msg, "update_ipv4");
  EXPECT_EQ(std::any_cast<Ipv4Key>(g_events[0].a), V4(10, 0, 0, 1));
  EXPECT_EQ(std::any_cast<Ipv4Key>(g_events[0].b), V4(10, 0, 0, 9));
  EXPECT_EQ(ns->CLookupByIPv4(V4(10, 0, 0, 1)), nullptr);
  EXPECT_EQ(ns->CLookupByIPv4(V4(10, 0, 0, 9)), a);

  // Taking another client's address fails and leaves the client with none.
  Error e = a->UpdateIPv4(V4(10, 0, 0, 2));
  EXPECT_EQ(e.Message(), " Something is wrong, couldn't update client with new ipv4 [10 0 0 2] ");
  EXPECT_TRUE(a->Ipv4.IsZero());
  EXPECT_EQ(ns->CLookupByIPv4(V4(10, 0, 0, 9)), nullptr);
  EXPECT_EQ(ns->CLookupByIPv4(V4(10, 0, 0, 2)), b);
  EXPECT_EQ(ns->mapIpv4.size(), 1u);
  EXPECT_EQ(g_events.size(), 1u);

  // A current address missing from the table.
  ns->mapIpv4.erase(V4(10, 0, 0, 2));
  // With its entry erased behind its back, `b` fails on the old address, before the new one is
  // looked at.
  e = b->UpdateIPv4(V4(10, 0, 0, 3));
  EXPECT_EQ(e.Message(), " Something is wrong, couldn't find self ipv4 [10 0 0 2] ");
  EXPECT_TRUE(b->Ipv4.IsZero());

  // Removing to zero.
  ASSERT_TRUE(a->UpdateIPv4(V4(10, 0, 0, 7)).ok());
  ASSERT_TRUE(a->UpdateIPv4(Ipv4Key{}).ok());
  EXPECT_TRUE(ns->mapIpv4.empty());
}

TEST_F(NsCtxTest, UpdateIpv6AndDhcpv6ShareTheTable) {
  const Ipv6Key s = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Ipv6Key d = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  CClient* a = Add(Mac(1));
  CClient* b = Add(Mac(2));
  ASSERT_TRUE(a && b);
  ASSERT_TRUE(a->UpdateIPv6(s).ok());
  ASSERT_TRUE(a->UpdateDIPv6(d).ok());
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[0].msg, "update_ipv6");
  EXPECT_EQ(g_events[1].msg, "update_dipv6");
  // The client had no DHCPv6 address before, so the old key in the event is zero.
  EXPECT_TRUE(std::any_cast<Ipv6Key>(g_events[1].a).IsZero());
  EXPECT_EQ(std::any_cast<Ipv6Key>(g_events[1].b), d);
  EXPECT_EQ(ns->CLookupByIPv6(s), a);
  EXPECT_EQ(ns->CLookupByIPv6(d), a);

  // The address is static for `a` and would be DHCPv6 for `b`; it clashes because both kinds share
  // one table.
  EXPECT_EQ(b->UpdateDIPv6(s).Message(),
            " Something is wrong, couldn't update client with new ipv6 [32 1 13 184 0 0 0 0 0 0 0 "
            "0 0 0 0 1] ");
  EXPECT_TRUE(b->Dhcpv6.IsZero());

  // Two different addresses mean two entries, and removal must erase both without counting an
  // error.
  ASSERT_TRUE(ns->RemoveClient(a).ok());
  EXPECT_TRUE(ns->mapIpv6.empty());
  EXPECT_EQ(ns->stats.errRemoveIPv6tbl, 0u);
  EXPECT_EQ(ns->CLookupByIPv6(Ipv6Key{}), nullptr);
}

TEST_F(NsCtxTest, LookupByIPv6LocalGlobal) {
  CClient* a = Add(Mac(0x55));
  ASSERT_NE(a, nullptr);
  const Ipv6Key ll =
      V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
  // The client has no IPv6 address in the table. Bytes 8 to 15 give the MAC 00:11:22:33:44:55,
  // since 0x02 ^ 0x02 is 0x00, and that is Mac(0x55).
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(ll), a);

  // A global address with the client's identifier: only under the client's router prefix, and the
  // IPv6 table is not consulted.
  const Ipv6Key g =
      V6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
  ASSERT_TRUE(a->UpdateIPv6(g).ok());
  // The address is in the table at this point, yet the FF FE bytes send the look-up to the MAC,
  // where the prefix is refused because no router is set.
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(g), nullptr);
  a->Ipv6Router = std::make_shared<CClientIpv6Nd>();
  a->Ipv6Router->PrefixLen = 64;
  a->Ipv6Router->PrefixIpv6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 9, 0, 9});
  // A length of 64 compares the first 8 bytes, and those of 2001:db8:9:9 differ from those of
  // 2001:db8:1:2.
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(g), nullptr);
  a->Ipv6Router->PrefixIpv6 = V6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2});
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(g), a);

  // An identifier not made from a MAC goes through the table.
  const Ipv6Key other = V6({0x20, 0x01, 0x0d, 0xb8, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 7});
  ASSERT_TRUE(a->UpdateDIPv6(other).ok());
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(other), a);

  // Neither link-local nor global unicast.
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(Ipv6Key{}), nullptr);
  // The identifier would lead to the client's MAC, so this shows that the multicast address is
  // turned away before the MAC is derived.
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(
                V6({0xff, 0x02, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55})),
            nullptr);
  // The loopback address ::1 is refused as well.
  EXPECT_EQ(ns->CLookupByIPv6LocalGlobal(V6({0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1})),
            nullptr);
}

// The three cases give 18, 14 and 22 bytes, for one, no and two VLAN words.
TEST_F(NsCtxTest, L2Header) {
  struct Case {
    uint32_t tag0, tag1;
    bool bcast;
    uint16_t type;
    const char* want;
  } cases[] = {
      {0x81000005, 0, true, 0x0800, "FF FF FF FF FF FF 00 00 00 00 00 00 81 00 00 05 08 00"},
      {0, 0, false, 0x86DD, "00 00 00 00 00 00 00 00 00 00 00 00 86 DD"},
      {0x88A80064, 0x81000005, false, 0x0806,
       "00 00 00 00 00 00 00 00 00 00 00 00 88 A8 00 64 81 00 00 05 08 06"},
  };
  for (const Case& c : cases) {
    // Lives on the stack and is never added to the thread context, so it is destroyed at the end
    // of each pass.
    CNSCtx n(tctx.get(), Key(2, c.tag0, c.tag1));
    EXPECT_EQ(Hex(n.GetL2Header(c.bcast, c.type)), c.want);
  }
}

TEST_F(NsCtxTest, IterationInPieces) {
  // The iteration starts out not ready, so a reset must come first.
  EXPECT_EQ(ns->GetNext(2).error().Message(), " Iterator is not ready- reset the iterator  ");
  // Resetting an empty namespace returns false and leaves the iteration stopped.
  EXPECT_FALSE(ns->IterReset());
  EXPECT_TRUE(ns->IterIsStopped());

  ASSERT_TRUE(Add(Mac(1)) && Add(Mac(2)) && Add(Mac(3)));
  ASSERT_TRUE(ns->IterReset());
  auto p1 = ns->GetNext(2);
  ASSERT_TRUE(p1.ok());
  ASSERT_EQ(p1->size(), 2u);
  EXPECT_EQ(*(*p1)[0], Mac(1));
  EXPECT_EQ(*(*p1)[1], Mac(2));
  EXPECT_FALSE(ns->IterIsStopped());
  // One client is left for a count of 2, so this call returns a short piece and ends the walk.
  auto p2 = ns->GetNext(2);
  ASSERT_TRUE(p2.ok());
  ASSERT_EQ(p2->size(), 1u);
  EXPECT_EQ(*(*p2)[0], Mac(3));
  EXPECT_TRUE(ns->IterIsStopped());

  // A change after the reset interrupts the walk.
  ASSERT_TRUE(ns->IterReset());
  // The reset saved epoch 3 after three additions; the fourth makes it 4, so the next call is
  // refused.
  ASSERT_TRUE(Add(Mac(4)));
  EXPECT_EQ(ns->GetNext(2).error().Message(), " iterator was interrupted , reset and start again ");
  testing::internal::CaptureStdout();
  // Dump resets the iteration itself, so it works right after the interrupted walk. The tag's
  // bytes show low byte first: 0x81000005 appears as 5 0 0 129.
  ns->Dump();
  EXPECT_EQ(testing::internal::GetCapturedStdout(),
            " clients : [1 0 0 0 5 0 0 129 0 0 0 0]\n MAC : [0 17 34 51 68 1] \n MAC : [0 17 34 51 "
            "68 2] \n"
            " MAC : [0 17 34 51 68 3] \n MAC : [0 17 34 51 68 4] \n");
}

TEST_F(NsCtxTest, InfoCountersAndThreadRemoval) {
  ASSERT_TRUE(ns->PluginCtx->addPlugin("NsTestRec", "").ok());
  CClient* a = Add(Mac(1));
  ASSERT_TRUE(a && Add(Mac(2)));
  ASSERT_TRUE(ns->RemoveClient(a).ok());

  // The tag 0x81000005 splits into TCI 5 and TPID 0x8100, which is 33024; the absent second tag
  // gives zeros.
  EXPECT_EQ(
      JsonMarshal(ToJson(ns->GetInfo())),
      R"({"vport":1,"tci":[5,0],"tpid":[33024,0],"active_clients":1,"plug_names":["NsTestRec"]})");
  // GetInfo has just refreshed activeClient. The four error counters are zero and do not appear in
  // this form.
  EXPECT_EQ(JsonMarshal(ns->cdb.MarshalValues(false)),
            R"({"activeClient":1,"addClient":2,"removeClient":1})");
  const CCounterRec* err = ns->cdb.Find("errInvalidMac");
  ASSERT_NE(err, nullptr);
  EXPECT_EQ(err->Help, "err invalid mac");
  EXPECT_EQ(err->Info, kCounterError);
  EXPECT_EQ(ns->cdb.Find("addClient")->Info, kCounterInfo);
  EXPECT_EQ(ns->cdb.Vec.size(), 7u);

  // The thread context refuses to remove a namespace with clients; once empty, the namespace's
  // plugins are told.
  CTunnelKey key = ns->Key;
  // One client is still there, so the namespace stays and can be used below.
  EXPECT_FALSE(tctx->RemoveNs(key).ok());
  ASSERT_TRUE(ns->RemoveClient(ns->GetFirstClient()).ok());
  // Taken after the last client went, because that client's plugin also raised the count. The one
  // further removal is then the namespace's own plugin.
  int before = g_removed;
  ASSERT_TRUE(tctx->RemoveNs(key).ok());
  EXPECT_EQ(g_removed, before + 1);
  EXPECT_FALSE(tctx->HasNs(key));
}

TEST(AddrKeys, JsonAndHelpers) {
  MACKey m;
  ASSERT_TRUE(JsonDecodeOver(std::string_view("[0,17,34,51,68,85]"), m).ok());
  EXPECT_EQ(m.Bytes(), "[0 17 34 51 68 85]");
  EXPECT_EQ(JsonMarshal(ToJson(m)), "[0,17,34,51,68,85]");
  EXPECT_FALSE(m.IsMulticast());
  EXPECT_FALSE(m.IsBroadcast());
  EXPECT_TRUE((MACKey{{{0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}}}).IsBroadcast());
  // Multicast is the lowest bit of the first byte, set in 0x01 and clear in the 0x00 of the
  // address above.
  EXPECT_TRUE((MACKey{{{0x01, 0, 0x5e, 0, 0, 1}}}).IsMulticast());

  // A short array leaves the rest zero; out-of-range bytes and other kinds are errors.
  ASSERT_TRUE(JsonDecodeOver(std::string_view("[1,2]"), m).ok());
  // `m` held a full address before, so the zeros show that decoding clears the bytes the array
  // does not give.
  EXPECT_EQ(m.Bytes(), "[1 2 0 0 0 0]");
  EXPECT_FALSE(JsonDecodeOver(std::string_view("[1,256,0,0,0,0]"), m).ok());
  EXPECT_FALSE(JsonDecodeOver(std::string_view("\"00:11:22:33:44:55\""), m).ok());

  // The first octet is the most significant byte: 0x0A000001 is 10.0.0.1.
  Ipv4Key v4 = Ipv4Key::FromUint32(0x0A000001);
  EXPECT_EQ(v4.Bytes(), "[10 0 0 1]");
  EXPECT_EQ(v4.Uint32(), 0x0A000001u);
  // The length is given because the text contains zero bytes, at which a plain literal would end.
  EXPECT_EQ(v4.ToIP(), std::string("\x0a\x00\x00\x01", 4));

  Ipv6Key v6 = V6({9, 9, 9});
  // Unlike the JSON form, a short input here overwrites only the bytes it has, so the third byte
  // keeps its 9.
  v6.FromBytes(std::string("\x01\x02", 2));
  EXPECT_EQ(v6.Bytes(), "[1 2 9 0 0 0 0 0 0 0 0 0 0 0 0 0]");
  // Of the 20 bytes only the first 16 are taken.
  v6.FromBytes(std::string(20, '\x07'));
  EXPECT_EQ(v6.ToIP(), std::string(16, '\x07'));
  v6.Clear();
  EXPECT_TRUE(v6.IsZero());
}

}  // namespace
}  // namespace emu
