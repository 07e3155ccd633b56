/*
 * Checks the CIDR parser against a table of texts and the prefix tree against both fixed examples
 * and a brute-force search. Put goes through ParseCidr, so the fixed tree examples also depend on
 * the parser, while the random comparison hands raw bytes to Insert and needs no text. Addr turns
 * query text into 4 or 16 bytes, and that length selects the set a lookup uses.
 */
#include "emu/plugins/vexa_proxy/prefix_tree.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "emu/util/ip_address.h"

namespace vexa {
namespace {

std::vector<uint8_t> Addr(const char* s) {
  std::vector<uint8_t> a(16);
  if (inet_pton(AF_INET, s, a.data()) == 1) {
    a.resize(4);
    return a;
  }
  EXPECT_EQ(inet_pton(AF_INET6, s, a.data()), 1) << s;
  return a;
}

// A failed ASSERT leaves this helper only; the calling test goes on without the prefix.
void Put(PrefixTree& t, const char* cidr, uint32_t v) {
  auto p = ParseCidr(cidr);
  ASSERT_TRUE(p.ok()) << cidr;
  ASSERT_TRUE(t.Insert(*p, v));
}

TEST(ParseCidr, AcceptsAndRejects) {
  struct Case {
    const char* text;
    bool ok;
    bool v4;
    int bits;
    const char* net;  // network address text
  };
  // The network column shows the masking: /33 keeps one bit of the third group, so ffff becomes
  // 8000. The mapped /104 prefix prints as dotted text although it is IPv6, which is why the
  // family has its own column.
  const Case cases[] = {
      {"10.1.2.3/8", true, true, 8, "10.0.0.0"},
      {"10.1.2.3/32", true, true, 32, "10.1.2.3"},
      {"0.0.0.0/0", true, true, 0, "0.0.0.0"},
      {"10.1.2.3/20", true, true, 20, "10.1.0.0"},
      {"2001:db8:ffff::1/33", true, false, 33, "2001:db8:8000::"},
      {"::ffff:10.0.0.0/104", true, false, 104, "10.0.0.0"},
      {"::/0", true, false, 0, "::"},
      {"10.1.2.3", false, false, 0, ""},
      {"10.1.2.3/33", false, false, 0, ""},
      {"2001:db8::/129", false, false, 0, ""},
      {"10.1.2/8", false, false, 0, ""},
      {"10.1.2.3/", false, false, 0, ""},
      {"10.1.2.3/+8", false, false, 0, ""},
      {"10.1.2.3/8x", false, false, 0, ""},
      {"host/8", false, false, 0, ""},
      {"", false, false, 0, ""},
  };
  for (const Case& c : cases) {
    auto p = ParseCidr(c.text);
    ASSERT_EQ(p.ok(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(p.error().What(), std::string("invalid CIDR address: ") + c.text);
      continue;
    }
    EXPECT_EQ(p->isV4, c.v4) << c.text;
    EXPECT_EQ(p->bits, c.bits) << c.text;
    EXPECT_EQ(emu::IpAddress::FromBytes(p->Bytes())->ToString(), c.net) << c.text;
  }
  // A NUL byte anywhere is refused, not read as the end of the address.
  using namespace std::string_literals;
  for (const std::string& text : {"10.0.0.0\0garbage/8"s, "10.0.0.0/8\0"s, "10.0.0.0/\08"s,
                                  "::1\0zz/128"s, "\010.0.0.0/8"s}) {
    auto p = ParseCidr(text);
    // The streamed text is evaluated only when the assertion fails, that is when p holds a prefix,
    // so reading p there is valid.
    ASSERT_FALSE(p.ok()) << emu::IpAddress::FromBytes(p->Bytes())->ToString() << "/" << p->bits;
    EXPECT_EQ(p.error().What(), "invalid CIDR address: " + text);
  }
}

TEST(PrefixTree, LongestMatchAndReplace) {
  PrefixTree t;
  Put(t, "10.0.0.0/8", 1);
  Put(t, "10.1.0.0/16", 2);
  Put(t, "10.1.2.3/32", 3);
  Put(t, "0.0.0.0/0", 4);
  Put(t, "2001:db8::/32", 5);
  Put(t, "::ffff:10.0.0.0/104", 6);
  EXPECT_EQ(t.Lookup(Addr("10.1.2.3")), 3u);
  EXPECT_EQ(t.Lookup(Addr("10.1.2.4")), 2u);
  EXPECT_EQ(t.Lookup(Addr("10.2.0.0")), 1u);
  EXPECT_EQ(t.Lookup(Addr("11.0.0.0")), 4u);
  EXPECT_EQ(t.Lookup(Addr("2001:db8:1::")), 5u);
  EXPECT_EQ(t.Lookup(Addr("2001:db9::")), std::nullopt);
  EXPECT_EQ(t.Lookup(Addr("::ffff:10.9.9.9")), 6u);  // the IPv6 set, as given
  // An equal prefix replaces the value; host bits do not make it a different prefix.
  Put(t, "10.200.0.0/8", 7);
  EXPECT_EQ(t.Lookup(Addr("10.2.0.0")), 7u);
  EXPECT_EQ(t.SizeV4(), 4u);
  EXPECT_EQ(t.SizeV6(), 2u);
  // Five bytes fit neither set: the insert is refused and the lookup below finds nothing.
  EXPECT_FALSE(t.Insert(std::vector<uint8_t>(5), 8, 1));
  EXPECT_EQ(t.Lookup(std::vector<uint8_t>(5)), std::nullopt);
}

// Against a linear scan over random prefixes of both families.
TEST(PrefixTree, AgreesWithLinearScan) {
  // A fixed seed repeats the same sequence in each run, so a failing query can be reproduced.
  std::mt19937 rng(7);
  struct P {
    std::vector<uint8_t> a;
    int bits;
  };
  for (size_t width : {4u, 16u}) {
    PrefixTree t;
    std::vector<P> ps;
    for (uint32_t i = 0; i < 400; ++i) {
      // The modulus is one more than the bit width, so lengths 0 and 32 (or 128) both occur.
      P p{std::vector<uint8_t>(width), static_cast<int>(rng() % (width * 8 + 1))};
      // Few distinct leading bytes, so prefixes nest.
      for (auto& b : p.a) b = static_cast<uint8_t>(rng() % 4);
      ASSERT_TRUE(t.Insert(p.a, p.bits, i));
      ps.push_back(p);
    }
    auto covers = [](const P& p, const std::vector<uint8_t>& a) {
      for (int i = 0; i < p.bits; ++i) {
        const int s = 7 - (i & 7);
        if (((p.a[i >> 3] >> s) & 1) != ((a[i >> 3] >> s) & 1)) return false;
      }
      return true;
    };
    for (int q = 0; q < 2000; ++q) {
      std::vector<uint8_t> a(width);
      for (auto& b : a) b = static_cast<uint8_t>(rng() % 4);
      std::optional<uint32_t> want;
      // Starting at -1 lets a zero-length prefix win when nothing longer covers the address.
      int bestBits = -1;
      for (uint32_t i = 0; i < ps.size(); ++i) {
        if (covers(ps[i], a) && ps[i].bits >= bestBits) {  // a later equal prefix replaces
          bestBits = ps[i].bits;
          want = i;
        }
      }
      ASSERT_EQ(t.Lookup(a), want) << "query " << q << " width " << width;
    }
  }
}

}  // namespace
}  // namespace vexa
