/*
 * Turns CIDR text into masked prefixes and stores them in two index-linked binary tries for
 * longest-prefix lookup. ParseCidr checks the text and clears the host bits. Insert and Lookup
 * pick the trie by address length alone, 4 or 16 bytes, and leave the walk to InsertInto and
 * LookupIn. Both walks start at index 0, so they rely on the constructor having put a root into
 * each trie.
 */
#include "emu/plugins/vexa_proxy/prefix_tree.h"

#include <algorithm>

#include "emu/util/ip_address.h"

namespace vexa {

namespace {

// Bits count from the most significant one of byte 0: i = 10 reads byte 1 shifted right by 5. The
// caller keeps i below the address length in bits.
int BitAt(std::span<const uint8_t> addr, int i) {
  return (addr[static_cast<size_t>(i >> 3)] >> (7 - (i & 7))) & 1;
}

}  // namespace

emu::Result<IpPrefix> ParseCidr(std::string_view text) {
  auto fail = [&] { return emu::Error("invalid CIDR address: " + std::string(text)); };
  // A NUL anywhere is refused, not read as the end of the text.
  if (text.find('\0') != std::string_view::npos) return fail();
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string host(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  // At most three digits keep the sum below at 999 or less, so it can't overflow before the range
  // check.
  if (len.empty() || len.size() > 3) return fail();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  const auto ip = emu::IpAddress::Parse(host);
  if (!ip) return fail();
  IpPrefix p;
  // Dotted text is an IPv4 prefix; IPv6 text, also of an IPv4-mapped address, an IPv6 one.
  p.isV4 = host.find(':') == std::string::npos;
  if (bits > (p.isV4 ? 32 : 128)) return fail();
  const std::span<const uint8_t> bytes =
      p.isV4 ? std::span<const uint8_t>(ip->V4Bytes()) : std::span<const uint8_t>(ip->Bytes());
  std::copy(bytes.begin(), bytes.end(), p.addr.begin());
  p.bits = bits;
  const size_t n = p.isV4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    // Network bits left for byte i. For /20, byte 2 has keep 4 and mask 0xF0, and byte 3 has keep
    // -4 and becomes 0.
    const int keep = bits - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    p.addr[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return p;
}

PrefixTree::PrefixTree() {
  v4_.nodes.emplace_back();
  v6_.nodes.emplace_back();
}

bool PrefixTree::Insert(std::span<const uint8_t> addr, int bits, uint32_t value) {
  if (addr.size() == 4 && bits >= 0 && bits <= 32) {
    InsertInto(v4_, addr, bits, value);
    return true;
  }
  if (addr.size() == 16 && bits >= 0 && bits <= 128) {
    InsertInto(v6_, addr, bits, value);
    return true;
  }
  return false;
}

void PrefixTree::InsertInto(Trie& t, std::span<const uint8_t> addr, int bits, uint32_t value) {
  uint32_t cur = 0;
  for (int i = 0; i < bits; ++i) {
    const int b = BitAt(addr, i);
    uint32_t next = t.nodes[cur].child[b];
    if (next == kNone) {
      // The index is taken before the append and nodes[cur] is looked up again after it, because
      // emplace_back may move the vector's storage.
      next = static_cast<uint32_t>(t.nodes.size());
      t.nodes.emplace_back();
      t.nodes[cur].child[b] = next;
    }
    cur = next;
  }
  Node& n = t.nodes[cur];
  if (!n.hasValue) ++t.count;
  n.hasValue = true;
  n.value = value;
}

std::optional<uint32_t> PrefixTree::LookupIn(const Trie& t, std::span<const uint8_t> addr) {
  const int total = static_cast<int>(addr.size() * 8);
  std::optional<uint32_t> best;
  uint32_t cur = 0;
  for (int i = 0;; ++i) {
    const Node& n = t.nodes[cur];
    if (n.hasValue) best = n.value;
    // The value is read before this test so that a full-length prefix, /32 or /128, still counts.
    if (i == total) break;
    const uint32_t next = n.child[BitAt(addr, i)];
    if (next == kNone) break;
    cur = next;
  }
  return best;
}

std::optional<uint32_t> PrefixTree::Lookup(std::span<const uint8_t> addr) const {
  if (addr.size() == 4) return LookupIn(v4_, addr);
  if (addr.size() == 16) return LookupIn(v6_, addr);
  return std::nullopt;
}

}  // namespace vexa
