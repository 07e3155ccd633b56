// ctest-labels: unit
#include "emu/plugins/vexa_proxy/packet_builder.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace vexa {
namespace {

using Bytes = std::vector<uint8_t>;

// The checksum the plain way: big-endian 16-bit words, carries folded at the end, complemented.
uint16_t NaiveChecksum(const Bytes& data) {
  uint64_t s = 0;
  for (size_t i = 0; i < data.size(); i += 2) {
    s += static_cast<uint64_t>(data[i]) << 8;
    if (i + 1 < data.size()) s += data[i + 1];
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return static_cast<uint16_t>(~s & 0xFFFF);
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const Bytes& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

IpAddr Ip(const char* s) {
  auto a = IpAddr::Parse(s);
  EXPECT_TRUE(a.has_value()) << s;
  return a.value_or(IpAddr{});
}

Bytes Span(const IpAddr& a) {
  return {a.Bytes.begin(), a.Bytes.begin() + a.Len};
}
Bytes Of(const std::string& s) {
  return {s.begin(), s.end()};
}
uint16_t Get16(const Bytes& b, size_t at) {
  return static_cast<uint16_t>(b[at] << 8 | b[at + 1]);
}

// Checks a built packet field by field and its checksums with NaiveChecksum.
void VerifyPacket(ConnectionType t, const Bytes& pkt, const IpAddr& src, uint16_t sport,
                  const IpAddr& dst, uint16_t dport, const Bytes& payload) {
  const bool v4 = t == ConnectionType::Ipv4;
  const size_t ipLen = v4 ? 20 : 40;
  const size_t udpLen = 8 + payload.size();
  ASSERT_EQ(pkt.size(), ipLen + udpLen);
  Bytes pseudo;
  if (v4) {
    EXPECT_EQ(pkt[0], 0x45);
    EXPECT_EQ(pkt[1], 0);
    EXPECT_EQ(Get16(pkt, 2), pkt.size());
    EXPECT_EQ(Get16(pkt, 4), 0);  // identification
    EXPECT_EQ(Get16(pkt, 6), 0);  // flags, fragment offset
    EXPECT_EQ(pkt[8], 64);
    EXPECT_EQ(pkt[9], 17);
    EXPECT_EQ(Bytes(pkt.begin() + 12, pkt.begin() + 16), Span(src));
    EXPECT_EQ(Bytes(pkt.begin() + 16, pkt.begin() + 20), Span(dst));
    EXPECT_EQ(NaiveChecksum(Bytes(pkt.begin(), pkt.begin() + 20)), 0) << "IPv4 header checksum";
    pseudo = Cat({Span(src),
                  Span(dst),
                  {0, 17, static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen)}});
  } else {
    EXPECT_EQ(Bytes(pkt.begin(), pkt.begin() + 4), (Bytes{0x60, 0, 0, 0}));
    EXPECT_EQ(Get16(pkt, 4), udpLen);
    EXPECT_EQ(pkt[6], 17);
    EXPECT_EQ(pkt[7], 64);
    EXPECT_EQ(Bytes(pkt.begin() + 8, pkt.begin() + 24), Span(src));
    EXPECT_EQ(Bytes(pkt.begin() + 24, pkt.begin() + 40), Span(dst));
    pseudo = Cat({Span(src),
                  Span(dst),
                  {0, 0, static_cast<uint8_t>(udpLen >> 8), static_cast<uint8_t>(udpLen)},
                  {0, 0, 0, 17}});
  }
  EXPECT_EQ(Get16(pkt, ipLen), sport);
  EXPECT_EQ(Get16(pkt, ipLen + 2), dport);
  EXPECT_EQ(Get16(pkt, ipLen + 4), udpLen);
  EXPECT_NE(Get16(pkt, ipLen + 6), 0) << "a computed UDP checksum is never sent as 0";
  EXPECT_EQ(Bytes(pkt.begin() + static_cast<long>(ipLen) + 8, pkt.end()), payload);
  EXPECT_EQ(NaiveChecksum(Cat({pseudo, Bytes(pkt.begin() + static_cast<long>(ipLen), pkt.end())})),
            0)
      << "UDP checksum";
}

TEST(Checksum, KnownVectorsAndAgreementWithThePlainSum) {
  // RFC 1071 section 3: the folded sum of 00 01 f2 03 f4 f5 f6 f7 is ddf2.
  EXPECT_EQ(OnesSum(Bytes{0x00, 0x01, 0xf2, 0x03, 0xf4, 0xf5, 0xf6, 0xf7}), 0xddf2u);
  // A classic IPv4 header (192.168.0.1 -> 192.168.0.199) whose checksum is b861.
  const Bytes hdr{0x45, 0x00, 0x00, 0x73, 0x00, 0x00, 0x40, 0x00, 0x40, 0x11,
                  0x00, 0x00, 0xc0, 0xa8, 0x00, 0x01, 0xc0, 0xa8, 0x00, 0xc7};
  EXPECT_EQ(FinishChecksum(OnesSum(hdr)), 0xb861);
  EXPECT_EQ(FinishChecksum(OnesSum({})), 0xFFFF);

  std::mt19937 rng(7);
  for (size_t len = 0; len < 300; len++) {
    Bytes d(len);
    for (auto& b : d) b = static_cast<uint8_t>(rng());
    if (len % 5 == 0)
      for (auto& b : d) b = 0xFF;  // many carries
    EXPECT_EQ(FinishChecksum(OnesSum(d)), NaiveChecksum(d)) << "length " << len;
  }
}

TEST(PacketBuffer, KnownIpv4AndIpv6Packets) {
  const Bytes hello = Of("hello");
  PacketBuffer b4;
  ASSERT_TRUE(b4.Init(ConnectionType::Ipv4, Ip("127.0.0.1"), 9995).ok());
  ASSERT_TRUE(b4.Build(Span(Ip("192.0.2.7")), 2055, hello).ok());
  const Bytes want4{0x45, 0x00, 0x00, 0x21, 0x00, 0x00, 0x00, 0x00, 0x40, 0x11, 0x39,
                    0xc4, 0xc0, 0x00, 0x02, 0x07, 0x7f, 0x00, 0x00, 0x01, 0x08, 0x07,
                    0x27, 0x0b, 0x00, 0x0d, 0x4b, 0xe7, 0x68, 0x65, 0x6c, 0x6c, 0x6f};
  EXPECT_EQ(Bytes(b4.Bytes().begin(), b4.Bytes().end()), want4);

  // The sender as the dual-stack receiver reports it (IPv4-mapped) gives the same packet.
  ASSERT_TRUE(b4.Build(Span(Ip("::ffff:192.0.2.7")), 2055, hello).ok());
  EXPECT_EQ(Bytes(b4.Bytes().begin(), b4.Bytes().end()), want4);

  PacketBuffer b6;
  ASSERT_TRUE(b6.Init(ConnectionType::Ipv6, Ip("::1"), 9995).ok());
  ASSERT_TRUE(b6.Build(Span(Ip("2001:db8::7")), 2055, hello).ok());
  const Bytes want6{0x60, 0x00, 0x00, 0x00, 0x00, 0x0d, 0x11, 0x40, 0x20, 0x01, 0x0d,
                    0xb8, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x07, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                    0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x01, 0x08, 0x07, 0x27, 0x0b,
                    0x00, 0x0d, 0x5f, 0x2f, 0x68, 0x65, 0x6c, 0x6c, 0x6f};
  EXPECT_EQ(Bytes(b6.Bytes().begin(), b6.Bytes().end()), want6);
}

// One buffer reused for many senders and payload sizes (growing and shrinking), every packet
// checked independently.
TEST(PacketBuffer, ReusedBufferStaysCorrectAcrossSizesAndSenders) {
  std::mt19937 rng(11);
  const size_t sizes[] = {0, 1, 2, 3, 7, 100, 1471, 3000, 9000, 65507, 5, 65487, 0};
  for (ConnectionType t : {ConnectionType::Ipv4, ConnectionType::Ipv6}) {
    const bool v4 = t == ConnectionType::Ipv4;
    const IpAddr dst = Ip(v4 ? "10.1.2.3" : "2001:db8:ffff::9");
    PacketBuffer b;
    ASSERT_TRUE(b.Init(t, dst, 4739).ok());
    for (size_t n : sizes) {
      if (n > b.MaxPayload()) continue;
      Bytes payload(n);
      for (auto& x : payload) x = static_cast<uint8_t>(rng());
      IpAddr src;
      src.Len = v4 ? 4 : 16;
      for (uint8_t i = 0; i < src.Len; i++) src.Bytes[i] = static_cast<uint8_t>(rng());
      const auto sport = static_cast<uint16_t>(rng());
      ASSERT_TRUE(b.Build(Span(src), sport, payload).ok()) << n;
      SCOPED_TRACE(std::string(ConnectionTypeText(t)) + " payload " + std::to_string(n));
      VerifyPacket(t, Bytes(b.Bytes().begin(), b.Bytes().end()), src, sport, dst, 4739, payload);
    }
  }
}

TEST(PacketBuffer, ComputedZeroChecksumIsSentAsAllOnes) {
  PacketBuffer b;
  ASSERT_TRUE(b.Init(ConnectionType::Ipv4, Ip("127.0.0.1"), 9995).ok());
  const IpAddr src = Ip("192.0.2.7");
  Bytes payload{1, 2, 3, 4, 0, 0};
  ASSERT_TRUE(b.Build(Span(src), 2055, payload).ok());
  // The checksum is ~S; choose the last payload word so that S becomes ffff (checksum 0).
  const uint16_t c0 = Get16(Bytes(b.Bytes().begin(), b.Bytes().end()), 26);
  const uint16_t s0 = static_cast<uint16_t>(~c0);
  const auto w = static_cast<uint16_t>(0xFFFF - s0);
  payload[4] = static_cast<uint8_t>(w >> 8);
  payload[5] = static_cast<uint8_t>(w);
  ASSERT_TRUE(b.Build(Span(src), 2055, payload).ok());
  const Bytes pkt(b.Bytes().begin(), b.Bytes().end());
  EXPECT_EQ(Get16(pkt, 26), 0xFFFF);
  VerifyPacket(ConnectionType::Ipv4, pkt, src, 2055, Ip("127.0.0.1"), 9995, payload);
}

TEST(PacketBuffer, SerializationErrors) {
  PacketBuffer b4, b6, none;
  ASSERT_TRUE(b4.Init(ConnectionType::Ipv4, Ip("127.0.0.1"), 1).ok());
  ASSERT_TRUE(b6.Init(ConnectionType::Ipv6, Ip("::1"), 1).ok());
  const Bytes small = Of("x");
  struct Case {
    const char* name;
    PacketBuffer* b;
    Bytes src;
    size_t payload;
    bool ok;
  };
  const Case cases[] = {
      {"ipv6 sender in an ipv4 packet", &b4, Span(Ip("2001:db8::1")), 1, false},
      {"4-byte sender in an ipv6 packet", &b6, Span(Ip("192.0.2.1")), 1, false},
      {"3-byte sender", &b4, Bytes{1, 2, 3}, 1, false},
      {"largest ipv4 payload", &b4, Span(Ip("192.0.2.1")), 65535 - 28, true},
      {"ipv4 payload one too long", &b4, Span(Ip("192.0.2.1")), 65535 - 28 + 1, false},
      {"largest ipv6 payload", &b6, Span(Ip("2001:db8::1")), 65535 - 48, true},
      {"ipv6 payload one too long", &b6, Span(Ip("2001:db8::1")), 65535 - 48 + 1, false},
      {"not initialised", &none, Span(Ip("192.0.2.1")), 1, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    emu::Error err = c.b->Build(c.src, 1, Bytes(c.payload, 0xAB));
    if (c.ok) {
      EXPECT_TRUE(err.ok()) << err.What();
      EXPECT_EQ(c.b->Len(), c.b->HeaderLen() + c.payload);
    } else {
      ASSERT_FALSE(err.ok());
      EXPECT_EQ(err.What().rfind("failed serialize packet: ", 0), 0u) << err.What();
      EXPECT_EQ(c.b->Len(), 0u);
    }
  }
  // After a failure the buffer still builds good packets.
  ASSERT_TRUE(b4.Build(Span(Ip("192.0.2.7")), 2055, small).ok());
  VerifyPacket(ConnectionType::Ipv4, Bytes(b4.Bytes().begin(), b4.Bytes().end()), Ip("192.0.2.7"),
               2055, Ip("127.0.0.1"), 1, small);

  // A destination of the other family is refused when the templates are made.
  PacketBuffer x;
  EXPECT_FALSE(x.Init(ConnectionType::Ipv4, Ip("2001:db8::1"), 1).ok());
  EXPECT_FALSE(x.Init(ConnectionType::Ipv6, Ip("192.0.2.1"), 1).ok());
  EXPECT_FALSE(x.Init(ConnectionType::Ipv6, Ip("::ffff:192.0.2.1"), 1).ok());
  EXPECT_FALSE(x.Init(static_cast<ConnectionType>(2), Ip("192.0.2.1"), 1).ok());
  EXPECT_TRUE(x.Init(ConnectionType::Ipv4, Ip("::ffff:192.0.2.1"), 1).ok());
}

TEST(IpAddr, ParseAndCanonicalText) {
  struct Case {
    const char* in;
    const char* text;  // nullptr: does not parse
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1"},
      {"::ffff:1.2.3.4", "1.2.3.4"},
      {"2001:DB8::1", "2001:db8::1"},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1"},
      {"2001:db8:0:1:1:1:1:1", "2001:db8:0:1:1:1:1:1"},
      {"2001:0db8:0000:0000:0000:0000:0000:0001", "2001:db8::1"},
      {"::", "::"},
      {"::1", "::1"},
      {"1::", "1::"},
      {"1:0:0:2:0:0:0:3", "1:0:0:2::3"},
      {"fe80::1%eth0", nullptr},
      {"1.2.3", nullptr},
      {"", nullptr},
      {"localhost", nullptr},
  };
  for (const Case& c : cases) {
    auto a = IpAddr::Parse(c.in);
    if (!c.text) {
      EXPECT_FALSE(a.has_value()) << c.in;
      continue;
    }
    ASSERT_TRUE(a.has_value()) << c.in;
    EXPECT_EQ(a->String(), c.text) << c.in;
  }
  // A NUL byte ends nothing early: the whole text must be the address.
  using namespace std::string_literals;
  for (const std::string& in : {"192.0.2.1\0evil"s, "::1\0"s, "\0::1"s}) {
    EXPECT_FALSE(IpAddr::Parse(in).has_value()) << IpAddr::Parse(in)->String();
  }
  EXPECT_EQ(IpAddr{}.String(), "<nil>");
  EXPECT_EQ(ConnectionTypeText(ConnectionType::Ipv4), "ipv4");
  EXPECT_EQ(ConnectionTypeText(ConnectionType::Ipv6), "ipv6");
  EXPECT_EQ(ConnectionTypeText(static_cast<ConnectionType>(5)), "invalid");
}

}  // namespace
}  // namespace vexa
