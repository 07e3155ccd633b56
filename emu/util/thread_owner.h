// Checks that the code touching an object runs on the thread that owns it. The checks are active in
// debug and sanitizer builds (NDEBUG unset); in a release build every call compiles to nothing.
#pragma once

#include <atomic>
#include <thread>

#include "emu/util/fatal.h"
#include "emu/util/source_location.h"

namespace emu {

// Thread-safe. Without an owner (before Bind, after Release) every check passes: an object is set
// up on one thread and handed to the thread that runs it, which binds it when it starts.
class ThreadOwner {
 public:
#ifdef NDEBUG
  void Bind() {}
  void Release() {}
  void Check(SourceLocation = SourceLocation::current()) const {}
#else
  // The calling thread becomes the owner.
  void Bind() {
    owner_.store(std::this_thread::get_id(), std::memory_order_relaxed);
  }
  void Release() {
    owner_.store(std::thread::id(), std::memory_order_relaxed);
  }
  // A call from a thread other than the owner is a broken invariant: the process ends with the
  // caller's place in the message.
  void Check(SourceLocation where = SourceLocation::current()) const {
    std::thread::id owner = owner_.load(std::memory_order_relaxed);
    if (owner == std::thread::id() || owner == std::this_thread::get_id()) return;
    FatalAt(where);
  }

 private:
  [[noreturn]] static void FatalAt(SourceLocation where);
  std::atomic<std::thread::id> owner_{};
#endif
};

}  // namespace emu
