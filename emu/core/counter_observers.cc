/*
 * Keeps one process-wide list of exporters behind a mutex and passes trees to them. Calls go
 * through a copy of the list, so its lock is not held while an exporter runs.
 */
#include "emu/core/counter_observers.h"

#include <mutex>
#include <vector>

namespace emu {

namespace {

struct Observers {
  std::mutex mu;
  std::vector<std::shared_ptr<ICounterObserver>> list;
};

// Built on first use, so it also serves callers that run during static initialization.
Observers& GetObservers() {
  static Observers o;
  return o;
}

// The copied shared_ptrs keep the exporters alive through the calls even if the list is cleared
// meanwhile.
std::vector<std::shared_ptr<ICounterObserver>> SnapshotObservers() {
  auto& o = GetObservers();
  std::lock_guard<std::mutex> lk(o.mu);
  return o.list;
}

}  // namespace

void AddCounterObserver(std::shared_ptr<ICounterObserver> observer) {
  auto& o = GetObservers();
  std::lock_guard<std::mutex> lk(o.mu);
  o.list.push_back(std::move(observer));
}

void ClearCounterObservers() {
  auto& o = GetObservers();
  std::lock_guard<std::mutex> lk(o.mu);
  o.list.clear();
}

Error RegisterObserversCounters(CCounterDbVec& tree) {
  Error first;
  for (auto& obs : SnapshotObservers()) {
    Error e = obs->Register(tree);
    if (!e.ok() && first.ok()) first = std::move(e);
  }
  return first;
}

void UnregisterObserversCounters(const std::string& name) {
  for (auto& obs : SnapshotObservers()) obs->Unregister(name);
}

}  // namespace emu
