#include "emu/plugins/vexa_proxy/packet_builder.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "emu/util/ip_address.h"

namespace vexa {

namespace {

constexpr size_t kInitialPayloadRoom = 2048;

inline void Put16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v >> 8);
  p[1] = static_cast<uint8_t>(v);
}

emu::Error SerializeError(const std::string& what) {
  return emu::Error(fmt::format("failed serialize packet: {}", what));
}

}  // namespace

std::string_view ConnectionTypeText(ConnectionType t) {
  switch (t) {
    case ConnectionType::Ipv4:
      return "ipv4";
    case ConnectionType::Ipv6:
      return "ipv6";
  }
  return "invalid";
}

// ---- IpAddr ----

std::optional<IpAddr> IpAddr::Parse(std::string_view text) {
  const auto ip = emu::IpAddress::Parse(text);
  if (!ip) return std::nullopt;
  // Dotted text is a 4-byte address; IPv6 text, also of an IPv4-mapped address, 16 bytes.
  if (text.find(':') == std::string_view::npos) return From(ip->V4Bytes());
  return From(ip->Bytes());
}

IpAddr IpAddr::From(std::span<const uint8_t> b) {
  IpAddr a;
  if (b.size() == 4 || b.size() == 16) {
    std::memcpy(a.Bytes.data(), b.data(), b.size());
    a.Len = static_cast<uint8_t>(b.size());
  }
  return a;
}

bool IpAddr::IsMapped() const {
  return emu::IpAddress::IsV4MappedBytes(Span());
}

std::optional<IpAddr> IpAddr::To4() const {
  if (Len == 4) return *this;
  if (IsMapped()) return From(std::span<const uint8_t>(Bytes.data() + 12, 4));
  return std::nullopt;
}

std::string IpAddr::String() const {
  if (Len == 0) return "<nil>";
  const auto ip = emu::IpAddress::FromBytes(Span());
  return ip ? ip->ToString() : "?";
}

// ---- checksum ----

uint32_t OnesSum(std::span<const uint8_t> data) {
  // Native-order words summed into a wide accumulator; the folded result is byte-swapped into
  // network order at the end (the ones'-complement sum does not depend on byte order).
  uint64_t s = 0;
  const uint8_t* p = data.data();
  size_t n = data.size();
  while (n >= 16) {
    uint32_t w[4];
    std::memcpy(w, p, 16);
    s += static_cast<uint64_t>(w[0]) + w[1] + w[2] + w[3];
    p += 16;
    n -= 16;
  }
  while (n >= 4) {
    uint32_t w;
    std::memcpy(&w, p, 4);
    s += w;
    p += 4;
    n -= 4;
  }
  if (n >= 2) {
    uint16_t w;
    std::memcpy(&w, p, 2);
    s += w;
    p += 2;
    n -= 2;
  }
  if (n == 1) {
    const uint8_t last[2] = {p[0], 0};
    uint16_t w;
    std::memcpy(&w, last, 2);
    s += w;
  }
  while (s >> 16) s = (s & 0xFFFF) + (s >> 16);
  return ntohs(static_cast<uint16_t>(s));
}

uint16_t FinishChecksum(uint64_t sum) {
  while (sum >> 16) sum = (sum & 0xFFFF) + (sum >> 16);
  return static_cast<uint16_t>(~sum & 0xFFFF);
}

// ---- PacketBuffer ----

void PacketBuffer::Grow(size_t need) {
  if (need <= cap_) return;
  const size_t cap = std::min(kMaxIpPacketLen, std::max(need, cap_ * 2));
  std::unique_ptr<uint8_t[]> nb(new uint8_t[cap]);
  if (buf_) std::memcpy(nb.get(), buf_.get(), HeaderLen());  // keep the templates
  buf_ = std::move(nb);
  cap_ = cap;
}

emu::Error PacketBuffer::Init(ConnectionType type, const IpAddr& dst, uint16_t dstPort) {
  init_ = false;
  len_ = 0;
  type_ = type;
  IpAddr d;
  switch (type) {
    case ConnectionType::Ipv4: {
      auto v4 = dst.To4();
      if (!v4)
        return emu::Error(fmt::format("invalid destination address {} for ipv4", dst.String()));
      d = *v4;
      ipLen_ = kIpv4HeaderLen;
      break;
    }
    case ConnectionType::Ipv6:
      if (dst.Len != 16 || dst.IsMapped()) {
        return emu::Error(fmt::format("invalid destination address {} for ipv6", dst.String()));
      }
      d = dst;
      ipLen_ = kIpv6HeaderLen;
      break;
    default:
      return emu::Error("invalid connection type");
  }
  cap_ = 0;
  buf_.reset();
  Grow(HeaderLen() + kInitialPayloadRoom);
  uint8_t* b = buf_.get();
  std::memset(b, 0, HeaderLen());
  if (type == ConnectionType::Ipv4) {
    b[0] = 0x45;  // version 4, 5 words of header
    b[8] = kMirrorTtl;
    b[9] = kIpProtoUdp;
    std::memcpy(b + 16, d.Bytes.data(), 4);
  } else {
    b[0] = 0x60;  // version 6, traffic class and flow label 0
    b[6] = kIpProtoUdp;
    b[7] = kMirrorTtl;
    std::memcpy(b + 24, d.Bytes.data(), 16);
  }
  Put16(b + ipLen_ + 2, dstPort);
  dstSum_ = OnesSum(d.Span()) + kIpProtoUdp;
  init_ = true;
  return {};
}

emu::Error PacketBuffer::Build(std::span<const uint8_t> src, uint16_t srcPort,
                               std::span<const uint8_t> payload) {
  len_ = 0;
  if (!init_) return SerializeError("packet buffer is not initialized");
  std::span<const uint8_t> s;
  if (type_ == ConnectionType::Ipv4) {
    const IpAddr a = IpAddr::From(src);
    if (a.Len == 4) {
      s = src;
    } else if (a.IsMapped()) {
      s = src.subspan(12, 4);
    } else {
      return SerializeError(fmt::format("invalid src IP {} for an ipv4 packet", a.String()));
    }
  } else {
    if (src.size() != 16) {
      return SerializeError(
          fmt::format("invalid src IP {} for an ipv6 packet", IpAddr::From(src).String()));
    }
    s = src;
  }
  if (payload.size() > MaxPayload()) {
    return SerializeError(fmt::format("payload of {} bytes does not fit an {} packet (at most {})",
                                      payload.size(), ConnectionTypeText(type_), MaxPayload()));
  }
  const size_t udpLen = kUdpHeaderLen + payload.size();
  const size_t total = ipLen_ + udpLen;
  Grow(total);
  uint8_t* b = buf_.get();
  uint8_t* u = b + ipLen_;
  if (type_ == ConnectionType::Ipv4) {
    Put16(b + 2, static_cast<uint16_t>(total));
    b[10] = b[11] = 0;
    std::memcpy(b + 12, s.data(), 4);
    Put16(b + 10, FinishChecksum(OnesSum({b, kIpv4HeaderLen})));
  } else {
    Put16(b + 4, static_cast<uint16_t>(udpLen));
    std::memcpy(b + 8, s.data(), 16);
  }
  Put16(u, srcPort);
  Put16(u + 4, static_cast<uint16_t>(udpLen));
  u[6] = u[7] = 0;
  if (!payload.empty()) std::memcpy(u + kUdpHeaderLen, payload.data(), payload.size());
  // Pseudo-header (source, destination, protocol, UDP length) + UDP header + payload.
  const uint64_t sum = static_cast<uint64_t>(dstSum_) + OnesSum(s) + udpLen + OnesSum({u, udpLen});
  uint16_t csum = FinishChecksum(sum);
  if (csum == 0) csum = 0xFFFF;  // 0 means "no checksum" on the wire
  Put16(u + 6, csum);
  len_ = total;
  return {};
}

}  // namespace vexa
