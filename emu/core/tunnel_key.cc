/*
 * Converts tunnels between the packed form, the JSON form and the 12-byte key, and renders the key
 * as text. SetJson first turns each TPID/TCI pair into one 32-bit tag and then goes through Set,
 * while the readers use Vport and Tag, so the byte layout stays in few places.
 */
#include "emu/core/tunnel_key.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstring>

namespace emu {

namespace {

void PutU16(uint8_t* p, uint16_t v) {
  p[0] = static_cast<uint8_t>(v);
  p[1] = static_cast<uint8_t>(v >> 8);
}

void PutU32(uint8_t* p, uint32_t v) {
  for (int i = 0; i < 4; i++) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

// Each byte is widened to unsigned before the shift; as a promoted int, a top byte of 0x80 or more
// would be shifted into the sign bit.
uint32_t GetU32(const uint8_t* p) {
  return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
         (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}

}  // namespace

// The index must be 0 or 1 and is not checked; 1 reads bytes 8 to 11.
uint32_t CTunnelKey::Tag(int i) const {
  return GetU32(&b[4 + 4 * i]);
}

void CTunnelKey::Set(const CTunnelData& d) {
  PutU16(&b[0], d.Vport);
  // Comparison and hash cover all 12 bytes, so stale values here would make equal tunnels differ.
  b[2] = 0;
  b[3] = 0;
  PutU32(&b[4], d.Vlans[0]);
  PutU32(&b[8], d.Vlans[1]);
}

void CTunnelKey::Get(CTunnelData& d) const {
  d.Vport = Vport();
  d.Vlans[0] = Tag(0);
  d.Vlans[1] = Tag(1);
}

void CTunnelKey::SetJson(const CTunnelDataJson& j) {
  CTunnelData d;
  d.Vport = j.Vport;
  for (int i = 0; i < 2; i++) {
    if (j.Tci[i] == 0) {
      d.Vlans[i] = 0;
      continue;
    }
    uint32_t tpid = j.Tpid[i] != 0 ? j.Tpid[i] : 0x8100;
    d.Vlans[i] = (tpid << 16) | (j.Tci[i] & 0x0FFFu);
  }
  Set(d);
}

void CTunnelKey::GetJson(CTunnelDataJson& j) const {
  j.Vport = Vport();
  for (int i = 0; i < 2; i++) {
    uint32_t tag = Tag(i);
    // Stops at the first empty tag, and entries not written keep what the caller had in j.
    if (tag == 0) return;
    j.Tpid[i] = static_cast<uint16_t>(tag >> 16);
    j.Tci[i] = static_cast<uint16_t>(tag & 0x0FFF);
  }
}

std::string CTunnelKey::StringRpc() const {
  return fmt::format("{},{{{:04x}:{:04x}}},{{{:04x}:{:04x}}}", Vport(), Tag(0) >> 16,
                     Tag(0) & 0xFFFF, Tag(1) >> 16, Tag(1) & 0xFFFF);
}

std::string CTunnelKey::String() const {
  return StringRpc() + "\n";
}

std::string CTunnelKey::Bytes() const {
  std::string s = "[";
  for (size_t i = 0; i < b.size(); i++) {
    if (i) s += ' ';
    s += std::to_string(b[i]);
  }
  return s + "]";
}

void CTunnelKey::DumpHex() const {
  std::string s;
  for (size_t i = 0; i < b.size(); i++)
    s += fmt::format("{:02x}{}", b[i], i + 1 == b.size() ? "\n" : " ");
  std::fwrite(s.data(), 1, s.size(), stdout);
  std::fflush(stdout);
}

size_t CTunnelKeyHash::operator()(const CTunnelKey& k) const {
  // FNV-1a over the 12 bytes.
  uint64_t h = 1469598103934665603ull;
  for (uint8_t c : k.b) {
    h ^= c;
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

}  // namespace emu
