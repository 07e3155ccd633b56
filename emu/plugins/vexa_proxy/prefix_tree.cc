#include "emu/plugins/vexa_proxy/prefix_tree.h"

#include <arpa/inet.h>

#include <cstdio>
#include <cstring>

namespace vexa {

namespace {

int BitAt(std::span<const uint8_t> addr, int i) {
  return (addr[static_cast<size_t>(i >> 3)] >> (7 - (i & 7))) & 1;
}

}  // namespace

emu::Result<IpPrefix> ParseCidr(std::string_view text) {
  auto fail = [&] { return emu::Error("invalid CIDR address: " + std::string(text)); };
  // inet_pton reads a C string: a NUL would end the address early and let the rest through.
  if (text.find('\0') != std::string_view::npos) return fail();
  const size_t slash = text.find('/');
  if (slash == std::string_view::npos) return fail();
  const std::string host(text.substr(0, slash));
  const std::string_view len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3) return fail();
  int bits = 0;
  for (char c : len) {
    if (c < '0' || c > '9') return fail();
    bits = bits * 10 + (c - '0');
  }
  IpPrefix p;
  if (host.find(':') != std::string::npos) {
    if (inet_pton(AF_INET6, host.c_str(), p.addr.data()) != 1 || bits > 128) return fail();
  } else {
    if (inet_pton(AF_INET, host.c_str(), p.addr.data()) != 1 || bits > 32) return fail();
    p.isV4 = true;
  }
  p.bits = bits;
  const size_t n = p.isV4 ? 4 : 16;
  for (size_t i = 0; i < n; ++i) {
    const int keep = bits - static_cast<int>(i * 8);
    if (keep >= 8) continue;
    p.addr[i] &= keep <= 0 ? 0 : static_cast<uint8_t>(0xFF << (8 - keep));
  }
  return p;
}

size_t IpTextTo(std::span<const uint8_t> a, char* out) {
  static constexpr uint8_t kMapped[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xFF, 0xFF};
  const uint8_t* v4 = nullptr;
  if (a.size() == 4) {
    v4 = a.data();
  } else if (a.size() == 16 && std::memcmp(a.data(), kMapped, 12) == 0) {
    v4 = a.data() + 12;
  }
  if (v4) {
    const int n = std::snprintf(out, 46, "%u.%u.%u.%u", v4[0], v4[1], v4[2], v4[3]);
    return static_cast<size_t>(n);
  }
  if (a.size() != 16) {
    out[0] = '?';
    out[1] = 0;
    return 1;
  }
  uint16_t w[8];
  for (int i = 0; i < 8; ++i) w[i] = static_cast<uint16_t>(a[2 * i] << 8 | a[2 * i + 1]);
  int bestBase = -1, bestLen = 0;
  for (int i = 0; i < 8;) {
    if (w[i] != 0) {
      ++i;
      continue;
    }
    int j = i;
    while (j < 8 && w[j] == 0) ++j;
    if (j - i > bestLen) {
      bestBase = i;
      bestLen = j - i;
    }
    i = j;
  }
  if (bestLen < 2) bestBase = -1;
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = out;
  for (int i = 0; i < 8; ++i) {
    if (i == bestBase) {
      *p++ = ':';
      *p++ = ':';
      i += bestLen - 1;
      continue;
    }
    if (i != 0 && i != bestBase + bestLen) *p++ = ':';
    bool started = false;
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

std::string IpText(std::span<const uint8_t> addr) {
  char buf[48];
  const size_t n = IpTextTo(addr, buf);
  return std::string(buf, n);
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
