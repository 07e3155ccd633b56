/*
 * Keeps a mutex-guarded map from tree name to a borrowed tree pointer, so a name refers to at most
 * one tree at a time. Registration, removal and lookup take the lock themselves, and the first two
 * also log while holding it.
 */
#include "emu/core/influx_counters.h"

#include <fmt/format.h>

#include "emu/log/logger.h"

namespace emu {

InfluxRegisterer::InfluxRegisterer(Logger* logger) : logger_(logger) {}

Logger& InfluxRegisterer::Log() {
  Logger* l = logger_.load(std::memory_order_acquire);
  if (l == nullptr) {
    // Register and Unregister call this with mutex_ held, so two threads can't both create the
    // logger here.
    l = &GetOrCreateLogger("InfluxCounters", Level::Debug);
    logger_.store(l, std::memory_order_release);
  }
  return *l;
}

Error InfluxRegisterer::Register(CCounterDbVec& vec) {
  MutexLock lk(mutex_);
  if (cntrs_.count(vec.Name)) {
    Log().Error("cdbv already registered", {{"name", vec.Name}});
    return Error(fmt::format("influx cdbv '{}' already registered", vec.Name));
  }
  cntrs_.emplace(vec.Name, &vec);
  return {};
}

void InfluxRegisterer::Unregister(const std::string& name) {
  MutexLock lk(mutex_);
  auto it = cntrs_.find(name);
  if (it == cntrs_.end()) {
    Log().Debug("attempting to remove non existing cdbv", {{"name", name}});
    return;
  }
  Log().Info("removing cdbv", {{"name", name}});
  cntrs_.erase(it);
}

CCounterDbVec* InfluxRegisterer::Find(const std::string& name) const {
  MutexLock lk(mutex_);
  auto it = cntrs_.find(name);
  return it == cntrs_.end() ? nullptr : it->second;
}

std::vector<std::string> InfluxRegisterer::Names() const {
  MutexLock lk(mutex_);
  std::vector<std::string> out;
  for (const auto& [n, v] : cntrs_) out.push_back(n);
  return out;
}

InfluxRegisterer& GetInfluxRegisterer() {
  // The static is initialised once even when threads race here, and the object stays usable while
  // other statics are destroyed at exit.
  static InfluxRegisterer* r = new InfluxRegisterer();  // never destroyed
  return *r;
}

}  // namespace emu
