// The address keys shared by namespaces and clients: a MAC address (`MACKey`), an IPv4 address
// (`Ipv4Key`) and an IPv6 address (`Ipv6Key`). Each is a fixed-size byte array in transmission
// (network) order, compared and hashed by value, usable as a map key. The all-zero value of a key
// means "no address".
//
// JSON form: an array of numbers, one per byte ("mac": [0,17,34,51,68,85], "ipv4": [10,0,0,1]).
// Decoding takes the first N elements; a shorter array leaves the remaining bytes zero, a longer
// one has its extra elements ignored; a number outside 0..255 or a non-array is an error.
// In error texts a key prints as its bytes in decimal, separated by blanks, inside square
// brackets: "[0 17 34 51 68 85]" (`Bytes()`).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace emu {

namespace addr_detail {

std::string BytesText(const uint8_t* p, size_t n);
size_t HashBytes(const uint8_t* p, size_t n);
OJson BytesJson(const uint8_t* p, size_t n);

}  // namespace addr_detail

// Value type; any thread. Behaves as a std::array of N bytes with the JSON form above.
template <size_t N>
struct AddrKeyBase : std::array<uint8_t, N> {
  using Array = std::array<uint8_t, N>;

  bool IsZero() const {
    for (uint8_t v : *this) {
      if (v != 0) return false;
    }
    return true;
  }
  void Clear() { this->fill(0); }
  // The bytes as a byte string of length N.
  std::string ToIP() const { return std::string(reinterpret_cast<const char*>(this->data()), N); }
  // "[b0 b1 ...]" in decimal.
  std::string Bytes() const { return addr_detail::BytesText(this->data(), N); }

  OJson ToJsonValue() const { return addr_detail::BytesJson(this->data(), N); }
  Error DecodeJsonValue(const OJson& j, const std::string& path) {
    return JsonDecodeOver(j, static_cast<Array&>(*this), path);
  }
};

// A MAC address, 6 bytes in transmission order.
struct MACKey : AddrKeyBase<6> {
  bool IsBroadcast() const {
    for (uint8_t v : *this) {
      if (v != 0xFF) return false;
    }
    return true;
  }
  // Bit 0 of the first byte (the group bit).
  bool IsMulticast() const { return ((*this)[0] & 0x01) != 0; }
};

// An IPv4 address, 4 bytes in network order.
struct Ipv4Key : AddrKeyBase<4> {
  // The big-endian value: 10.0.0.1 is 0x0A000001.
  uint32_t Uint32() const {
    return (static_cast<uint32_t>((*this)[0]) << 24) | (static_cast<uint32_t>((*this)[1]) << 16) |
           (static_cast<uint32_t>((*this)[2]) << 8) | static_cast<uint32_t>((*this)[3]);
  }
  void SetUint32(uint32_t v) {
    (*this)[0] = static_cast<uint8_t>(v >> 24);
    (*this)[1] = static_cast<uint8_t>(v >> 16);
    (*this)[2] = static_cast<uint8_t>(v >> 8);
    (*this)[3] = static_cast<uint8_t>(v);
  }
  static Ipv4Key FromUint32(uint32_t v) {
    Ipv4Key k;
    k.SetUint32(v);
    return k;
  }
};

// An IPv6 address, 16 bytes in network order.
struct Ipv6Key : AddrKeyBase<16> {
  // Copies at most 16 bytes from the start of `b`; bytes beyond a shorter input stay as they are.
  void FromBytes(std::string_view b) {
    for (size_t i = 0; i < b.size() && i < 16; i++) (*this)[i] = static_cast<uint8_t>(b[i]);
  }
};

struct MACKeyHash {
  size_t operator()(const MACKey& k) const { return addr_detail::HashBytes(k.data(), k.size()); }
};
struct Ipv4KeyHash {
  size_t operator()(const Ipv4Key& k) const { return addr_detail::HashBytes(k.data(), k.size()); }
};
struct Ipv6KeyHash {
  size_t operator()(const Ipv6Key& k) const { return addr_detail::HashBytes(k.data(), k.size()); }
};

}  // namespace emu

template <>
struct std::hash<emu::MACKey> : emu::MACKeyHash {};
template <>
struct std::hash<emu::Ipv4Key> : emu::Ipv4KeyHash {};
template <>
struct std::hash<emu::Ipv6Key> : emu::Ipv6KeyHash {};
