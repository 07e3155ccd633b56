/*
 * Reads, formats and clears component variables through untyped pointers, with the counter's kind
 * selecting the cast in each switch. A group refreshes its derived counters through PreUpdate
 * before it reports, clears or prints values, then collects them in a sorted map and copies that
 * into an ordered JSON object. A tree does the same with its groups and descends into sub-trees
 * for values and walks, but not for metadata, clearing or printing. Each tree keeps a name set,
 * the lists and the ownership maps, which adding and removing must update together.
 */
#include "emu/core/counters.h"

#include <fmt/core.h>

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <map>

#include "emu/util/fatal.h"

namespace emu {

using ojson = nlohmann::ordered_json;

// ---- AtomicText ----

void AtomicText::Store(std::string v) {
  MutexLock lk(mu_);
  v_ = std::move(v);
}

// Returns a copy made under the lock, so the caller's text is unaffected by a later Store.
std::optional<std::string> AtomicText::Load() const {
  MutexLock lk(mu_);
  return v_;
}

void AtomicText::ClearIfSet() {
  MutexLock lk(mu_);
  if (v_) v_->clear();
}

// ---- number forms ----

namespace {

// Shortest round-trip text of a float or double in the given format.
template <class F>
std::string ToChars(F v, std::chars_format f) {
  // The longest text a double needs here, a tiny value in fixed notation, stays under 330
  // characters, so the conversion fits and its error code is not tested.
  char buf[400];
  auto r = std::to_chars(buf, buf + sizeof(buf), v, f);
  return std::string(buf, r.ptr);
}

// The natural text form of a floating-point number: shortest digits, in exponent form when the
// decimal exponent is below -4 or at least 6 ("1e+06", "1.5e-05", "123.25").
template <class F>
std::string FloatText(F v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  std::string sci = ToChars(v, std::chars_format::scientific);
  auto e = sci.find('e');
  // The scientific form is made first just to learn the exponent: 123456 gives "1.23456e+05", so
  // 5, and is rewritten as "123456"; 1234567 gives 6 and stays "1.234567e+06".
  int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;
  return ToChars(v, std::chars_format::fixed);
}

// A floating-point number as a JSON value: integral values as integers ("3", not "3.0"); others
// with the shortest digits of their own precision (a float 0.1 is written 0.1, not
// 0.10000000149011612). Not-a-number and infinities, which JSON cannot carry, become null.
template <class F>
ojson FloatJson(F v) {
  if (!std::isfinite(v)) return nullptr;
  double d = static_cast<double>(v);
  // The bound keeps the casts below within the range of int64_t, whose limit is about 9.22e18;
  // larger values stay floating-point. Negative zero passes `d >= 0` and becomes plain 0.
  if (d == std::trunc(d) && std::fabs(d) < 9e18) {
    if (d >= 0) return static_cast<uint64_t>(d);
    return static_cast<int64_t>(d);
  }
  if constexpr (std::is_same_v<F, float>) {
    // Widening a float directly would expose its binary error, so its shortest text is parsed
    // again as a double.
    d = std::strtod(ToChars(v, std::chars_format::general).c_str(), nullptr);
  }
  return d;
}

// Reads an ordinary variable with one atomic load. `p` must point to a live T with the alignment
// std::atomic_ref<T> requires.
template <class T>
T LoadRelaxed(void* p) {
  return std::atomic_ref<T>(*static_cast<T*>(p)).load(std::memory_order_relaxed);
}

}  // namespace

// ---- CCounterRec ----

bool CCounterRec::IsZero() const {
  void* p = Counter.Ptr();
  switch (Kind()) {
    case CounterKind::kU64:
      return *static_cast<uint64_t*>(p) == 0;
    case CounterKind::kU32:
      return *static_cast<uint32_t*>(p) == 0;
    case CounterKind::kF32:
      return *static_cast<float*>(p) == 0;
    case CounterKind::kF64:
      return *static_cast<double*>(p) == 0;
    case CounterKind::kAtomicU64:
      return static_cast<std::atomic<uint64_t>*>(p)->load(std::memory_order_relaxed) == 0;
    case CounterKind::kText:
      return static_cast<std::string*>(p)->empty();
    case CounterKind::kAtomicText: {
      auto v = static_cast<AtomicText*>(p)->Load();
      // A holder that never stored a text is not zero, so it is still reported, as null.
      return v && v->empty();
    }
    case CounterKind::kNone:
    case CounterKind::kOther:
      // False makes a counter without a variable show up in the values too, as null.
      return false;
  }
  return false;
}

bool CCounterRec::IsNumeric() const {
  switch (Kind()) {
    case CounterKind::kU64:
    case CounterKind::kU32:
    case CounterKind::kF32:
    case CounterKind::kF64:
    case CounterKind::kAtomicU64:
      return true;
    default:
      return false;
  }
}

std::string CCounterRec::GetValAsString() const {
  void* p = Counter.Ptr();
  switch (Kind()) {
    case CounterKind::kU64:
      return std::to_string(*static_cast<uint64_t*>(p));
    case CounterKind::kU32:
      return std::to_string(*static_cast<uint32_t*>(p));
    case CounterKind::kF32:
      return FloatText(*static_cast<float*>(p));
    case CounterKind::kF64:
      return FloatText(*static_cast<double*>(p));
    case CounterKind::kAtomicU64:
      return std::to_string(
          static_cast<std::atomic<uint64_t>*>(p)->load(std::memory_order_relaxed));
    case CounterKind::kText:
      return *static_cast<std::string*>(p);
    case CounterKind::kAtomicText: {
      auto v = static_cast<AtomicText*>(p)->Load();
      // "<nil>" sets a text that was never stored apart from an empty one.
      return v ? *v : "<nil>";
    }
    case CounterKind::kNone:
    case CounterKind::kOther:
      return "N/A";
  }
  return "N/A";
}

void CCounterRec::ClearValue() {
  // This is the one place that honours NoClear, so group and tree clearing can call it for every
  // counter.
  if (NoClear) return;
  void* p = Counter.Ptr();
  switch (Kind()) {
    case CounterKind::kU64:
      *static_cast<uint64_t*>(p) = 0;
      break;
    case CounterKind::kU32:
      *static_cast<uint32_t*>(p) = 0;
      break;
    case CounterKind::kF32:
      *static_cast<float*>(p) = 0;
      break;
    case CounterKind::kF64:
      *static_cast<double*>(p) = 0;
      break;
    case CounterKind::kAtomicU64:
      static_cast<std::atomic<uint64_t>*>(p)->store(0, std::memory_order_relaxed);
      break;
    case CounterKind::kText:
      static_cast<std::string*>(p)->clear();
      break;
    case CounterKind::kAtomicText:
      static_cast<AtomicText*>(p)->ClearIfSet();
      break;
    case CounterKind::kNone:
    case CounterKind::kOther:
      break;
  }
}

// The result must agree with IsZero: whatever that calls non-zero is put into the answers even
// when zeros are left out. A NaN, for example, compares unequal to 0 and is therefore reported, as
// null.
ojson CCounterRec::Value() const {
  void* p = Counter.Ptr();
  switch (Kind()) {
    case CounterKind::kU64:
      return *static_cast<uint64_t*>(p);
    case CounterKind::kU32:
      return *static_cast<uint32_t*>(p);
    case CounterKind::kF32:
      return FloatJson(*static_cast<float*>(p));
    case CounterKind::kF64:
      return FloatJson(*static_cast<double*>(p));
    case CounterKind::kAtomicU64:
      return static_cast<std::atomic<uint64_t>*>(p)->load(std::memory_order_relaxed);
    case CounterKind::kText:
      return *static_cast<std::string*>(p);
    case CounterKind::kAtomicText: {
      auto v = static_cast<AtomicText*>(p)->Load();
      if (!v) return nullptr;
      return *v;
    }
    case CounterKind::kNone:
      return nullptr;
    case CounterKind::kOther:
      return "N/A";
  }
  return nullptr;
}

ojson CCounterRec::MarshalValue() const {
  ojson o = ojson::object();
  o["cnt"] = Value();
  return o;
}

ojson CCounterRec::MarshalMetaAndVal() const {
  // ordered_json writes keys in the order they are first assigned, so reordering these lines
  // changes the answer.
  ojson o = ojson::object();
  o["name"] = Name;
  o["help"] = Help;
  o["unit"] = Unit;
  o["no_clear"] = NoClear;
  o["zero"] = DumpZero;
  o["info"] = Info;
  return o;
}

void CCounterRec::Dump() const {
  if (!IsValid()) return;
  fmt::print("{:<30} : {:>10} \n", Name, GetValAsString());
}

// Doubles hold integers exactly only up to 2^53, so larger 64-bit counts are rounded:
// 9007199254740993 reads as 9007199254740992.
std::optional<double> CCounterRec::ReadNumber() const {
  void* p = Counter.Ptr();
  switch (Kind()) {
    case CounterKind::kU64:
      return static_cast<double>(LoadRelaxed<uint64_t>(p));
    case CounterKind::kU32:
      return static_cast<double>(LoadRelaxed<uint32_t>(p));
    case CounterKind::kF32:
      return static_cast<double>(LoadRelaxed<float>(p));
    case CounterKind::kF64:
      return LoadRelaxed<double>(p);
    case CounterKind::kAtomicU64:
      return static_cast<double>(
          static_cast<std::atomic<uint64_t>*>(p)->load(std::memory_order_relaxed));
    default:
      return std::nullopt;
  }
}

// ---- CCounterDb ----

CCounterDb& CCounterDb::Add(CCounterRec rec) {
  Vec.push_back(std::make_unique<CCounterRec>(std::move(rec)));
  return *this;
}

CCounterDb& CCounterDb::Add(std::initializer_list<CCounterRec> recs) {
  for (const auto& r : recs) Add(r);
  return *this;
}

CCounterDb& CCounterDb::Add(std::vector<CCounterRec> recs) {
  for (auto& r : recs) Add(std::move(r));
  return *this;
}

// MarshalMeta and CCounterDbVec::Walk do not call this, so numbers read during a walk are as the
// last update left them.
void CCounterDb::PreUpdate() {
  if (IOpt) IOpt->PreUpdate();
}

ojson CCounterDb::MarshalMeta() const {
  ojson meta = nullptr;  // a group without counters has no list: null
  // push_back turns the null into an array on the first counter.
  for (const auto& r : Vec) meta.push_back(r->MarshalMetaAndVal());
  ojson o = ojson::object();
  o["name"] = Name;
  o["meta"] = std::move(meta);
  return o;
}

ojson CCounterDb::MarshalValues(bool zero) {
  PreUpdate();
  std::map<std::string, ojson> m;  // sorted keys; a repeated name keeps the last counter
  for (const auto& r : Vec) {
    // With `zero` false and counters a = 0, b = 5 and c = 0 with DumpZero, the answer is
    // {"b":5,"c":0}. A zero that is skipped here does not replace an earlier counter of the same
    // name.
    if (zero || r->DumpZero || !r->IsZero()) m.insert_or_assign(r->Name, r->Value());
  }
  ojson o = ojson::object();
  for (auto& [k, v] : m) o[k] = std::move(v);
  return o;
}

void CCounterDb::ClearValues() {
  // The op runs while the old values still stand; the derived counters it sets are then zeroed
  // with the rest.
  PreUpdate();
  for (auto& r : Vec) r->ClearValue();
}

void CCounterDb::Dump() {
  fmt::print(" counters db: {}\n", Name);
  PreUpdate();
  for (const auto& r : Vec) r->Dump();
  fmt::print(" ===\n");
}

// Scans in order of addition, so for a repeated name the first counter is returned, whereas
// MarshalValues keeps the last one reported.
const CCounterRec* CCounterDb::Find(std::string_view name) const {
  for (const auto& r : Vec)
    if (r->Name == name) return r.get();
  return nullptr;
}

// ---- CCounterDbVec ----

bool CCounterDbVec::HasName(const std::string& name) const {
  return validator_.count(name) != 0;
}

// Runs before the list is changed, so a duplicate name is fatal before it can be linked.
void CCounterDbVec::AddName(const std::string& name) {
  if (!validator_.insert(name).second) Fatal(" same key is added twice " + name);
}

CCounterDbVec& CCounterDbVec::Add(CCounterDb* db) {
  AddName(db->Name);
  Vec.PushBack(db);
  return *this;
}

CCounterDbVec& CCounterDbVec::Add(std::unique_ptr<CCounterDb> db) {
  // The plain pointer is taken before the move and becomes the map key, through which Remove later
  // finds and destroys an owned group.
  CCounterDb* p = db.get();
  Add(p);
  ownedDbs_.emplace(p, std::move(db));
  return *this;
}

CCounterDbVec& CCounterDbVec::AddVec(CCounterDbVec* vec) {
  AddName(vec->Name);
  DbVVec.PushBack(vec);
  return *this;
}

CCounterDbVec& CCounterDbVec::AddVec(std::unique_ptr<CCounterDbVec> vec) {
  CCounterDbVec* p = vec.get();
  AddVec(p);
  ownedVecs_.emplace(p, std::move(vec));
  return *this;
}

void CCounterDbVec::Remove(const std::string& name) {
  if (validator_.erase(name) == 0) return;
  // Erasing from the ownership map destroys an owned group; a caller's group is merely unlinked.
  // It comes last because `name` may refer to that group's own Name.
  if (CCounterDb* p = Vec.RemoveFirst(name)) ownedDbs_.erase(p);
}

void CCounterDbVec::RemoveVec(const std::string& name) {
  if (validator_.erase(name) == 0) return;
  if (CCounterDbVec* p = DbVVec.RemoveFirst(name)) ownedVecs_.erase(p);
}

ojson CCounterDbVec::MarshalMeta() const {
  std::map<std::string, ojson> m;
  for (const auto* db : Vec) m.insert_or_assign(db->Name, db->MarshalMeta());
  ojson o = ojson::object();
  for (auto& [k, v] : m) o[k] = std::move(v);
  return o;
}

namespace {

// Builds the values of one tree level and recurses into its sub-trees with the same filter; null
// `names` selects every group. With the mask ["a"], a tree holding groups a and b and a sub-tree s
// with its own a gives {"a":{...},"s":{"a":{...}}}, provided both have something to report. Naming
// s itself in the mask selects nothing.
ojson ValuesOf(CCounterDbVec& t, bool zero, const std::vector<std::string>* names) {
  std::map<std::string, ojson> m;
  for (auto* db : t.Vec) {
    // Skipped before MarshalValues, so the PreUpdate of a masked-out group does not run.
    if (names && std::find(names->begin(), names->end(), db->Name) == names->end()) continue;
    ojson v = db->MarshalValues(zero);
    if (!v.empty()) m.insert_or_assign(db->Name, std::move(v));
  }
  for (auto* sub : t.DbVVec) {
    ojson v = ValuesOf(*sub, zero, names);
    if (!v.empty()) m.insert_or_assign(sub->Name, std::move(v));
  }
  // Groups and sub-trees share the map, so their keys interleave in sorted order: sub-tree "a"
  // comes before group "b".
  ojson o = ojson::object();
  for (auto& [k, v] : m) o[k] = std::move(v);
  return o;
}

}  // namespace

ojson CCounterDbVec::MarshalValues(bool zero) {
  return ValuesOf(*this, zero, nullptr);
}

ojson CCounterDbVec::MarshalValuesMask(bool zero, const std::vector<std::string>& names) {
  return ValuesOf(*this, zero, &names);
}

void CCounterDbVec::ClearValues() {
  for (auto* db : Vec) db->ClearValues();
}

void CCounterDbVec::Dump() {
  fmt::print(" counters {} dbvec\n", Name);
  for (auto* db : Vec) db->Dump();
  fmt::print(" ===\n");
}

void CCounterDbVec::Walk(
    const std::function<void(const std::vector<std::string>&, CCounterDb&)>& fn) {
  std::vector<std::string> path;
  WalkFrom(path, fn);
}

// One `path` vector serves the whole walk: a name is pushed before descending and popped after, so
// a callback that keeps the path must copy it. For a group g in sub-tree x, `fn` receives {"x"}
// and g.
void CCounterDbVec::WalkFrom(
    std::vector<std::string>& path,
    const std::function<void(const std::vector<std::string>&, CCounterDb&)>& fn) {
  for (auto* sub : DbVVec) {
    path.push_back(sub->Name);
    sub->WalkFrom(path, fn);
    path.pop_back();
  }
  // `fn` must not remove the group it is given from this tree, because the loop still stands on
  // its list entry.
  for (auto* db : Vec) fn(path, *db);
}

}  // namespace emu
