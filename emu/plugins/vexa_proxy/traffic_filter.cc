/*
 * Turns a filter list into a lookup structure and answers, for each sender address, whether its
 * traffic passes. ToTrafficFilter fills the prefix tree with indexes into records_; ProcessIp
 * tries the address cache first, then the tree, and caches the outcome while there is room. The
 * manager wraps each decision in counting and raises its generation after installing a filter. A
 * filter must be installed before the first decision or exporters list, because both go straight
 * through filter_.
 */
#include "emu/plugins/vexa_proxy/traffic_filter.h"

#include <openssl/evp.h>

#include <cstring>
#include <ctime>

#include "emu/util/json_text.h"

namespace vexa {

std::string UnixTimeText(int64_t unixSeconds) {
  const auto t = static_cast<time_t>(unixSeconds);
  struct tm tm {};
  // A time whose year does not fit struct tm makes localtime_r fail, and the text is then empty.
  if (!localtime_r(&t, &tm)) return {};
  char buf[96];
  const size_t n = std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M:%S %z %Z", &tm);
  return std::string(buf, n);
}

const std::string& UnixTimeTexts::Text(int64_t unixSeconds) {
  // Taken as unsigned, the index stays within 0..7 for times before the epoch too. Seconds 8 apart
  // share a slot and push each other out.
  const size_t i = static_cast<uint64_t>(unixSeconds) % kSlots;
  // secs_ starts as zeros, so without used_ second 0 would match an unfilled slot and return its
  // empty text.
  if (!used_[i] || secs_[i] != unixSeconds) {
    texts_[i] = UnixTimeText(unixSeconds);
    secs_[i] = unixSeconds;
    used_[i] = true;
  }
  return texts_[i];
}

bool ExportersList::Put(const std::string& addr, ExporterInfo info) {
  // At the limit an address already in the list can still be updated; only a new one is refused.
  if (Exporters.size() >= MaxEntries) {
    auto it = Exporters.find(addr);
    if (it == Exporters.end()) {
      ++Refused;
      return false;
    }
    it->second = std::move(info);
    return true;
  }
  auto [it, added] =
      Exporters.try_emplace(addr, std::move(info));  // `info` is left alone if not added
  if (!added) it->second = std::move(info);
  return true;
}

std::string CalcualteMD5(const IpsFilterList& list) {
  std::string text;
  try {
    text = emu::JsonMarshal(emu::ToJson(list));
  } catch (...) {
    return {};
  }
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  if (EVP_Digest(text.data(), text.size(), md, &len, EVP_md5(), nullptr) != 1) return {};
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(len * 2);
  for (unsigned int i = 0; i < len; ++i) {
    out.push_back(kHex[md[i] >> 4]);
    out.push_back(kHex[md[i] & 0xF]);
  }
  return out;
}

std::unique_ptr<TrafficFilter> ToTrafficFilter(const IpsFilterList& list, emu::Logger* log,
                                               size_t maxCachedAddrs) {
  std::unique_ptr<TrafficFilter> f(new TrafficFilter());
  // The fingerprint covers the whole list, including entries skipped below, so a change in an
  // unparsable entry still makes a different filter.
  f->md5Hash_ = CalcualteMD5(list);
  f->enableWhitelist_ = list.EnableWhiteList;
  f->maxCached_ = maxCachedAddrs;
  for (const IpsFilterData& e : list.IpConfigList) {
    auto p = ParseCidr(e.Ip);
    if (!p.ok()) {
      emu::Logger& l = log ? *log : emu::GetOrCreateLogger("Proxy", emu::Level::Warn);
      l.Warn("Error parsing ip in allow list, err: " + p.error().What());
      continue;
    }
    auto rec = std::make_unique<ClientFilterInfo>();
    rec->IsWhiteList = e.IsWhiteList;
    rec->IsBlackList = e.IsBlackList;
    rec->Name = e.Name;
    rec->Tenant = e.Tenant;
    if (e.ExporterInfo) {
      try {
        // Serialized once here, so that a decision only hands out a view of the text. An entry
        // whose description cannot be serialized stays in the filter with an empty one.
        rec->OpaqueInfoStr = emu::JsonMarshal(*e.ExporterInfo);
      } catch (...) {
        rec->OpaqueInfoStr.clear();
      }
    }
    // The tree stores the index that the next push_back fills, so the insert comes first. Skipped
    // entries never get here and use up no index.
    f->tree_.Insert(*p, static_cast<uint32_t>(f->records_.size()));
    f->records_.push_back(std::move(rec));
  }
  return f;
}

// Mixes the two 8-byte halves of the key. An IPv4 address has an all-zero first half and differs
// only in the second; on a little-endian machine its four bytes sit in the top of b, and additions
// and multiplications carry only upwards. The final shift by 32 brings that variation down to the
// low bits.
size_t TrafficFilter::KeyHash::operator()(const Key& k) const noexcept {
  uint64_t a, b;
  std::memcpy(&a, k.Bytes().data(), 8);
  std::memcpy(&b, k.Bytes().data() + 8, 8);
  uint64_t h = (a ^ 0x9E3779B97F4A7C15ull) * 0xBF58476D1CE4E5B9ull;
  h ^= b + 0x94D049BB133111EBull + (h << 6) + (h >> 2);
  h *= 0xD6E8FEB86659FD93ull;
  return static_cast<size_t>(h ^ (h >> 32));
}

FilterDecision TrafficFilter::ProcessIp(std::span<const uint8_t> addr, TrafficType type,
                                        bool* uncached) {
  if (uncached) *uncached = false;
  FilterDecision d;
  const std::optional<Key> ip = Key::FromBytes(addr);
  // A wrong length leaves the default decision, which is blocked, and touches neither the cache
  // nor a record.
  if (!ip) return d;
  const Key& key = *ip;
  const int64_t now = currentUnixTime.load(std::memory_order_relaxed);

  ClientFilterInfo* rec = nullptr;
  std::string_view text;
  CachedRoute* route = nullptr;
  bool fresh = false;  // a record just made for an unlisted address
  auto it = cache_.find(key);
  if (it != cache_.end()) {
    rec = it->second.rec;
    text = std::string_view(it->second.text, it->second.textLen);
    route = &it->second.route;
  } else {
    // IPv4 (4-byte or mapped) against the IPv4 set, anything else against the IPv6 set.
    const auto hit = tree_.Lookup(key.FamilyBytes());
    // Checked only after a cache miss, so addresses already held are served normally when the
    // cache is full. With a bound of 2, the third distinct address finds size 2 and is not stored.
    const bool cacheFull = cache_.size() >= maxCached_;
    if (uncached) *uncached = cacheFull;
    if (hit) {
      rec = records_[*hit].get();
    } else {
      fresh = true;
      if (cacheFull) {
        // One record serves all uncached unlisted addresses, so the fields a decision reads are
        // reset below. Its time and traffic kinds carry over between addresses, but no cache entry
        // points to it, so the exporters list never shows them.
        rec = &scratchRec_;
      } else {
        // A deque does not move its elements when it grows at the end, so the pointers held in
        // cache entries stay valid.
        rec = &ownRecords_.emplace_back();
      }
      rec->IsWhiteList = false;
      rec->IsBlackList = enableWhitelist_;
      rec->Name.clear();
      rec->OpaqueInfoStr.clear();
      rec->Tenant = enableWhitelist_ ? "" : "None";
    }
    if (cacheFull) {
      const size_t n = key.TextTo(scratch_);
      text = std::string_view(scratch_, n);
    } else {
      CacheEntry e;
      e.rec = rec;
      e.textLen = static_cast<uint8_t>(key.TextTo(e.text));
      auto ins = cache_.emplace(key, e).first;
      // The view and the route must point into the stored entry, as `e` ends with this block.
      // Rehashing does not move map nodes, so both outlive later insertions.
      text = std::string_view(ins->second.text, ins->second.textLen);
      route = &ins->second.route;
    }
  }

  // For a listed address this is the entry's record, so the time and traffic kinds are shared by
  // all addresses under that entry.
  rec->LastReceivedUnixTime.store(now, std::memory_order_relaxed);
  rec->recordsType.Set(type);

  // This test must come before the IsBlackList one: in allow-list mode a fresh record is already
  // marked as blocking, and would otherwise be reported as blocked by a record on first sight.
  if (fresh) {
    if (enableWhitelist_) return d;  // absent from the allow list
    d.allowed = true;
    d.name = text;
    d.tenant = rec->Tenant;
    d.route = route;
    return d;
  }
  if (rec->IsBlackList) {
    d.blockedByRecord = true;
    return d;
  }
  d.allowed = true;
  d.name = rec->Name.empty() ? text : std::string_view(rec->Name);
  d.tenant = rec->Tenant;
  d.opaqueInfo = rec->OpaqueInfoStr;
  d.route = route;
  return d;
}

uint64_t TrafficFilter::FillExportersList(ExportersList& out, bool blockedOnly) const {
  // `out` may already hold refusals from an earlier fill, so only the difference is returned.
  const uint64_t before = out.Refused;
  UnixTimeTexts times;
  for (const auto& [key, e] : cache_) {
    const ClientFilterInfo& r = *e.rec;
    if (blockedOnly && !r.IsBlackList) continue;
    ExporterInfo info;
    info.LastReceived = times.Text(r.LastReceivedUnixTime.load(std::memory_order_relaxed));
    info.RecordsType = r.recordsType;
    info.IsBlocked = r.IsBlackList;
    out.Put(std::string(e.text, e.textLen), std::move(info));
  }
  return out.Refused - before;
}

void TrafficFilterManagerS::Init(const IpsFilterList& list, emu::Logger* log,
                                 size_t maxCachedAddrs) {
  InitCountersDb();
  filter_ = ToTrafficFilter(list, log, maxCachedAddrs);
  generation_.fetch_add(1, std::memory_order_release);
}

// Hands the group the addresses of the members of counters_, so it reads live values and the
// manager has to stay in place. The order of the calls is the order of the group's entries.
void TrafficFilterManagerS::InitCountersDb() {
  cdb_ = std::make_unique<emu::CCounterDb>("Proxy");
  auto add = [&](emu::CounterRef c, const char* name, const char* help) {
    cdb_->Add({.Counter = c,
               .Name = name,
               .Help = help,
               .Unit = "num",
               .DumpZero = false,
               .Info = emu::kCounterInfo});
  };
  add(&counters_.filterUpdates, "filterUpdates", "Number of time the filter was updated");
  add(&counters_.pktsAllowed, "pktsAllowed", "Number packet allowd through the filter");
  add(&counters_.pktsBlocked, "pktsBlocked", "Number packet blocked by the filter");
  add(&counters_.pktsAllowlistBlock, "pktsAllowlistBlock",
      "Number packet blocked due to not being in the allow list");
  add(&counters_.pktsBlocklistBlock, "pktsBlocklistBlock",
      "Number packet blocked due to block list");
  add(&counters_.pktsCacheFull, "pktsCacheFull",
      "Number packet decided without caching because the address cache is full");
  add(&counters_.exportersListRefused, "exportersListRefused",
      "Number of addresses left out of the exporters list because it is full");
}

FilterDecision TrafficFilterManagerS::ProcessIp(std::span<const uint8_t> addr, TrafficType type) {
  bool uncached = false;
  return Decide(addr, type, &uncached);
}

FilterDecision TrafficFilterManagerS::ProcessIpRepeatable(std::span<const uint8_t> addr,
                                                          TrafficType type, bool* repeatable) {
  bool uncached = false;
  FilterDecision d = Decide(addr, type, &uncached);
  // A decision made without the cache is made afresh each time (and counted as such).
  *repeatable = !uncached;
  return d;
}

// Counts each decision once as allowed or blocked, and each blocked one once more by reason, so
// pktsBlocked equals the two block reasons together. pktsCacheFull is counted on top of that.
// `uncached` must not be null.
FilterDecision TrafficFilterManagerS::Decide(std::span<const uint8_t> addr, TrafficType type,
                                             bool* uncached) {
  FilterDecision d = filter_->ProcessIp(addr, type, uncached);
  if (*uncached) ++counters_.pktsCacheFull;
  if (d.allowed) {
    counters_.pktsAllowed.fetch_add(1, std::memory_order_relaxed);
  } else {
    ++counters_.pktsBlocked;
    if (d.blockedByRecord) {
      ++counters_.pktsBlocklistBlock;
    } else {
      ++counters_.pktsAllowlistBlock;
    }
  }
  return d;
}

void TrafficFilterManagerS::SetTrafficFilter(std::unique_ptr<TrafficFilter> f) {
  if (!f) return;
  // An equal fingerprint keeps the current filter, so its cached addresses, last-seen times and
  // attached routes survive a repeated update.
  if (filter_ && f->MD5Hash() == filter_->MD5Hash()) return;
  // The old filter goes here with its cache, which ends every view and CachedRoute pointer taken
  // from it. The generation is raised afterwards, with release order to match the acquire load in
  // Generation().
  filter_ = std::move(f);
  generation_.fetch_add(1, std::memory_order_release);
  ++counters_.filterUpdates;
}

void TrafficFilterManagerS::GetExportersList(ExportersList& out, bool blockedOnly) {
  counters_.exportersListRefused += filter_->FillExportersList(out, blockedOnly);
}

}  // namespace vexa
