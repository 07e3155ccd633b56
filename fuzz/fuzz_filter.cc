// fuzz-sources: emu/plugins/vexa_proxy/traffic_filter.cc emu/plugins/vexa_proxy/prefix_tree.cc
// fuzz-sources: emu/plugins/vexa_proxy/config.cc emu/core/counters.cc
// fuzz-libs: emu_log emu_util OpenSSL::Crypto

// The exporter filter: a list built from the input (prefixes in many spellings, some not prefixes
// at all, flags, names, tenants), then addresses looked up, each twice so that the second answer
// comes from the address cache (or, with a small cache, past its bound). Every decision is checked
// against a brute-force longest-prefix match over the parsed entries, where a later entry with the
// same prefix replaces an earlier one and IPv4 addresses, also IPv4-mapped ones, match only IPv4
// prefixes.
#include <arpa/inet.h>
#include <fuzzer/FuzzedDataProvider.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/prefix_tree.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/util/ip_address.h"
#include "fuzz/fuzz_support.h"

namespace {

constexpr const auto& kMapped = emu::kV4MappedPrefix;

// One parsed entry of the reference: family, network address with host bits cleared, length.
struct RefPrefix {
  bool v4 = false;
  std::array<uint8_t, 16> addr{};
  int bits = 0;
};

// The reference reading of "address/length": the address as the C library reads it, a length of
// one to three decimal digits within the family's width.
std::optional<RefPrefix> RefParse(const std::string& text) {
  const size_t slash = text.find('/');
  if (slash == std::string::npos) return std::nullopt;
  const std::string host = text.substr(0, slash), len = text.substr(slash + 1);
  if (len.empty() || len.size() > 3 || len.find_first_not_of("0123456789") != std::string::npos) {
    return std::nullopt;
  }
  RefPrefix p;
  p.bits = std::stoi(len);
  p.v4 = host.find(':') == std::string::npos;
  if (inet_pton(p.v4 ? AF_INET : AF_INET6, host.c_str(), p.addr.data()) != 1) return std::nullopt;
  if (p.bits > (p.v4 ? 32 : 128)) return std::nullopt;
  for (int i = p.bits; i < (p.v4 ? 32 : 128); ++i) p.addr[i / 8] &= ~(0x80 >> (i % 8));
  return p;
}

bool Contains(const RefPrefix& p, const uint8_t* addr) {
  for (int i = 0; i < p.bits; ++i) {
    const int m = 0x80 >> (i % 8);
    if ((p.addr[i / 8] & m) != (addr[i / 8] & m)) return false;
  }
  return true;
}

// The address text: dotted for IPv4 and IPv4-mapped, else the C library's compressed form.
// Returns nothing where the C library writes an embedded IPv4 address (::a.b.c.d), which the
// filter writes in hex groups.
std::optional<std::string> RefText(const std::vector<uint8_t>& a) {
  char buf[INET6_ADDRSTRLEN];
  if (a.size() == 4 || std::memcmp(a.data(), kMapped.data(), 12) == 0) {
    inet_ntop(AF_INET, a.data() + (a.size() == 4 ? 0 : 12), buf, sizeof buf);
    return std::string(buf);
  }
  inet_ntop(AF_INET6, a.data(), buf, sizeof buf);
  std::string s(buf);
  if (s.find('.') != std::string::npos) return std::nullopt;
  return s;
}

// A prefix text from the input: mostly well-formed prefixes of either family (some IPv4-mapped,
// some with host bits set), sometimes raw text.
std::string PrefixText(FuzzedDataProvider& in) {
  char buf[INET6_ADDRSTRLEN];
  switch (in.ConsumeIntegralInRange<int>(0, 4)) {
    case 0:
      return in.ConsumeRandomLengthString(48);
    case 1:
    case 2: {
      auto b = in.ConsumeBytes<uint8_t>(4);
      b.resize(4);
      inet_ntop(AF_INET, b.data(), buf, sizeof buf);
      return std::string(buf) + "/" + std::to_string(in.ConsumeIntegralInRange<int>(0, 33));
    }
    case 3: {
      auto b = in.ConsumeBytes<uint8_t>(4);
      b.resize(4);
      std::array<uint8_t, 16> m{};
      std::memcpy(m.data(), kMapped.data(), 12);
      std::memcpy(m.data() + 12, b.data(), 4);
      inet_ntop(AF_INET6, m.data(), buf, sizeof buf);
      return std::string(buf) + "/" + std::to_string(in.ConsumeIntegralInRange<int>(90, 129));
    }
    default: {
      auto b = in.ConsumeBytes<uint8_t>(16);
      b.resize(16);
      inet_ntop(AF_INET6, b.data(), buf, sizeof buf);
      return std::string(buf) + "/" + std::to_string(in.ConsumeIntegralInRange<int>(0, 129));
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  vexa::IpsFilterList list;
  list.EnableWhiteList = in.ConsumeBool();
  const size_t entries = in.ConsumeIntegralInRange<size_t>(0, 12);
  for (size_t i = 0; i < entries; ++i) {
    vexa::IpsFilterData e;
    e.Ip = PrefixText(in);
    e.IsBlackList = in.ConsumeBool();
    e.IsWhiteList = in.ConsumeBool();
    e.Name = in.ConsumeBool() ? "" : "n" + std::to_string(i);
    e.Tenant = "t" + std::to_string(i);
    if (in.ConsumeBool()) e.ExporterInfo = emu::OJson{{"i", i}};
    list.IpConfigList.push_back(std::move(e));
  }
  const size_t cacheCap = in.ConsumeBool() ? in.ConsumeIntegralInRange<size_t>(0, 3) : 1000;

  // The reference: the parsed entries; the list's entry for each, or none when it does not parse.
  std::vector<std::optional<RefPrefix>> ref;
  for (const auto& e : list.IpConfigList) {
    ref.push_back(RefParse(e.Ip));
    const auto got = vexa::ParseCidr(e.Ip);
    fuzz::Check(got.ok() == ref.back().has_value(), "the prefix parser disagrees", e.Ip);
    if (got.ok()) {
      fuzz::Check(got->isV4 == ref.back()->v4 && got->bits == ref.back()->bits &&
                      got->addr == ref.back()->addr,
                  "the prefix parser read another prefix", e.Ip);
    }
  }

  auto filter = vexa::ToTrafficFilter(list, &fuzz::QuietLogger("Proxy"), cacheCap);
  std::set<std::array<uint8_t, 16>> cached;  // the 16-byte keys the filter's cache holds
  while (in.remaining_bytes() > 0) {
    std::vector<uint8_t> addr;
    const int kind = in.ConsumeIntegralInRange<int>(0, 3);
    const size_t listed = in.ConsumeIntegralInRange<size_t>(0, ref.size());
    if (listed < ref.size() && ref[listed]) {
      // An address near a listed prefix: its network address with a few bits changed.
      const RefPrefix& p = *ref[listed];
      addr.assign(p.addr.begin(), p.addr.begin() + (p.v4 ? 4 : 16));
      if (p.v4 && kind == 0) {
        addr.insert(addr.begin(), kMapped.begin(), kMapped.end());
      }
      addr[in.ConsumeIntegralInRange<size_t>(0, addr.size() - 1)] ^= in.ConsumeIntegral<uint8_t>();
    } else {
      addr = in.ConsumeBytes<uint8_t>(kind == 0 ? 3 : kind == 1 ? 4 : 16);
      if (kind == 2 && addr.size() == 16 && in.ConsumeBool()) {
        std::memcpy(addr.data(), kMapped.data(), 12);
      }
    }

    // Brute force: the longest containing prefix of the address's family; the last entry wins
    // among equal prefixes.
    const bool valid = addr.size() == 4 || addr.size() == 16;
    const bool v4 =
        addr.size() == 4 || (addr.size() == 16 && !std::memcmp(addr.data(), kMapped.data(), 12));
    const uint8_t* bytes = addr.size() == 16 && v4 ? addr.data() + 12 : addr.data();
    std::optional<size_t> hit;
    for (size_t i = 0; valid && i < ref.size(); ++i) {
      if (!ref[i] || ref[i]->v4 != v4 || !Contains(*ref[i], bytes)) continue;
      if (!hit || ref[i]->bits >= ref[*hit]->bits) hit = i;
    }

    std::array<uint8_t, 16> key{};
    if (addr.size() == 4) {
      std::memcpy(key.data(), kMapped.data(), 12);
      std::memcpy(key.data() + 12, addr.data(), 4);
    } else if (addr.size() == 16) {
      std::memcpy(key.data(), addr.data(), 16);
    }
    for (int round = 0; round < 2; ++round) {
      const bool wasCached = cached.count(key) != 0;
      const size_t before = filter->CachedAddrs();
      const vexa::FilterDecision d = filter->ProcessIp(addr, vexa::TrafficTypeUdp);
      if (filter->CachedAddrs() > before) cached.insert(key);
      if (!valid) {
        fuzz::Check(!d.allowed && !d.blockedByRecord, "an address of a bad length passed");
        continue;
      }
      const std::optional<std::string> text = RefText(addr);
      if (hit) {
        const vexa::IpsFilterData& e = list.IpConfigList[*hit];
        fuzz::Check(d.allowed == !e.IsBlackList && d.blockedByRecord == e.IsBlackList,
                    "a listed address got another decision", e.Ip);
        if (!d.allowed) continue;
        fuzz::Check(d.tenant == e.Tenant, "a listed address got another entry's tenant", e.Ip);
        fuzz::Check(d.opaqueInfo.empty() == !e.ExporterInfo, "exporter info lost or invented");
        if (!e.Name.empty()) {
          fuzz::Check(d.name == e.Name, "a listed address got another entry's name", e.Ip);
        } else if (text) {
          fuzz::Check(d.name == *text, "an unnamed entry must name the address", *text);
        }
      } else if (list.EnableWhiteList) {
        // Blocked as absent from the allow list, and once cached by its own blocking record.
        fuzz::Check(!d.allowed, "an unlisted address passed the allow list");
        fuzz::Check(d.blockedByRecord == wasCached,
                    "an unlisted address is blocked by a record exactly when it is cached");
      } else {
        fuzz::Check(d.allowed && d.tenant == "None", "an unlisted address was not let through");
        if (text) fuzz::Check(d.name == *text, "an unlisted address is named by its text", *text);
      }
    }
  }
  fuzz::Check(filter->CachedAddrs() <= cacheCap, "the address cache outgrew its bound");
  return 0;
}
