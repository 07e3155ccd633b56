// An IP prefix tree with longest-prefix match over two separate sets, IPv4 and IPv6, and the CIDR
// parser of the exporter filter.
//
// Each set is a binary trie, one level per address bit (32 levels for IPv4, 128 for IPv6); a node
// that ends a prefix carries the prefix's value. Inserting a prefix that is already present
// replaces its value. A lookup walks the address's bits from the most significant one and keeps the
// value of the deepest prefix node it passes, so it costs at most 33 or 129 node visits whatever
// the number of prefixes. Nodes live in one vector per set and refer to each other by index.
//
// The sets are separate: an IPv4 address is matched only against IPv4 prefixes and a 16-byte
// address only against IPv6 prefixes (the caller decides which set an IPv4-mapped address belongs
// to).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/error.h"

namespace vexa {

// One parsed prefix: the network address (host bits cleared) and its length.
struct IpPrefix {
  bool isV4 = false;
  std::array<uint8_t, 16> addr{};  // IPv4: the first 4 bytes
  int bits = 0;

  std::span<const uint8_t> Bytes() const { return {addr.data(), isV4 ? 4u : 16u}; }
};

// Parses "a.b.c.d/n" (n 0..32) or an IPv6 address "/n" (n 0..128), also the IPv4-mapped form
// "::ffff:a.b.c.d/n", which stays an IPv6 prefix. Error text: invalid CIDR address: <text>.
emu::Result<IpPrefix> ParseCidr(std::string_view text);

// Any thread, one at a time (a plain value). Longest-prefix match over IPv4 and IPv6 prefixes.
class PrefixTree {
 public:
  PrefixTree();

  // Inserts `value` under the prefix, replacing the value of an equal prefix. `addr` is 4 bytes
  // (IPv4 set) or 16 bytes (IPv6 set); bits beyond `bits` are ignored. False for another length
  // or a length outside the address.
  bool Insert(std::span<const uint8_t> addr, int bits, uint32_t value);
  bool Insert(const IpPrefix& p, uint32_t value) { return Insert(p.Bytes(), p.bits, value); }

  // The value of the longest prefix that contains `addr` (4 bytes: IPv4 set, 16 bytes: IPv6 set).
  std::optional<uint32_t> Lookup(std::span<const uint8_t> addr) const;

  // Number of distinct prefixes of each set.
  size_t SizeV4() const { return v4_.count; }
  size_t SizeV6() const { return v6_.count; }

 private:
  static constexpr uint32_t kNone = 0xFFFFFFFFu;
  struct Node {
    uint32_t child[2] = {kNone, kNone};
    uint32_t value = 0;
    bool hasValue = false;
  };
  struct Trie {
    std::vector<Node> nodes;  // nodes[0] is the root (the zero-length prefix)
    size_t count = 0;
  };

  static void InsertInto(Trie& t, std::span<const uint8_t> addr, int bits, uint32_t value);
  static std::optional<uint32_t> LookupIn(const Trie& t, std::span<const uint8_t> addr);

  Trie v4_;
  Trie v6_;
};

}  // namespace vexa
