/*
 * Converts IP addresses between socket structures, text and one 16-byte form that holds both
 * families. An IPv4 address is kept as an IPv4-mapped IPv6 one with its octets in bytes 12 to 15,
 * so the classifiers and writers ask IsV4Mapped first and then look either at those four bytes or
 * at all sixteen. Bytes stay in network order throughout; only ports are swapped. Text is read by
 * inet_pton but written by hand into a caller's buffer.
 */
#include "emu/util/ip_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace emu {

namespace {

// Writes 0..255 in decimal; returns the position after it.
char* PutDecimal(char* p, uint8_t v) {
  // The tens digit depends on the whole value, not on itself, so inner zeros survive: 105 gives
  // '1', then 105 / 10 % 10 = '0', then '5'.
  if (v >= 100) *p++ = static_cast<char>('0' + v / 100);
  if (v >= 10) *p++ = static_cast<char>('0' + v / 10 % 10);
  *p++ = static_cast<char>('0' + v % 10);
  return p;
}

// Like PutDecimal it writes no terminator, so callers add the NUL themselves.
char* PutDotted(char* p, const uint8_t* v4) {
  for (int i = 0; i < 4; ++i) {
    if (i != 0) *p++ = '.';
    p = PutDecimal(p, v4[i]);
  }
  return p;
}

}  // namespace

// s_addr is in network order, so its bytes in memory are already the octets from first to last.
IpAddress IpAddress::FromInAddr(const in_addr& a) {
  return FromV4Bytes(reinterpret_cast<const uint8_t*>(&a.s_addr));
}

IpAddress IpAddress::FromIn6Addr(const in6_addr& a) {
  return FromV6Bytes(a.s6_addr);
}

// Gives nullopt for null, for a family other than the two, and for a `len` too short for the
// family's structure, so a truncated address is not read.
std::optional<IpAddress> IpAddress::FromSockaddr(const sockaddr* sa, socklen_t len) {
  if (sa == nullptr) return std::nullopt;
  if (sa->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    return FromInAddr(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr);
  }
  if (sa->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    return FromIn6Addr(reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr);
  }
  return std::nullopt;
}

std::optional<IpAddress> IpAddress::Parse(std::string_view text) {
  // inet_pton reads a C string: a NUL would end the address early and let the rest through.
  // The longest IPv6 text with a dotted tail is 45 characters; anything longer is no address.
  if (text.empty() || text.size() > 45 || text.find('\0') != std::string_view::npos) {
    return std::nullopt;
  }
  char buf[46];
  std::memcpy(buf, text.data(), text.size());
  buf[text.size()] = 0;
  in_addr v4{};
  // inet_pton returns 1 only for a complete, well-formed address, so ports, brackets and trailing
  // text are refused.
  if (inet_pton(AF_INET, buf, &v4) == 1) return FromInAddr(v4);
  in6_addr v6{};
  if (inet_pton(AF_INET6, buf, &v6) == 1) return FromIn6Addr(v6);
  return std::nullopt;
}

bool IpAddress::IsLoopback() const {
  if (IsV4Mapped()) return b_[12] == 127;
  static constexpr std::array<uint8_t, 16> kLoop = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1};
  return b_ == kLoop;
}

bool IpAddress::IsLinkLocalUnicast() const {
  if (IsV4Mapped()) return b_[12] == 169 && b_[13] == 254;
  // fe80::/10: the mask keeps the top two bits of the second byte, so fe80 to febf match (0xBF &
  // 0xC0 is 0x80) and fec0 does not.
  return b_[0] == 0xFE && (b_[1] & 0xC0) == 0x80;
}

bool IpAddress::IsGlobalUnicast() const {
  if (IsV4Mapped()) {
    const uint8_t b0 = b_[12], b1 = b_[13];
    const bool bcast = b0 == 255 && b1 == 255 && b_[14] == 255 && b_[15] == 255;
    const bool unspecified = b0 == 0 && b1 == 0 && b_[14] == 0 && b_[15] == 0;
    // 224 to 239, the IPv4 multicast range.
    const bool mcast = (b0 & 0xF0) == 0xE0;
    return !(bcast || unspecified || mcast || IsLoopback() || IsLinkLocalUnicast());
  }
  if (*this == IpAddress()) return false;
  if (b_[0] == 0xFF) return false;
  return !IsLoopback() && !IsLinkLocalUnicast();
}

// Takes the last four bytes whatever the address is, so check IsV4Mapped first, as ToSockaddr
// does.
in_addr IpAddress::ToInAddr() const {
  in_addr a{};
  std::memcpy(&a.s_addr, b_.data() + 12, 4);
  return a;
}

in6_addr IpAddress::ToIn6Addr() const {
  in6_addr a{};
  std::memcpy(a.s6_addr, b_.data(), 16);
  return a;
}

// `port` is in host order. The returned length is that of the structure filled in, as bind and
// connect expect it. For IPv6 the scope id stays 0.
socklen_t IpAddress::ToSockaddr(uint16_t port, sockaddr_storage* out) const {
  *out = {};
  if (IsV4Mapped()) {
    auto* a = reinterpret_cast<sockaddr_in*>(out);
    a->sin_family = AF_INET;
    a->sin_port = htons(port);
    a->sin_addr = ToInAddr();
    return sizeof(sockaddr_in);
  }
  auto* a = reinterpret_cast<sockaddr_in6*>(out);
  a->sin6_family = AF_INET6;
  a->sin6_port = htons(port);
  a->sin6_addr = ToIn6Addr();
  return sizeof(sockaddr_in6);
}

// `out` needs room for kMaxTextLen + 1 bytes; the returned length leaves out the NUL. Mapped
// addresses come out as plain dotted IPv4 in either style.
size_t IpAddress::TextTo(char* out, IpTextStyle style) const {
  char* p = out;
  if (IsV4Mapped()) {
    p = PutDotted(p, b_.data() + 12);
    *p = 0;
    return static_cast<size_t>(p - out);
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(b_[2 * i] << 8 | b_[2 * i + 1]);
  // The longest run of zero groups, at least two long; the first one on ties.
  int bestBase = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    // Strictly greater keeps the first run on ties: 2001:db8:0:0:1:0:0:1 becomes
    // 2001:db8::1:0:0:1.
    if (j - i > bestLen) {
      bestBase = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestBase = -1;
  // The C library writes an IPv4-compatible address (six zero groups, then a non-zero one) with
  // a dotted tail.
  if (style == IpTextStyle::kCLibrary && bestBase == 0 && bestLen == 6) {
    *p++ = ':';
    *p++ = ':';
    p = PutDotted(p, b_.data() + 12);
    *p = 0;
    return static_cast<size_t>(p - out);
  }
  static constexpr char kHex[] = "0123456789abcdef";
  for (int i = 0; i < 8; ++i) {
    if (i == bestBase) {
      *p++ = ':';
      *p++ = ':';
      // With the loop's own ++i this lands on the first group after the run.
      i += bestLen - 1;
      continue;
    }
    // No colon right after the run, as "::" already supplies it.
    if (i != 0 && i != bestBase + bestLen) *p++ = ':';
    bool started = false;
    // Hex digits from the highest down, without leading zeros: 0x0db8 gives "db8". The s == 0 case
    // makes a zero group print "0".
    for (int s = 12; s >= 0; s -= 4) {
      const int d = (w[i] >> s) & 0xF;
      if (d || started || s == 0) {
        *p++ = kHex[d];
        started = true;
      }
    }
  }
  *p = 0;
  return static_cast<size_t>(p - out);
}

std::string IpAddress::ToString(IpTextStyle style) const {
  char buf[kMaxTextLen + 1];
  const size_t n = TextTo(buf, style);
  return std::string(buf, n);
}

}  // namespace emu
