// IPv4/IPv6 + UDP packet building for the traffic mirror: addresses, the Internet checksum and
// one reusable outgoing packet whose headers are templated once per configuration.
//
// This serialiser is written by hand here (no packet library): every length and checksum below
// is computed by this unit.
//
// Wire image of one packet (all fields big-endian):
//
//   IPv4: | 45 | 00 | total len | id 0 | flags+frag 0 | ttl 64 | 17 | hdr csum | src(4) | dst(4) |
//   IPv6: | 60 00 00 00 | payload len | 17 | hop limit 64 | src(16) | dst(16) |
//   UDP:  | src port | dst port | length | checksum (pseudo-header of the family) | payload ...
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "emu/util/error.h"

namespace vexa {

// The family of a mirror connection: 0 = IPv4 ("ipv4"), 1 = IPv6 ("ipv6"); other values are
// invalid.
enum class ConnectionType : int { Ipv4 = 0, Ipv6 = 1 };

// "ipv4", "ipv6", or "invalid" for any other value.
std::string_view ConnectionTypeText(ConnectionType t);

inline constexpr size_t kIpv4HeaderLen = 20;
inline constexpr size_t kIpv6HeaderLen = 40;
inline constexpr size_t kUdpHeaderLen = 8;
inline constexpr size_t kMaxIpPacketLen = 65535;
inline constexpr uint8_t kMirrorTtl = 64;
inline constexpr uint8_t kIpProtoUdp = 17;

// Thread-safe as a value (no shared state). An IP address that keeps the length it was given:
// nothing (never set), 4 bytes (IPv4) or 16 bytes (IPv6). Parsing and text are emu::IpAddress's.
struct IpAddr {
  std::array<uint8_t, 16> Bytes{};
  uint8_t Len = 0;  // 0, 4 or 16

  // Parses a dotted IPv4 address or an IPv6 address (no zone). An IPv4-mapped IPv6 address stays
  // 16 bytes; use To4 to reach the embedded address.
  static std::optional<IpAddr> Parse(std::string_view text);
  static IpAddr From(std::span<const uint8_t> b);

  bool IsNil() const { return Len == 0; }
  bool Is4() const { return Len == 4; }
  // 16 bytes of the form ::ffff:a.b.c.d.
  bool IsMapped() const;
  // The IPv4 address of a 4-byte address or of an IPv4-mapped one; nothing otherwise.
  std::optional<IpAddr> To4() const;
  std::span<const uint8_t> Span() const { return {Bytes.data(), Len}; }
  // Canonical text: "<nil>" when unset; dotted decimal for IPv4 and IPv4-mapped addresses;
  // otherwise lower-case IPv6 with the longest run (first on ties) of two or more zero groups
  // written as "::".
  std::string String() const;
  bool operator==(const IpAddr&) const = default;
};

// Ones'-complement sum of `data` read as big-endian 16-bit words (an odd last byte is padded
// with a zero byte), folded to 16 bits and not complemented. Sums of pieces that each start at
// an even offset of the checksummed range may be added and folded again.
uint32_t OnesSum(std::span<const uint8_t> data);
// Folds a sum of OnesSum results (and 16-bit words) to 16 bits and complements it.
uint16_t FinishChecksum(uint64_t sum);

// Main loop only. One reusable outgoing packet (IP header + UDP header + payload) in its own
// buffer. Init writes the constant fields once; Build sets only the source address and port,
// copies the payload, and fills the lengths and checksums. The buffer grows on demand up to
// 65535 bytes and keeps its size afterwards.
class PacketBuffer {
 public:
  PacketBuffer() = default;
  PacketBuffer(PacketBuffer&&) = default;
  PacketBuffer& operator=(PacketBuffer&&) = default;

  // Writes the IP template (IPv4: version 4, header length 5 words, TTL 64, protocol 17; IPv6:
  // version 6, hop limit 64, next header 17; the destination address) and the UDP template
  // (destination port). `dst` must be 4 bytes (or IPv4-mapped) for IPv4 and 16 bytes, not
  // IPv4-mapped, for IPv6.
  emu::Error Init(ConnectionType type, const IpAddr& dst, uint16_t dstPort);
  // Builds the packet from the sender `src`:`srcPort` with `payload`. For IPv4 the sender must be
  // 4 bytes or IPv4-mapped; for IPv6 it must be 16 bytes. Errors "failed serialize packet: ..."
  // (wrong address, payload too large, not initialised) leave the previous content invalid.
  emu::Error Build(std::span<const uint8_t> src, uint16_t srcPort,
                   std::span<const uint8_t> payload);

  // The bytes of the last successful Build.
  std::span<const uint8_t> Bytes() const { return {buf_.get(), len_}; }
  uint8_t* Data() { return buf_.get(); }
  size_t Len() const { return len_; }
  size_t HeaderLen() const { return ipLen_ + kUdpHeaderLen; }
  // Largest payload that fits an IP packet of this family.
  size_t MaxPayload() const { return kMaxIpPacketLen - HeaderLen(); }

 private:
  void Grow(size_t need);

  ConnectionType type_ = ConnectionType::Ipv4;
  bool init_ = false;
  size_t ipLen_ = kIpv4HeaderLen;
  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t len_ = 0;
  uint32_t dstSum_ = 0;  // pseudo-header part fixed per configuration: destination, protocol
};

}  // namespace vexa
