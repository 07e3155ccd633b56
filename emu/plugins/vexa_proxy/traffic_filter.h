// The exporter traffic filter: for every sender address shown to it (a UDP datagram or an HTTP
// request) it decides whether the sender may pass and under which name, tenant and opaque exporter
// description its traffic is handled; it remembers every address it was asked about, with the last
// time it was seen and by which kind of traffic (the exporters list).
//
// A `TrafficFilter` is built from an `IpsFilterList` (the "traffic_filter" record) and never
// changes its configuration afterwards: a prefix tree from each entry's prefix to the entry's
// decision record, and an address cache from the 16-byte form of each address seen (IPv4 as
// ::ffff:a.b.c.d) to the record that decided it. `TrafficFilterManagerS` holds the current filter,
// counts the decisions and swaps in a new filter only when its content fingerprint differs.
//
// Decision rules:
//   - an address under a list entry shares that entry's record: blocked when the entry is
//     "is_blacklist", otherwise allowed under the entry's name (or the address text when the name
//     is empty), tenant and exporter info;
//   - an address under no entry gets a record of its own: in allow-list mode ("enable_whitelist")
//     it is blocked (first as absent from the allow list, then through its own blocking record);
//     otherwise it is allowed under its address text and tenant "None".
//
// The cache holds at most `kMaxCachedAddrs` addresses. Beyond that, decisions come from the prefix
// tree without caching (counted in `pktsCacheFull`); an unlisted address is then decided afresh
// every time, and in allow-list mode counts as absent from the allow list each time. Such addresses
// are not in the exporters list.
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <cstring>
#include <deque>
#include <map>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "emu/core/counters.h"
#include "emu/log/logger.h"
#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/prefix_tree.h"
#include "emu/util/ip_address.h"

namespace vexa {

// The plugin-wide coarse clock: whole seconds since the Unix epoch, stored once a second by the
// control-plane thread; 0 before its first store. Thread-safe (relaxed loads and stores).
inline std::atomic<int64_t> currentUnixTime{0};

// The time text of every statistic: local time, "2024-05-02 09:30:00 +0000 UTC" (date, 24-hour
// time, zone offset, zone abbreviation; no fractional seconds). Thread-safe.
std::string UnixTimeText(int64_t unixSeconds);

// UnixTimeText for many records in a row: most of them were seen in the same few seconds, so the
// last texts are kept and reused. One thread.
class UnixTimeTexts {
 public:
  const std::string& Text(int64_t unixSeconds);

 private:
  static constexpr size_t kSlots = 8;
  std::array<int64_t, kSlots> secs_{};
  std::array<std::string, kSlots> texts_;
  std::array<bool, kSlots> used_{};
};

// The kind of traffic an address is shown with. Other values are accepted and record no type.
using TrafficType = int;
inline constexpr TrafficType TrafficTypeUdp = 1;
inline constexpr TrafficType TrafficTypeHttp = 2;

// Largest number of addresses the decision cache and an exporters list hold.
inline constexpr size_t kMaxCachedAddrs = 1'000'000;

// Main loop only. Which kinds of traffic an address was seen with; flags are never cleared.
struct RecordsTypeInfo {
  bool Udp = false;
  bool Http = false;

  void Set(TrafficType t) {
    if (t == TrafficTypeUdp) Udp = true;
    if (t == TrafficTypeHttp) Http = true;
  }
  template <class V>
  void JsonFields(V& v) {
    v("udp", Udp);
    v("http", Http);
  }
  bool operator==(const RecordsTypeInfo&) const = default;
};

// Main loop only (`LastReceivedUnixTime` is atomic). The decision record behind one list entry, or
// behind one address that matched no entry.
struct ClientFilterInfo {
  bool IsWhiteList = false;
  bool IsBlackList = false;
  std::string Name;
  std::string Tenant;
  std::string OpaqueInfoStr;  // the entry's "exporter_info", compact JSON; may be empty
  std::atomic<int64_t> LastReceivedUnixTime{0};
  RecordsTypeInfo recordsType;
};

// Main loop only. What the caller attached to a cached address (the UDP path: the exporter's
// receiver), with the generation it was attached under so that the caller can tell a stale one.
// The filter never looks at it; it goes with the filter's cache when the filter is replaced.
struct CachedRoute {
  void* target = nullptr;
  uint64_t gen = 0;
};

// What a decision returns. The texts are views into the filter (or its scratch space): they stay
// valid until the next decision or filter replacement; copy them to keep them.
struct FilterDecision {
  bool allowed = false;
  std::string_view name;
  std::string_view tenant;
  std::string_view opaqueInfo;
  bool blockedByRecord = false;  // blocked through a blocking record (not as absent from the list)
  // The cached address's attachment, valid as long as the pointer to the texts; null when the
  // decision was made without the cache.
  CachedRoute* route = nullptr;
};

// One seen address of the exporters list.
struct ExporterInfo {
  std::string LastReceived;
  RecordsTypeInfo RecordsType;
  bool IsBlocked = false;

  template <class V>
  void JsonFields(V& v) {
    v("last_received", LastReceived);
    v("records_type", RecordsType);
    v("blocked", IsBlocked);
  }
  bool operator==(const ExporterInfo&) const = default;
};

// Main loop only. Address text -> ExporterInfo; JSON {"exporters": {...}}. Holds at most
// `MaxEntries` addresses: a new address beyond that is refused and counted in `Refused` (not part
// of the JSON).
struct ExportersList {
  std::map<std::string, ExporterInfo> Exporters;
  size_t MaxEntries = kMaxCachedAddrs;
  uint64_t Refused = 0;

  // Sets the entry of `addr`, replacing an existing one; false (and counted) when the list is full.
  bool Put(const std::string& addr, ExporterInfo info);

  template <class V>
  void JsonFields(V& v) {
    v("exporters", Exporters);
  }
};

// The content fingerprint of a list: MD5 of its compact JSON as 32 lower-case hex digits; empty
// when it cannot be computed.
std::string CalcualteMD5(const IpsFilterList& list);

class TrafficFilter;
// Builds a filter from the list (no cache entries yet). Entries whose "ip" is not a CIDR prefix
// are logged ("Error parsing ip in allow list, err: %s") and skipped. `log` null: the "Proxy"
// logger. Any thread (the result is handed to the main loop afterwards).
std::unique_ptr<TrafficFilter> ToTrafficFilter(const IpsFilterList& list,
                                               emu::Logger* log = nullptr,
                                               size_t maxCachedAddrs = kMaxCachedAddrs);

// Main loop only once handed over. One built filter.
class TrafficFilter {
 public:
  TrafficFilter(const TrafficFilter&) = delete;
  TrafficFilter& operator=(const TrafficFilter&) = delete;

  // Decides for an address of 4 or 16 bytes. `uncached` is set when the cache was full and the
  // address not in it. An address of another length is blocked (as absent from the list).
  FilterDecision ProcessIp(std::span<const uint8_t> addr, TrafficType type,
                           bool* uncached = nullptr);

  // Adds the cached addresses (all, or only those with a blocking record) to `out`; returns the
  // number that `out` refused.
  uint64_t FillExportersList(ExportersList& out, bool blockedOnly) const;

  const std::string& MD5Hash() const { return md5Hash_; }
  bool EnableWhitelist() const { return enableWhitelist_; }
  size_t CachedAddrs() const { return cache_.size(); }
  size_t Entries() const { return records_.size(); }

 private:
  friend std::unique_ptr<TrafficFilter> ToTrafficFilter(const IpsFilterList&, emu::Logger*, size_t);
  TrafficFilter() = default;

  using Key = emu::IpAddress;  // a plain 16-byte value
  struct KeyHash {
    size_t operator()(const Key& k) const noexcept;
  };
  // The 16 bytes compared as two 64-bit words, inline: the cache compares a key per datagram.
  struct KeyEq {
    bool operator()(const Key& x, const Key& y) const noexcept {
      uint64_t a[2], b[2];
      std::memcpy(a, x.Bytes().data(), 16);
      std::memcpy(b, y.Bytes().data(), 16);
      return ((a[0] ^ b[0]) | (a[1] ^ b[1])) == 0;
    }
  };
  struct CacheEntry {
    ClientFilterInfo* rec = nullptr;
    CachedRoute route;
    uint8_t textLen = 0;
    char text[emu::IpAddress::kMaxTextLen + 1] = {};  // the address text
  };

  std::string md5Hash_;
  bool enableWhitelist_ = true;
  size_t maxCached_ = kMaxCachedAddrs;
  PrefixTree tree_;
  std::vector<std::unique_ptr<ClientFilterInfo>> records_;  // one per inserted list entry
  std::deque<ClientFilterInfo> ownRecords_;                 // one per cached unlisted address
  std::unordered_map<Key, CacheEntry, KeyHash, KeyEq> cache_;
  char scratch_[emu::IpAddress::kMaxTextLen + 1] = {};  // the address text of an uncached decision
  ClientFilterInfo scratchRec_;
};

// The filter as the UDP path sees it.
class UdpProxyTrafficFilter {
 public:
  virtual ~UdpProxyTrafficFilter() = default;
  virtual FilterDecision ProcessIp(std::span<const uint8_t> addr, TrafficType type) = 0;
};

// The filter as the HTTP reverse proxy sees it. A device's first request is decided on the main
// loop; while the filter stays the same, the proxy repeats an allowed decision for a cached
// address on its own thread and has it counted through CountRepeatedAllowed.
class HttpProxyTrafficFilter {
 public:
  virtual ~HttpProxyTrafficFilter() = default;
  // Main loop only. ProcessIp; `repeatable` is set when the same address gets the same decision
  // for as long as Generation() stays as it is (the address is held in the filter's cache).
  virtual FilterDecision ProcessIpRepeatable(std::span<const uint8_t> addr, TrafficType type,
                                             bool* repeatable) = 0;
  // Thread-safe. Changes each time the filter is replaced.
  virtual uint64_t Generation() const = 0;
  // Thread-safe. Counts an allowed decision repeated off the main loop, as ProcessIp would have
  // counted it.
  virtual void CountRepeatedAllowed() = 0;
};

// The counters of the manager, written by the main loop only, except `pktsAllowed`, which the
// device proxy's threads count too (CountRepeatedAllowed).
struct TrafficFilterManagerCounters {
  uint64_t filterUpdates = 0;
  std::atomic<uint64_t> pktsAllowed{0};
  uint64_t pktsBlocked = 0;
  uint64_t pktsAllowlistBlock = 0;
  uint64_t pktsBlocklistBlock = 0;
  uint64_t pktsCacheFull = 0;         // decisions made without the cache because it was full
  uint64_t exportersListRefused = 0;  // addresses an exporters list refused because it was full
};

// Main loop only, except the members that say otherwise. Owns the current filter, counts decisions
// and replaces the filter by content.
class TrafficFilterManagerS : public UdpProxyTrafficFilter, public HttpProxyTrafficFilter {
 public:
  TrafficFilterManagerS() = default;
  TrafficFilterManagerS(const TrafficFilterManagerS&) = delete;
  TrafficFilterManagerS& operator=(const TrafficFilterManagerS&) = delete;

  // Builds the counter group, then the filter of `list`.
  void Init(const IpsFilterList& list, emu::Logger* log = nullptr,
            size_t maxCachedAddrs = kMaxCachedAddrs);
  void InitCountersDb();
  emu::CCounterDb* GetCountersDb() { return cdb_.get(); }

  FilterDecision ProcessIp(std::span<const uint8_t> addr, TrafficType type) override;
  FilterDecision ProcessIpRepeatable(std::span<const uint8_t> addr, TrafficType type,
                                     bool* repeatable) override;
  uint64_t Generation() const override { return generation_.load(std::memory_order_acquire); }
  void CountRepeatedAllowed() override {
    counters_.pktsAllowed.fetch_add(1, std::memory_order_relaxed);
  }
  // Makes `f` current when its fingerprint differs from the current one's (counted in
  // filterUpdates); otherwise drops it and keeps the current filter with its cache.
  void SetTrafficFilter(std::unique_ptr<TrafficFilter> f);

  void GetExportersList(ExportersList& out, bool blockedOnly);
  void GetBlockedExportersList(ExportersList& out) { GetExportersList(out, true); }

  TrafficFilter& Filter() { return *filter_; }
  const TrafficFilterManagerCounters& Counters() const { return counters_; }

 private:
  FilterDecision Decide(std::span<const uint8_t> addr, TrafficType type, bool* uncached);

  std::unique_ptr<TrafficFilter> filter_;
  std::atomic<uint64_t> generation_{0};  // stored after each replacement of filter_
  TrafficFilterManagerCounters counters_;
  std::unique_ptr<emu::CCounterDb> cdb_;
};

}  // namespace vexa
