// A mutex that clang's thread-safety analysis (-Wthread-safety, on in clang builds) knows, and its
// scoped lock. Data a mutex guards is declared with VEXA_GUARDED_BY(mu); with g++ the annotations
// are empty and the types are std::mutex and a lock guard.
#pragma once

#include <mutex>

#if defined(__clang__)
#define VEXA_TSA(x) __attribute__((x))
#else
#define VEXA_TSA(x)
#endif

#define VEXA_GUARDED_BY(mu) VEXA_TSA(guarded_by(mu))
#define VEXA_REQUIRES(...) VEXA_TSA(requires_capability(__VA_ARGS__))
#define VEXA_EXCLUDES(...) VEXA_TSA(locks_excluded(__VA_ARGS__))

namespace emu {

// Thread-safe.
class VEXA_TSA(capability("mutex")) Mutex {
 public:
  void lock() VEXA_TSA(acquire_capability()) { mu_.lock(); }
  void unlock() VEXA_TSA(release_capability()) { mu_.unlock(); }
  bool try_lock() VEXA_TSA(try_acquire_capability(true)) { return mu_.try_lock(); }

 private:
  std::mutex mu_;
};

// Holds a Mutex from construction to destruction.
class VEXA_TSA(scoped_lockable) MutexLock {
 public:
  explicit MutexLock(Mutex& mu) VEXA_TSA(acquire_capability(mu)) : mu_(mu) { mu_.lock(); }
  ~MutexLock() VEXA_TSA(release_capability()) { mu_.unlock(); }
  MutexLock(const MutexLock&) = delete;
  MutexLock& operator=(const MutexLock&) = delete;

 private:
  Mutex& mu_;
};

}  // namespace emu
