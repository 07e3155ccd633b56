/*
 * Checks the tunnel key from JSON form to bytes and back. One table runs each tunnel through
 * SetJson and compares the packed tags, the GetJson result and the text; the other tests pin the
 * byte order, the round trip through Set and Get, equality with hashing, and the decoding of the
 * RPC record.
 */
#include "emu/core/tunnel_key.h"

#include <gtest/gtest.h>

#include "emu/util/json_text.h"

namespace emu {
namespace {

CTunnelKey FromJson(uint16_t vport, std::array<uint16_t, 2> tpid, std::array<uint16_t, 2> tci) {
  CTunnelDataJson j;
  j.Vport = vport;
  j.Tpid = tpid;
  j.Tci = tci;
  CTunnelKey k;
  k.SetJson(j);
  return k;
}

TEST(CTunnelKey, SetJsonGetJsonString) {
  struct Case {
    uint16_t vport;
    std::array<uint16_t, 2> tpid, tci;
    // The tags as packed in the key, followed by what GetJson should give back; the two differ
    // when tag 0 is empty but tag 1 is set.
    uint32_t tag0, tag1;
    std::array<uint16_t, 2> outTpid, outTci;
    std::string str;
  } cases[] = {
      // A zero TPID means 802.1Q.
      {1, {0, 0}, {5, 0}, 0x81000005, 0, {0x8100, 0}, {5, 0}, "1,{8100:0005},{0000:0000}"},
      // Tag 0 absent: nothing but the vport comes back, even with tag 1 set.
      {2, {0, 0}, {0, 7}, 0, 0x81000007, {0, 0}, {0, 0}, "2,{0000:0000},{8100:0007}"},
      // Two tags, explicit TPIDs; the TCI is cut to its 12 VLAN bits.
      {0xffff,
       {0x88a8, 0x9100},
       {0xf123, 10},
       0x88a80123,
       0x9100000a,
       {0x88a8, 0x9100},
       {0x123, 10},
       "65535,{88a8:0123},{9100:000a}"},
      // A TPID without a TCI gives no tag.
      {3, {0x88a8, 0}, {0, 0}, 0, 0, {0, 0}, {0, 0}, "3,{0000:0000},{0000:0000}"},
  };
  for (const auto& c : cases) {
    CTunnelKey k = FromJson(c.vport, c.tpid, c.tci);
    EXPECT_EQ(k.Vport(), c.vport);
    EXPECT_EQ(k.Tag(0), c.tag0) << c.str;
    EXPECT_EQ(k.Tag(1), c.tag1) << c.str;
    EXPECT_EQ(k.b[2], 0);
    EXPECT_EQ(k.b[3], 0);
    // Fresh for each case: GetJson leaves the entries of absent tags alone, so the expected zeros
    // come from this initialization.
    CTunnelDataJson out;
    k.GetJson(out);
    EXPECT_EQ(out.Vport, c.vport);
    EXPECT_EQ(out.Tpid, c.outTpid) << c.str;
    EXPECT_EQ(out.Tci, c.outTci) << c.str;
    EXPECT_EQ(k.StringRpc(), c.str);
    EXPECT_EQ(k.String(), c.str + "\n");
  }
}

TEST(CTunnelKey, LittleEndianLayoutAndBytes) {
  CTunnelKey k = FromJson(0x0102, {0, 0}, {5, 0});
  // 0x0102 is stored low byte first as 2 1, and tag 0x81000005 as 5 0 0 129.
  EXPECT_EQ(k.Bytes(), "[2 1 0 0 5 0 0 129 0 0 0 0]");
  CTunnelKey one = FromJson(1, {0, 0}, {0, 0});
  EXPECT_EQ(one.Bytes(), "[1 0 0 0 0 0 0 0 0 0 0 0]");
  // The length is given because the text contains zero bytes; without it the string would end
  // after the first byte.
  EXPECT_EQ(one.Raw(), std::string("\x01\0\0\0\0\0\0\0\0\0\0\0", 12));
}

TEST(CTunnelKey, SetGetClearCompare) {
  CTunnelKey k;
  k.Set(CTunnelData{7, {0x81000001, 0x81000002}});
  CTunnelData d;
  k.Get(d);
  EXPECT_EQ(d.Vport, 7);
  EXPECT_EQ(d.Vlans[0], 0x81000001u);
  EXPECT_EQ(d.Vlans[1], 0x81000002u);
  CTunnelKey same;
  same.Set(d);
  EXPECT_EQ(k, same);
  EXPECT_EQ(CTunnelKeyHash{}(k), CTunnelKeyHash{}(same));
  k.Clear();
  EXPECT_EQ(k, CTunnelKey{});
  EXPECT_NE(k, same);
}

TEST(CTunnelDataJson, DecodesFromJsonAndKeepsPlugs) {
  RpcCmdTunnels p;
  ASSERT_TRUE(
      JsonDecodeOver(
          std::string_view(
              R"({"tunnels":[{"vport":1,"tci":[5,0],"tpid":[0,0],"plugs":{"arp":{"a":1}}},{"vport":2}]})"),
          p)
          .ok());
  ASSERT_EQ(p.Tunnels.size(), 2u);
  ASSERT_TRUE(p.Tunnels[0].Plugs);
  EXPECT_EQ(JsonMarshal(p.Tunnels[0].Plugs->at("arp")), R"({"a":1})");
  // Plugs left out of the JSON stay an empty optional, distinct from an empty map.
  EXPECT_FALSE(p.Tunnels[1].Plugs);
  EXPECT_FALSE(JsonDecodeOver(std::string_view(R"({"tunnels":[{"vport":70000}]})"), p).ok())
      << "a vport beyond 16 bits";
}

}  // namespace
}  // namespace emu
