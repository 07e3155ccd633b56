/*
 * Tests the emulated client through the steps of a real addition: JSON is decoded, a client is
 * created and added to a namespace, a recording plugin is attached and the resolution check is
 * started. The plugin appends the messages it receives to a global list, which the tests compare
 * with the expected bit masks and addresses. Time is simulated by calling the timer tick handler,
 * so the number of checks and their spacing can be tested without waiting. Gateway and router
 * records are set directly on the client, in place of the plugins that would fill them.
 */
#include "emu/core/client_ctx.h"

#include <gtest/gtest.h>

#include <any>
#include <string>
#include <vector>

#include "emu/core/ns_ctx.h"
#include "emu/core/thread_ctx.h"

namespace emu {
namespace {

// One message as delivered, with its two values still wrapped; the tests unwrap them with
// any_cast, which also checks their types.
struct Seen {
  std::string msg;
  std::any a;
  std::any b;
};
// Global because the plugin instances are created by the registration callback, out of the tests'
// reach. SetUp empties it, so events do not carry over between tests.
std::vector<Seen> g_events;

class RecPlugin : public PluginBase, public IPluginIf {
 public:
  void OnEvent(const std::string& msg, const std::any& a, const std::any& b) override {
    g_events.push_back({msg, a, b});
  }
  void OnRemove(PluginCtx*) override {}
};

// Registers the plugin during static initialisation, before a test can ask for it by name. The
// same name must be used in addPlugin and shows up in plug_names.
const PluginRegistrar kRec(
    "ClientTestRec",
    std::make_shared<FuncPluginRegister>(
        [](PluginCtx* ctx, std::string_view) -> Result<std::unique_ptr<PluginBase>> {
          auto p = std::make_unique<RecPlugin>();
          p->InitPluginBase(ctx, p.get());
          // Subscribes to the two messages that the client code broadcasts: the resolution result
          // and the IPv4 gateway update.
          p->RegisterEvents(ctx, {"dg_mac_resolved", "update_dgipv4"}, p.get());
          return std::unique_ptr<PluginBase>(std::move(p));
        }),
    nullptr, nullptr);

const MACKey kMac{{{0x00, 0x11, 0x22, 0x33, 0x44, 0x55}}};

// Bytes not given stay zero, so a prefix can be written with its first eight bytes. At most 16 may
// be passed, as there is no bounds check of its own.
Ipv6Key V6(std::initializer_list<uint8_t> bytes) {
  Ipv6Key k{};
  size_t i = 0;
  for (uint8_t v : bytes) k[i++] = v;
  return k;
}

// A router record with prefix 2001:db8:1:2:: and a link-local address of its own. Tests vary the
// prefix length, since SLAAC works with 64 alone.
std::shared_ptr<CClientIpv6Nd> Router(uint8_t prefixLen) {
  auto r = std::make_shared<CClientIpv6Nd>();
  r->PrefixIpv6 = V6({0x20, 0x01, 0x0d, 0xb8, 0x00, 0x01, 0x00, 0x02});
  r->PrefixLen = prefixLen;
  r->IPv6 = V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  r->DgMac = MACKey{{{2, 0, 0, 0, 0, 1}}};
  return r;
}

// Gives each test a fresh thread context with one namespace under a default tunnel key. Clients
// are added to that namespace unless a test makes its own.
class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_events.clear();
    tctx = NewThreadCtx(0, 0);
    CTunnelKey key;
    ns = NewNSCtx(tctx.get(), key);
    ASSERT_TRUE(tctx->AddNs(key, ns).ok());
  }

  // The ctx_client_add steps: decode, create, add, plugins, resolution.
  CClient* AddFromJson(const std::string& json) {
    auto cmds = UnmarshalClientCmds(R"({"clients":[)" + json + "]}");
    EXPECT_TRUE(cmds.ok()) << cmds.error().Message();
    if (!cmds.ok()) return nullptr;
    auto c = NewClientCmd(ns, (*cmds)[0]);
    if (Error e = ns->AddClient(c.get()); !e.ok()) {
      ADD_FAILURE() << e.Message();
      return nullptr;
    }
    // After a successful AddClient the namespace owns the client, so the unique_ptr must let go.
    // On the failure path above it still frees the client.
    CClient* p = c.release();
    // The plugin has to be attached before AttemptResolve, because the first check runs inside
    // that call; with forced gateways its message would otherwise be missed.
    EXPECT_TRUE(p->PluginCtx->addPlugin("ClientTestRec", "").ok());
    p->AttemptResolve();
    return p;
  }

  // Advances simulated time by n timer ticks, running the checks that fall due.
  void Ticks(int n) {
    for (int i = 0; i < n; i++) tctx->HandleMainTimerTicks();
  }

  std::unique_ptr<CThreadCtx> tctx;
  CNSCtx* ns = nullptr;
};

TEST_F(ClientTest, LinkLocalAndSlaac) {
  CClient* c = AddFromJson(R"({"mac":[0,17,34,51,68,85]})");
  ASSERT_NE(c, nullptr);
  Ipv6Key ll{};
  ASSERT_TRUE(c->GetIpv6LocalLink(ll));
  EXPECT_EQ(ll, V6({0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55}));

  // The value 9 is a marker: it shows that a failed call leaves the output alone instead of
  // clearing it.
  Ipv6Key s = V6({9});
  EXPECT_FALSE(c->GetIpv6Slaac(s));
  EXPECT_EQ(s, V6({9}));  // untouched

  c->Ipv6Router = Router(64);
  ASSERT_TRUE(c->GetIpv6Slaac(s));
  const Ipv6Key slaac =
      V6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0x02, 0x11, 0x22, 0xff, 0xfe, 0x33, 0x44, 0x55});
  EXPECT_EQ(s, slaac);
  EXPECT_TRUE(c->OwnsIPv6(slaac));
  EXPECT_TRUE(c->OwnsIPv6(ll));
  EXPECT_TRUE(c->IsValidPrefix(slaac));
  EXPECT_EQ(c->GetInfo().Ipv6Slaac, slaac);

  // With a /48 prefix no SLAAC address is formed, so the address that was the client's own a
  // moment ago is no longer owned or valid. The link-local prefix does not depend on the router.
  c->Ipv6Router = Router(48);
  EXPECT_FALSE(c->GetIpv6Slaac(s));
  EXPECT_FALSE(c->OwnsIPv6(slaac));
  EXPECT_FALSE(c->IsValidPrefix(slaac));
  EXPECT_TRUE(c->IsValidPrefix(ll));
  std::string info = JsonMarshal(ToJson(c->GetInfo()));
  EXPECT_NE(info.find(R"("ipv6_slaac":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0])"), std::string::npos)
      << info;

  // An all-zero router prefix forms no address either.
  c->Ipv6Router = Router(64);
  c->Ipv6Router->PrefixIpv6.Clear();
  EXPECT_FALSE(c->GetIpv6Slaac(s));
}

TEST_F(ClientTest, ForcedGatewaysResolveOnceAtAddition) {
  CClient* c = AddFromJson(
      R"({"mac":[0,17,34,51,68,85],"ipv4_force_dg":true,"ipv4_force_mac":[1,2,3,4,5,6],)"
      R"("ipv6_force_dg":true,"ipv6_force_mac":[6,5,4,3,2,1]})");
  ASSERT_NE(c, nullptr);
  // Both families resolve in the very first check, so there is one message with mask 1 | 2 = 3
  // rather than two messages.
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(g_events[0].msg, "dg_mac_resolved");
  EXPECT_EQ(std::any_cast<uint8_t>(g_events[0].a), 3);
  EXPECT_EQ(std::any_cast<int>(g_events[0].b), 0);
  EXPECT_FALSE(c->timer.IsRunning());
  EXPECT_EQ(tctx->GetTimerCtx()->ActiveTimers(), 0u);
  // Longer than a full series of checks, which takes about 500 ticks, so a timer left running
  // would show up.
  Ticks(700);
  EXPECT_EQ(g_events.size(), 1u);
  EXPECT_EQ(c->ResolveIPv4DGMac(), (MACKey{{{1, 2, 3, 4, 5, 6}}}));
  EXPECT_EQ(c->ResolveIPv6DGMac(), (MACKey{{{6, 5, 4, 3, 2, 1}}}));
}

// Counts checks from outside. Four expiries raise resolveAttempts from 1 to 5; the fifth leaves it
// at 5 but does not restart the timer. With the check at addition that makes 1 + 4 + 1 = 6.
TEST_F(ClientTest, UnresolvedGatewaysAreCheckedSixTimes) {
  CClient* c = AddFromJson(R"({"mac":[0,17,34,51,68,85]})");
  ASSERT_NE(c, nullptr);
  // The check at addition, then one per timer expiry until the timer stops.
  int checks = 1;
  int ticks = 0;
  uint8_t seen = c->resolveAttempts;
  EXPECT_EQ(seen, 1);
  while (c->timer.IsRunning() && ticks < 2000) {
    Ticks(1);
    ticks++;
    // The counter alone would miss the last check, which changes nothing but lets the timer stop.
    if (c->resolveAttempts != seen || !c->timer.IsRunning()) {
      checks++;
      seen = c->resolveAttempts;
    }
  }
  EXPECT_EQ(checks, 6);
  EXPECT_EQ(c->resolveAttempts, 5);
  // Five waits of 100 ticks each; the upper bound leaves a little room for the timer's
  // granularity.
  EXPECT_GE(ticks, 500);  // about 5 seconds of 10 ms ticks
  EXPECT_LE(ticks, 510);
  EXPECT_TRUE(g_events.empty());
  EXPECT_EQ(c->bitMask, 0);
}

// Checks fall at about ticks 0, 100, 200 and 300. The steps of 150, 100 and 100 end midway between
// them, at 150, 250 and 350, so each change below is seen by exactly one further check.
TEST_F(ClientTest, GatewaysResolvedByPluginsBetweenChecks) {
  CClient* c = AddFromJson(R"({"mac":[0,17,34,51,68,85]})");
  ASSERT_NE(c, nullptr);
  c->DGW = std::make_shared<CClientDg>();
  Ticks(150);
  EXPECT_TRUE(g_events.empty());  // the record exists but is not resolved
  c->DGW->IpdgResolved = true;
  c->DGW->IpdgMac = MACKey{{{7, 7, 7, 7, 7, 7}}};
  Ticks(100);
  ASSERT_EQ(g_events.size(), 1u);
  EXPECT_EQ(std::any_cast<uint8_t>(g_events[0].a), 1);
  // IPv6 is still open, so the check goes on after the IPv4 gateway is found.
  EXPECT_TRUE(c->timer.IsRunning());
  // The router record alone resolves IPv6. The mask is cumulative, so the second message carries
  // 3, not 2.
  c->Ipv6Router = Router(64);
  Ticks(100);
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(std::any_cast<uint8_t>(g_events[1].a), 3);
  EXPECT_FALSE(c->timer.IsRunning());
  EXPECT_EQ(c->ResolveIPv4DGMac(), (MACKey{{{7, 7, 7, 7, 7, 7}}}));
}

TEST_F(ClientTest, RemovalStopsTheCheck) {
  CClient* c = AddFromJson(R"({"mac":[0,17,34,51,68,85]})");
  ASSERT_NE(c, nullptr);
  ASSERT_TRUE(c->timer.IsRunning());
  EXPECT_EQ(tctx->GetTimerCtx()->ActiveTimers(), 1u);
  // Ends the namespace's ownership, so c must not be used after this; the test looks at the timer
  // count instead.
  ASSERT_TRUE(ns->RemoveClient(c).ok());
  EXPECT_EQ(tctx->GetTimerCtx()->ActiveTimers(), 0u);
  Ticks(200);
  EXPECT_TRUE(g_events.empty());
}

// Adds sources of addresses one at a time and checks which one wins. For the source address, SLAAC
// gives way to the static address and that to DHCPv6.
TEST_F(ClientTest, SourceAddressAndGatewayChoice) {
  CClient* c = AddFromJson(R"({"mac":[0,17,34,51,68,85]})");
  ASSERT_NE(c, nullptr);
  auto none = c->GetSourceIPv6();
  ASSERT_FALSE(none.ok());
  EXPECT_EQ(none.error().Message(), " No IPv6 found for this client! client [0 17 34 51 68 85] ");
  EXPECT_FALSE(c->ResolveDGIPv6().has_value());
  EXPECT_FALSE(c->ResolveDGv6().has_value());
  EXPECT_FALSE(c->ResolveIPv6DGMac().has_value());
  EXPECT_FALSE(c->ResolveIPv4DGMac().has_value());
  EXPECT_EQ(c->GetIPv6MTU(), 1500);

  c->Ipv6Router = Router(64);
  ASSERT_TRUE(c->GetSourceIPv6().ok());
  EXPECT_EQ(c->GetSourceIPv6().value(), V6({0x20, 0x01, 0x0d, 0xb8, 0, 1, 0, 2, 0x02, 0x11, 0x22,
                                            0xff, 0xfe, 0x33, 0x44, 0x55}));
  const Ipv6Key st = V6({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1});
  const Ipv6Key dh = V6({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 2});
  ASSERT_TRUE(c->UpdateIPv6(st).ok());
  EXPECT_EQ(c->ResolveSourceIPv6(), st);
  ASSERT_TRUE(c->UpdateDIPv6(dh).ok());
  EXPECT_EQ(c->GetSourceIPv6().value(), dh);

  // The router wins over a configured gateway address for ResolveDGIPv6 but not for ResolveDGv6.
  const Ipv6Key gw = V6({0x20, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xfe});
  c->DgIpv6 = gw;
  EXPECT_EQ(c->ResolveDGIPv6(), c->Ipv6Router->IPv6);
  EXPECT_FALSE(c->ResolveDGv6().has_value());  // configured, neither forced nor resolved
  // The configured gateway now has a resolved MAC, so ResolveDGv6 can answer with the pair, and
  // this MAC also beats the router's.
  c->Ipv6DGW = std::make_shared<CClientDg>(CClientDg{true, MACKey{{{3, 3, 3, 3, 3, 3}}}});
  ASSERT_TRUE(c->ResolveDGv6().has_value());
  EXPECT_EQ(c->ResolveDGv6()->Ipv6, gw);
  EXPECT_EQ(c->ResolveDGv6()->Mac, (MACKey{{{3, 3, 3, 3, 3, 3}}}));
  EXPECT_EQ(c->ResolveIPv6DGMac(), (MACKey{{{3, 3, 3, 3, 3, 3}}}));
  // Without the resolved record, the MAC lookup falls back to the router although a gateway
  // address is still configured.
  c->Ipv6DGW.reset();
  EXPECT_EQ(c->ResolveIPv6DGMac(), c->Ipv6Router->DgMac);
  // With no configured address, ResolveDGv6 takes both address and MAC from the router.
  c->DgIpv6.Clear();
  ASSERT_TRUE(c->ResolveDGv6().has_value());
  EXPECT_EQ(c->ResolveDGv6()->Ipv6, c->Ipv6Router->IPv6);
  EXPECT_TRUE(c->IsDGIpv6(c->Ipv6Router->IPv6));
  EXPECT_FALSE(c->IsDGIpv6(gw));

  c->Ipv6Router->MTU = 9000;
  EXPECT_EQ(c->GetIPv6MTU(), 9000);
  c->Ipv6Router.reset();
  c->DgIpv6 = gw;
  EXPECT_EQ(c->ResolveDGIPv6(), gw);
}

// Covers lenient decoding (a zero MTU, null plugins, an unknown key), the exact text of the
// information record, and the parameter errors. The text comparison fixes the key order too, so
// reordering the record's fields breaks this test.
TEST_F(ClientTest, CommandAndInfoJson) {
  CClient* c = AddFromJson(
      R"({"mac":[0,17,34,51,68,85],"ipv4":[10,0,0,1],"ipv4_dg":[10,0,0,254],"ipv4_mtu":0,"plugs":null,)"
      R"("dg_ipv6":[32,1,0,0,0,0,0,0,0,0,0,0,0,0,0,1],"unknown":7})");
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->MTU, 1500);
  EXPECT_EQ(c->Maskv4.Uint32(), 0xFFFFFFFFu);
  // An unresolved record is printed as an object, in contrast to the two absent records, which are
  // printed as null.
  c->DGW = std::make_shared<CClientDg>();
  EXPECT_EQ(
      JsonMarshal(ToJson(c->GetInfo())),
      R"({"mac":[0,17,34,51,68,85],"ipv4":[10,0,0,1],"ipv4_dg":[10,0,0,254],"ipv4_mtu":1500,)"
      R"("ipv6_local":[254,128,0,0,0,0,0,0,2,17,34,255,254,51,68,85],)"
      R"("ipv6_slaac":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],"ipv6":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
      R"("dg_ipv6":[32,1,0,0,0,0,0,0,0,0,0,0,0,0,0,1],"dhcp_ipv6":[0,0,0,0,0,0,0,0,0,0,0,0,0,0,0,0],)"
      R"("ipv6_force_dg":false,"ipv6_force_mac":[0,0,0,0,0,0],"ipv4_force_dg":false,)"
      R"("ipv4_force_mac":[0,0,0,0,0,0],"dgw":{"resolve":false,"rmac":[0,0,0,0,0,0]},)"
      R"("ipv6_router":null,"ipv6_dgw":null,"plug_names":["ClientTestRec"]})");

  auto cmds = UnmarshalClientCmds(
      R"({"clients":[{"mac":[0,0,0,0,0,9],"ipv4_mtu":9000,"plugs":{"a":{"x":1}}}]})");
  ASSERT_TRUE(cmds.ok());
  ASSERT_TRUE((*cmds)[0].Plugs.has_value());
  EXPECT_EQ(JsonMarshal((*cmds)[0].Plugs->at("a")), R"({"x":1})");
  // This client is built but not added; the temporary is destroyed at the end of the statement.
  EXPECT_EQ(NewClientCmd(ns, (*cmds)[0])->MTU, 9000);

  EXPECT_EQ(UnmarshalClientCmds(R"({"tun":{}})").error().Message(),
            "Key: 'clients' Error:Field validation for 'clients' failed on the 'required' tag");
  EXPECT_FALSE(UnmarshalClientCmds(R"({"clients":[{"mac":"x"}]})").ok());
  // 300 does not fit in an address byte, so the whole request is refused.
  EXPECT_FALSE(UnmarshalClientCmds(R"({"clients":[{"ipv4":[1,2,3,300]}]})").ok());

  auto macs = UnmarshalMacs(R"({"tun":{"vport":1},"macs":[[0,0,1,0,0,1],[1,2,3,4,5,6]]})");
  ASSERT_TRUE(macs.ok());
  ASSERT_EQ(macs->size(), 2u);
  EXPECT_EQ((*macs)[0].Bytes(), "[0 0 1 0 0 1]");
  EXPECT_FALSE(UnmarshalMacs(R"({"macs":null})").ok());
  EXPECT_FALSE(UnmarshalMac(R"({"mac":[0,0,0,0,0,0]})").ok());
  // One non-zero byte is enough to satisfy the required rule.
  EXPECT_EQ(UnmarshalMac(R"({"mac":[1,0,0,0,0,0]})")->Bytes(), "[1 0 0 0 0 0]");
}

// Uses a namespace with one VLAN tag to show where the client's MAC lands in the header. The
// client is not added to the namespace, so the test keeps ownership and the client goes before the
// fixture's thread context.
TEST_F(ClientTest, FramesAndGatewayUpdate) {
  CTunnelData d;
  d.Vport = 3;
  d.Vlans = {0x81000005, 0};
  CTunnelKey key;
  key.Set(d);
  CNSCtx* tagged = NewNSCtx(tctx.get(), key);
  ASSERT_TRUE(tctx->AddNs(key, tagged).ok());
  auto c = NewClient(tagged, kMac, {}, {}, {});
  std::string h = c->GetL2Header(false, 0x0800);
  // 18 bytes: 6 of zero destination, 6 of source MAC, 4 of VLAN tag and 2 of EtherType. The
  // explicit length is needed because the text contains zero bytes.
  EXPECT_EQ(h, std::string("\0\0\0\0\0\0\x00\x11\x22\x33\x44\x55\x81\x00\x00\x05\x08\x00", 18));
  EXPECT_EQ(c->GetL2Header(true, 0x86DD).substr(0, 6), std::string(6, '\xFF'));

  const std::string mac6("\x00\x11\x22\x33\x44\x55", 6);
  // Six bytes match the MAC completely but are refused, since a frame must be longer than its
  // destination address.
  EXPECT_FALSE(c->IsUnicastToMe(mac6));
  EXPECT_TRUE(c->IsUnicastToMe(mac6 + "x"));
  EXPECT_FALSE(c->IsUnicastToMe(std::string("\x00\x11\x22\x33\x44\x56x", 7)));

  ASSERT_TRUE(c->PluginCtx->addPlugin("ClientTestRec", "").ok());
  const Ipv4Key gw{{{10, 0, 0, 254}}};
  ASSERT_TRUE(c->UpdateDgIPv4(gw).ok());
  ASSERT_TRUE(c->UpdateDgIPv4(gw).ok());  // sent again although unchanged
  ASSERT_EQ(g_events.size(), 2u);
  EXPECT_EQ(g_events[1].msg, "update_dgipv4");
  // The old value equals the new one because the first call had already stored it.
  EXPECT_EQ(std::any_cast<Ipv4Key>(g_events[1].a), gw);
  EXPECT_EQ(std::any_cast<Ipv4Key>(g_events[1].b), gw);

  c->SetTransportCtx(42);
  EXPECT_EQ(std::any_cast<int>(c->GetTransportCtx()), 42);
}

}  // namespace
}  // namespace emu
