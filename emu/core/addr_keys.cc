/*
 * Renders, hashes and JSON-encodes a run of address bytes; the keys of each length share these
 * bodies by passing pointer and length. The bytes 10, 0, 0, 1 print as "[10 0 0 1]".
 */
#include "emu/core/addr_keys.h"

namespace emu::addr_detail {

std::string BytesText(const uint8_t* p, size_t n) {
  std::string s = "[";
  for (size_t i = 0; i < n; i++) {
    if (i != 0) s += ' ';
    s += std::to_string(p[i]);
  }
  s += ']';
  return s;
}

size_t HashBytes(const uint8_t* p, size_t n) {
  // FNV-1a over the bytes.
  uint64_t h = 1469598103934665603ULL;
  for (size_t i = 0; i < n; i++) {
    h ^= p[i];
    h *= 1099511628211ULL;
  }
  return static_cast<size_t>(h);
}

OJson BytesJson(const uint8_t* p, size_t n) {
  OJson a = OJson::array();
  for (size_t i = 0; i < n; i++) a.push_back(p[i]);
  return a;
}

}  // namespace emu::addr_detail
