// The registry of counter-tree exporters (the metrics unit's observers).
#pragma once

#include <memory>
#include <string>

#include "emu/core/counters.h"
#include "emu/util/error.h"

namespace emu {

// Thread-safe. An exporter of counter trees (the metrics unit registers its exporters at
// program start, before any tree is handed over).
class ICounterObserver {
 public:
  virtual ~ICounterObserver() = default;
  virtual Error Register(CCounterDbVec& tree) = 0;
  virtual void Unregister(const std::string& name) = 0;
};

// Thread-safe. Adds an exporter; it stays registered for the life of the process.
void AddCounterObserver(std::shared_ptr<ICounterObserver> observer);
// Thread-safe. Removes every exporter (tests only).
void ClearCounterObservers();
// Hands the tree to every exporter in the order they were added; returns the first error (all
// exporters are still called). With no exporter it succeeds.
Error RegisterObserversCounters(CCounterDbVec& tree);
// Withdraws the tree of that name from every exporter.
void UnregisterObserversCounters(const std::string& name);

}  // namespace emu
