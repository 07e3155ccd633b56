// The counters database. A counter (`CCounterRec`) describes one statistic of a component: a name,
// a help text, a unit, a few flags and a reference to the component's own variable, which the
// component updates directly; the database reads the variable only when asked. Counters are
// gathered into named groups (`CCounterDb`), groups into named trees (`CCounterDbVec`) that nest.
//
// The database produces the JSON answers of the counters commands (metadata, values, clearing,
// see `GeneralCounters`) and lets the metrics exporters walk the trees and read values at scrape
// time (`CCounterDbVec::Walk`, `CCounterRec::ReadNumber`).
//
// Supported kinds of variable:
//
//   kind          C++ variable                 JSON value        zero when
//   kU64          uint64_t                     number            == 0
//   kU32          uint32_t                     number            == 0
//   kF32          float                        number            == 0
//   kF64          double                       number            == 0
//   kAtomicU64    std::atomic<uint64_t>        number            == 0
//   kText         std::string                  string            empty
//   kAtomicText   emu::AtomicText              string, or null   holds an empty text
//                                              when never stored
//   kOther        any other object (opaque)    "N/A"             never
//
// Counters written by a thread other than the main loop must be atomic kinds.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <iterator>
#include <list>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <utility>
#include <vector>

#include "emu/util/error.h"
#include "emu/util/mutex.h"

namespace emu {

// Values of `CCounterRec::Info`.
inline constexpr uint8_t kCounterInfo = 18;   // an ordinary counter
inline constexpr uint8_t kCounterError = 20;  // an error counter

// Thread-safe. A text value that another thread may replace while the main loop reads it. Until
// the first Store it holds nothing (written as null in counter values).
class AtomicText {
 public:
  AtomicText() = default;
  explicit AtomicText(std::string v) : v_(std::move(v)) {}
  AtomicText(const AtomicText&) = delete;
  AtomicText& operator=(const AtomicText&) = delete;

  void Store(std::string v);
  // The stored text, or nothing when no text was ever stored.
  std::optional<std::string> Load() const;
  // Replaces the text with "" if a text is stored; a holder that never held a text stays empty.
  void ClearIfSet();

 private:
  mutable Mutex mu_;
  std::optional<std::string> v_ VEXA_GUARDED_BY(mu_);
};

enum class CounterKind : uint8_t {
  kNone,  // no variable
  kU64,
  kU32,
  kF32,
  kF64,
  kAtomicU64,
  kText,
  kAtomicText,
  kOther,
};

// Main loop only (it is a plain reference). The reference from a counter to its variable. Built
// implicitly from a pointer to one of the supported kinds, e.g. `.Counter = &stats.rxPkts`.
class CounterRef {
 public:
  CounterRef() = default;
  CounterRef(std::nullptr_t) {}  // NOLINT(google-explicit-constructor)
  CounterRef(uint64_t* p) : kind_(p ? CounterKind::kU64 : CounterKind::kNone), p_(p) {}  // NOLINT
  CounterRef(uint32_t* p) : kind_(p ? CounterKind::kU32 : CounterKind::kNone), p_(p) {}  // NOLINT
  CounterRef(float* p) : kind_(p ? CounterKind::kF32 : CounterKind::kNone), p_(p) {}     // NOLINT
  CounterRef(double* p) : kind_(p ? CounterKind::kF64 : CounterKind::kNone), p_(p) {}    // NOLINT
  CounterRef(std::atomic<uint64_t>* p)  // NOLINT(google-explicit-constructor)
      : kind_(p ? CounterKind::kAtomicU64 : CounterKind::kNone), p_(p) {}
  CounterRef(std::string* p)
      : kind_(p ? CounterKind::kText : CounterKind::kNone), p_(p) {}  // NOLINT
  CounterRef(AtomicText* p)  // NOLINT(google-explicit-constructor)
      : kind_(p ? CounterKind::kAtomicText : CounterKind::kNone), p_(p) {}
  // A variable of a kind the database does not know: carried, never zero, printed as "N/A".
  static CounterRef Other(void* p) {
    CounterRef r;
    r.kind_ = p ? CounterKind::kOther : CounterKind::kNone;
    r.p_ = p;
    return r;
  }

  CounterKind Kind() const { return kind_; }
  void* Ptr() const { return p_; }

 private:
  CounterKind kind_ = CounterKind::kNone;
  void* p_ = nullptr;
};

// Main loop only, except `ReadNumber`, `Kind`, `IsNumeric` and the descriptive fields, which the
// metrics exporters may use from their own threads. One counter. Build it with designated
// initializers in member order:
//   db.Add({.Counter = &c.rxPkts, .Name = "rxPkts", .Help = "received", .Unit = "pkts",
//           .Info = kCounterInfo});
struct CCounterRec {
  CounterRef Counter{};
  std::string Name{};           // "name"
  std::string Help{};           // "help"
  std::string Unit{};           // "unit"
  bool NoClear = false;         // "no_clear": clearing leaves the counter alone
  bool DumpZero = false;        // "zero": the value is reported even when zero
  uint8_t Info = kCounterInfo;  // "info"
  // How the metrics exporters show the counter; the JSON answers carry none of these.
  bool Gauge = false;        // the value may go down: a level, a rate, a peak, a count in progress
  std::string MetricHelp{};  // the metric's help text where `Help` stays empty in the JSON answers
  std::string MetricName{};  // the member's name in its group's family (snake case, no "_total");
                             // empty: derived from Name

  CounterKind Kind() const { return Counter.Kind(); }
  bool IsZero() const;
  bool IsValid() const { return DumpZero || !IsZero(); }
  bool IsNumeric() const;
  // "N/A" for no variable or an unknown kind; the text for text kinds; else the number's natural
  // text form (shortest round-trip; exponent form below 1e-4 and from 1e+06 for floats).
  std::string GetValAsString() const;
  void ClearValue();
  // The value as a JSON value (number, string or null; "N/A" for unknown kinds).
  nlohmann::ordered_json Value() const;
  // {"cnt": value}
  nlohmann::ordered_json MarshalValue() const;
  // {"name", "help", "unit", "no_clear", "zero", "info"} in this order.
  nlohmann::ordered_json MarshalMetaAndVal() const;
  // Prints "%-30s : %10s \n" with the name and value unless the counter is zero and not DumpZero.
  void Dump() const;
  // Tear-free read of a numeric counter as a double, safe from any thread (every number is read
  // with one atomic load). Nothing for non-numeric kinds.
  std::optional<double> ReadNumber() const;
};

// Implemented by an owner that computes derived counters before its group is read.
class CCounterOp {
 public:
  virtual ~CCounterOp() = default;
  virtual void PreUpdate() = 0;
};

// Main loop only. A named group of counters. The group owns its counter records (their
// addresses stay stable); the variables belong to the group's owner and must outlive the group.
class CCounterDb {
 public:
  explicit CCounterDb(std::string name) : Name(std::move(name)) {}
  CCounterDb(const CCounterDb&) = delete;
  CCounterDb& operator=(const CCounterDb&) = delete;

  // Appends the counters in the order given.
  CCounterDb& Add(CCounterRec rec);
  CCounterDb& Add(std::initializer_list<CCounterRec> recs);
  CCounterDb& Add(std::vector<CCounterRec> recs);
  // The op is not owned; it must outlive the group.
  CCounterDb& SetIOpt(CCounterOp* op) {
    IOpt = op;
    return *this;
  }
  void PreUpdate();

  // {"name": ..., "meta": [counter metadata...]}; "meta" is null for a group without counters.
  nlohmann::ordered_json MarshalMeta() const;
  // Object of counter name -> value (keys sorted); zeros only when `zero` or DumpZero.
  nlohmann::ordered_json MarshalValues(bool zero);
  void ClearValues();
  void Dump();

  // Finds a counter by name, or nullptr.
  const CCounterRec* Find(std::string_view name) const;

  std::string Name;                               // "name"
  std::vector<std::unique_ptr<CCounterRec>> Vec;  // "meta"
  CCounterOp* IOpt = nullptr;

  // How the metrics exporters show the group; the JSON answers carry none of these. Without a
  // family, each counter is a metric of its own, named after the group's place in the tree. With
  // one, the group is one instance of the family (one exporter, one tenant): each counter is a
  // sample of the family's member metric, told apart by the group's labels. Set them before the
  // group joins a tree.
  std::string MetricFamily;                                       // e.g. "exporter"
  std::vector<std::pair<std::string, std::string>> MetricLabels;  // e.g. {"exporter", "r1"}
  bool NoMetrics = false;  // the metrics exporters leave the group out
};

// Main loop only. The groups (or the sub-trees) of one tree, in the order they were added.
// Appending, and finding or removing by name, take constant time however many entries the list
// holds (a tree may hold one group per exporter, hundreds of thousands); iteration follows the
// order of addition. An entry is indexed by the name it had when it was added: a group's name must
// not change while the group is in a tree.
template <class T>
class CCounterList {
 public:
  using const_iterator = typename std::list<T*>::const_iterator;

  const_iterator begin() const { return list_.begin(); }
  const_iterator end() const { return list_.end(); }
  size_t size() const { return list_.size(); }
  bool empty() const { return list_.empty(); }
  T* front() const { return list_.front(); }
  T* back() const { return list_.back(); }
  // The i-th entry, found by walking from the front: linear time, for short lists and tests.
  T* operator[](size_t i) const { return *std::next(list_.begin(), static_cast<ptrdiff_t>(i)); }
  // The first entry of that name, or null.
  T* Find(const std::string& name) const {
    auto it = first_.find(name);
    return it == first_.end() ? nullptr : *it->second.at;
  }

 private:
  friend class CCounterDbVec;

  void PushBack(T* p) {
    auto at = list_.insert(list_.end(), p);
    auto [it, inserted] = first_.try_emplace(p->Name, Index{at, 0});
    if (!inserted) ++it->second.later;
  }

  // Unlinks the first entry of that name and returns it; null when there is none.
  T* RemoveFirst(const std::string& name) {
    auto it = first_.find(name);
    if (it == first_.end()) return nullptr;
    const const_iterator at = it->second.at;
    T* p = *at;
    if (it->second.later == 0) {
      first_.erase(it);
    } else {
      // A name is listed twice only after Remove/RemoveVec forgot it through the other list (see
      // CCounterDbVec::Remove): rare, so the next entry of the name is found by a walk.
      auto next = std::next(at);
      while (next != list_.end() && (*next)->Name != name) ++next;
      if (next == list_.end()) {
        first_.erase(it);  // renamed while listed: nothing more to find
      } else {
        it->second.at = next;
        --it->second.later;
      }
    }
    list_.erase(at);
    return p;
  }

  struct Index {
    const_iterator at;  // the first entry of the name
    size_t later;       // further entries of the same name, all after `at`
  };
  std::list<T*> list_;
  std::unordered_map<std::string, Index> first_;
};

// Main loop only. A named tree of groups and sub-trees. Groups and sub-trees share one name
// space in a tree; adding a name twice is a fatal error " same key is added twice <name>".
// Groups and sub-trees added by pointer belong to the caller, who must `Remove`/`RemoveVec` them
// before destroying them; those added by unique_ptr belong to the tree. Adding, finding and
// removing a name take constant time, so a tree may hold one group per exporter.
class CCounterDbVec {
 public:
  explicit CCounterDbVec(std::string name) : Name(std::move(name)) {}
  CCounterDbVec(const CCounterDbVec&) = delete;
  CCounterDbVec& operator=(const CCounterDbVec&) = delete;

  CCounterDbVec& Add(CCounterDb* db);
  CCounterDbVec& Add(std::unique_ptr<CCounterDb> db);
  CCounterDbVec& AddVec(CCounterDbVec* vec);
  CCounterDbVec& AddVec(std::unique_ptr<CCounterDbVec> vec);
  // Forgets the name and removes the first group (RemoveVec: sub-tree) of that name. The name is
  // forgotten even if it belongs to the other list, which is then left unchanged.
  void Remove(const std::string& name);
  void RemoveVec(const std::string& name);
  bool HasName(const std::string& name) const;

  // Object of own group name -> group metadata (sub-trees are not visited).
  nlohmann::ordered_json MarshalMeta() const;
  // Nested object: own groups by name, then sub-trees by name; empty ones left out. Keys sorted.
  nlohmann::ordered_json MarshalValues(bool zero);
  // As MarshalValues, but only groups named in `names`; sub-trees are always descended into.
  nlohmann::ordered_json MarshalValuesMask(bool zero, const std::vector<std::string>& names);
  // Clears the tree's own groups; sub-trees keep their values.
  void ClearValues();
  void Dump();

  // Visits every group of the tree depth first, the sub-trees of a level before its groups.
  // `path` holds the names of the sub-trees between this tree and the group (this tree's own
  // name excluded). Metrics exporters use it to name and read counters.
  void Walk(const std::function<void(const std::vector<std::string>& path, CCounterDb& db)>& fn);

  std::string Name;                    // "name"
  CCounterList<CCounterDb> Vec;        // "vec"
  CCounterList<CCounterDbVec> DbVVec;  // "sub_vec"

 private:
  void WalkFrom(std::vector<std::string>& path,
                const std::function<void(const std::vector<std::string>&, CCounterDb&)>& fn);
  void AddName(const std::string& name);

  std::unordered_set<std::string> validator_;  // names used by groups and sub-trees together
  std::unordered_map<const CCounterDb*, std::unique_ptr<CCounterDb>> ownedDbs_;
  std::unordered_map<const CCounterDbVec*, std::unique_ptr<CCounterDbVec>> ownedVecs_;
};

}  // namespace emu
