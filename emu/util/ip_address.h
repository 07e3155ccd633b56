// An IP address as a plain 16-byte value: IPv6 as it is, IPv4 held in its IPv4-mapped form
// ::ffff:a.b.c.d. Any thread (a value; nothing shared).
//
// One type for every place that receives, compares, prints or hands an address to the C library:
// the sender of a datagram, a filter prefix, a mirror destination, the peer of an HTTP connection.
// Being trivially copyable and exactly 16 bytes, it serves as a hash key in the filter's cache as
// cheaply as a bare byte array.
//
// Text form: dotted decimal for an IPv4-mapped address ("10.0.0.1"); otherwise lower-case IPv6
// with the longest run of two or more zero groups (the first of equal runs) written "::". An
// IPv4-compatible address (::a.b.c.d with a.b not zero) has two spellings in use: hex groups
// ("::102:304", `IpTextStyle::kHexGroups`, the recommended form) and the C library's dotted tail
// ("::1.2.3.4", `IpTextStyle::kCLibrary`, what inet_ntop writes). Every other address is written
// the same in both styles.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <array>
#include <compare>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>

namespace emu {

// The first 12 bytes of an IPv4-mapped IPv6 address.
inline constexpr std::array<uint8_t, 12> kV4MappedPrefix = {0, 0, 0, 0, 0,    0,
                                                            0, 0, 0, 0, 0xFF, 0xFF};

// See the file comment: how an IPv4-compatible address (::a.b.c.d) is written.
enum class IpTextStyle { kHexGroups, kCLibrary };

class IpAddress {
 public:
  // The longest text form ("ffff:ffff:ffff:ffff:ffff:ffff:ffff:ffff"), without a terminating NUL.
  static constexpr size_t kMaxTextLen = 39;

  // The unspecified address "::".
  constexpr IpAddress() = default;

  // 16 bytes as they are (an IPv4-mapped one stays IPv4).
  static IpAddress FromV6Bytes(const uint8_t* b16) {
    IpAddress a;
    std::memcpy(a.b_.data(), b16, 16);
    return a;
  }
  // 4 bytes in network order, held as ::ffff:a.b.c.d.
  static IpAddress FromV4Bytes(const uint8_t* b4) {
    IpAddress a;
    std::memcpy(a.b_.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size());
    std::memcpy(a.b_.data() + 12, b4, 4);
    return a;
  }
  // 4 bytes (IPv4) or 16 bytes (IPv6); nothing for another length.
  static std::optional<IpAddress> FromBytes(std::span<const uint8_t> b) {
    if (b.size() == 4) return FromV4Bytes(b.data());
    if (b.size() == 16) return FromV6Bytes(b.data());
    return std::nullopt;
  }
  static IpAddress FromInAddr(const in_addr& a);
  static IpAddress FromIn6Addr(const in6_addr& a);
  // The address of a sockaddr_in or sockaddr_in6 (`len` at least its size); nothing for another
  // family or a shorter length.
  static std::optional<IpAddress> FromSockaddr(const sockaddr* sa, socklen_t len);
  // Dotted IPv4 ("10.0.0.1") or IPv6 text ("2001:db8::1", "::ffff:10.0.0.1") as the C library
  // reads them (no zone, no brackets, no leading zeros in dotted parts). A NUL anywhere refuses
  // the text rather than ending it early.
  static std::optional<IpAddress> Parse(std::string_view text);

  // True for 16 bytes that start with the IPv4-mapped prefix.
  static bool IsV4MappedBytes(std::span<const uint8_t> b) {
    return b.size() == 16 &&
           std::memcmp(b.data(), kV4MappedPrefix.data(), kV4MappedPrefix.size()) == 0;
  }

  const std::array<uint8_t, 16>& Bytes() const { return b_; }
  bool IsV4Mapped() const { return IsV4MappedBytes(b_); }
  // The 4 IPv4 bytes of a mapped address (meaningful only when IsV4Mapped()).
  std::span<const uint8_t, 4> V4Bytes() const {
    return std::span<const uint8_t, 4>(b_.data() + 12, 4);
  }
  // IsV4Mapped() ? the 4 IPv4 bytes : the 16 bytes.
  std::span<const uint8_t> FamilyBytes() const {
    if (IsV4Mapped()) return V4Bytes();
    return b_;
  }

  // 127.0.0.0/8 or ::1.
  bool IsLoopback() const;
  // 169.254.0.0/16 or fe80::/10.
  bool IsLinkLocalUnicast() const;
  // Not unspecified, loopback, multicast, link-local, nor the IPv4 broadcast address.
  bool IsGlobalUnicast() const;

  // Only for an IPv4-mapped address.
  in_addr ToInAddr() const;
  in6_addr ToIn6Addr() const;
  // Writes a sockaddr_in (IPv4-mapped address) or sockaddr_in6 (any other) with `port` into
  // `out` and returns its length.
  socklen_t ToSockaddr(uint16_t port, sockaddr_storage* out) const;

  // Writes the text form into `out` (at least kMaxTextLen + 1 bytes, NUL-terminated) and returns
  // its length. Allocates nothing.
  size_t TextTo(char* out, IpTextStyle style = IpTextStyle::kHexGroups) const;
  std::string ToString(IpTextStyle style = IpTextStyle::kHexGroups) const;

  auto operator<=>(const IpAddress&) const = default;

 private:
  std::array<uint8_t, 16> b_{};
};

static_assert(sizeof(IpAddress) == 16);

}  // namespace emu
