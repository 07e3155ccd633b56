#include "emu/util/ip_address.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <random>
#include <string>

namespace emu {
namespace {

IpAddress Ip(const char* s) {
  auto a = IpAddress::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(IpAddress());
}

TEST(IpAddress, ParseAndText) {
  struct Case {
    const char* in;
    const char* hex;   // kHexGroups; nullptr: does not parse
    const char* clib;  // kCLibrary; nullptr: the same as `hex`
  };
  const Case cases[] = {
      {"1.2.3.4", "1.2.3.4", nullptr},
      {"0.0.0.0", "0.0.0.0", nullptr},
      {"255.255.255.255", "255.255.255.255", nullptr},
      {"::ffff:1.2.3.4", "1.2.3.4", nullptr},
      {"::FFFF:a00:1", "10.0.0.1", nullptr},
      {"::", "::", nullptr},
      {"::1", "::1", nullptr},
      {"1::", "1::", nullptr},
      {"2001:DB8:0:0:1:0:0:1", "2001:db8::1:0:0:1", nullptr},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1", nullptr},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1", nullptr},  // a single zero group stays
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3", nullptr},
      {"0:0:1:0:0:0:1:0", "0:0:1::1:0", nullptr},
      {"fe80::abcd:0:0:12", "fe80::abcd:0:0:12", nullptr},
      {"::1.2.3.4", "::102:304", "::1.2.3.4"},  // IPv4-compatible: the two spellings
      {"::1.2.0.0", "::102:0", "::1.2.0.0"},
      {"::0.0.1.2", "::102", nullptr},  // seven zero groups: no dotted tail
      {"::ffff:0:1.2.3.4", "::ffff:0:102:304", nullptr},
      {"ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff", "ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff",
       nullptr},
      {"fe80::1%eth0", nullptr, nullptr},
      {"[::1]", nullptr, nullptr},
      {"1.2.3", nullptr, nullptr},
      {"01.2.3.4", nullptr, nullptr},
      {"1.2.3.4 ", nullptr, nullptr},
      {"", nullptr, nullptr},
      {"localhost", nullptr, nullptr},
  };
  for (const Case& c : cases) {
    auto a = IpAddress::Parse(c.in);
    if (!c.hex) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->ToString(), c.hex) << c.in;
    EXPECT_EQ(a->ToString(IpTextStyle::kCLibrary), c.clib ? c.clib : c.hex) << c.in;
    // The text reads back as the same address.
    EXPECT_EQ(IpAddress::Parse(a->ToString()), a) << c.in;
  }
  // A NUL byte ends nothing early: the whole text must be the address.
  using namespace std::string_literals;
  for (const std::string& in : {"192.0.2.1\0evil"s, "::1\0"s, "\0::1"s, std::string(46, '1')}) {
    EXPECT_FALSE(IpAddress::Parse(in).has_value()) << IpAddress::Parse(in)->ToString();
  }
}

// The C library's style matches inet_ntop byte for byte, with mapped addresses dotted; the hex
// style differs from it only by the dotted tail of IPv4-compatible addresses.
TEST(IpAddress, TextMatchesTheCLibrary) {
  std::mt19937_64 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::array<uint8_t, 16> b{};
    for (auto& v : b) {
      // Mostly zero bytes, so that runs of zero groups, mapped and compatible forms all occur.
      const uint64_t r = rng();
      v = (r % 4 == 0) ? static_cast<uint8_t>(r >> 8) : 0;
    }
    if (i % 5 == 0) std::copy(kV4MappedPrefix.begin(), kV4MappedPrefix.end(), b.begin());
    const IpAddress a = IpAddress::FromV6Bytes(b.data());
    char want[INET6_ADDRSTRLEN];
    if (a.IsV4Mapped()) {
      ASSERT_NE(inet_ntop(AF_INET, b.data() + 12, want, sizeof want), nullptr);
    } else {
      ASSERT_NE(inet_ntop(AF_INET6, b.data(), want, sizeof want), nullptr);
    }
    char got[IpAddress::kMaxTextLen + 1];
    const size_t n = a.TextTo(got, IpTextStyle::kCLibrary);
    ASSERT_EQ(std::string(got, n), want);
    ASSERT_EQ(got[n], '\0');
    const std::string hex = a.ToString();
    if (hex != want) {
      ASSERT_EQ(std::string(want).find("::"), 0u) << want;
      ASSERT_NE(std::string(want).find('.'), std::string::npos) << want;
      ASSERT_EQ(hex.find('.'), std::string::npos) << hex;
    }
  }
}

TEST(IpAddress, BytesAndSockaddrs) {
  const uint8_t v4[4] = {10, 0, 0, 1};
  const IpAddress a = IpAddress::FromV4Bytes(v4);
  EXPECT_TRUE(a.IsV4Mapped());
  EXPECT_EQ(a, Ip("::ffff:10.0.0.1"));
  EXPECT_EQ(a, IpAddress::FromBytes(v4));
  EXPECT_EQ(std::vector<uint8_t>(a.FamilyBytes().begin(), a.FamilyBytes().end()),
            std::vector<uint8_t>(v4, v4 + 4));
  EXPECT_EQ(IpAddress::FromBytes(std::span<const uint8_t>(v4, 3)), std::nullopt);
  EXPECT_FALSE(IpAddress::IsV4MappedBytes(std::span<const uint8_t>(a.Bytes().data(), 15)));

  // IPv4 goes out as a sockaddr_in, IPv6 as a sockaddr_in6, and both come back the same.
  for (const char* text : {"192.0.2.7", "2001:db8::9", "::ffff:127.0.0.1", "::"}) {
    const IpAddress ip = Ip(text);
    sockaddr_storage ss;
    const socklen_t len = ip.ToSockaddr(4739, &ss);
    if (ip.IsV4Mapped()) {
      ASSERT_EQ(ss.ss_family, AF_INET) << text;
      ASSERT_EQ(len, sizeof(sockaddr_in)) << text;
      const auto* s = reinterpret_cast<const sockaddr_in*>(&ss);
      EXPECT_EQ(ntohs(s->sin_port), 4739);
      EXPECT_EQ(IpAddress::FromInAddr(s->sin_addr), ip) << text;
    } else {
      ASSERT_EQ(ss.ss_family, AF_INET6) << text;
      ASSERT_EQ(len, sizeof(sockaddr_in6)) << text;
      const auto* s = reinterpret_cast<const sockaddr_in6*>(&ss);
      EXPECT_EQ(ntohs(s->sin6_port), 4739);
      EXPECT_EQ(IpAddress::FromIn6Addr(s->sin6_addr), ip) << text;
    }
    EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len), ip) << text;
    // A length short of the family's record or another family is no address.
    EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&ss), len - 1),
              std::nullopt);
  }
  sockaddr_storage unix_ss{};
  unix_ss.ss_family = AF_UNIX;
  EXPECT_EQ(IpAddress::FromSockaddr(reinterpret_cast<const sockaddr*>(&unix_ss), sizeof unix_ss),
            std::nullopt);
}

TEST(IpAddress, Classes) {
  struct Case {
    const char* ip;
    bool loopback, linkLocal, global;
  };
  const Case cases[] = {
      {"127.0.0.1", true, false, false},        {"127.255.0.9", true, false, false},
      {"::ffff:127.0.0.1", true, false, false}, {"::1", true, false, false},
      {"169.254.1.1", false, true, false},      {"fe80::1", false, true, false},
      {"febf::1", false, true, false},          {"fec0::1", false, false, true},
      {"0.0.0.0", false, false, false},         {"::", false, false, false},
      {"255.255.255.255", false, false, false}, {"224.0.0.1", false, false, false},
      {"ff02::1", false, false, false},         {"10.0.0.1", false, false, true},
      {"2001:db8::1", false, false, true},
  };
  for (const Case& c : cases) {
    const IpAddress a = Ip(c.ip);
    EXPECT_EQ(a.IsLoopback(), c.loopback) << c.ip;
    EXPECT_EQ(a.IsLinkLocalUnicast(), c.linkLocal) << c.ip;
    EXPECT_EQ(a.IsGlobalUnicast(), c.global) << c.ip;
  }
}

}  // namespace
}  // namespace emu
