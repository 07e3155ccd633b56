// The one fatal path of the process: prints the message on standard output and ends the process
// with status 1. Thread-safe.
#pragma once

#include <cstdio>
#include <cstdlib>
#include <string_view>

namespace emu {

// Hook run before the process ends (the program flushes its loggers there). Set once at start-up.
inline void (*g_fatal_hook)() = nullptr;

// Writes `msg` followed by a newline to standard output and exits with status 1.
[[noreturn]] inline void Fatal(std::string_view msg) {
  std::fwrite(msg.data(), 1, msg.size(), stdout);
  std::fputc('\n', stdout);
  std::fflush(stdout);
  if (g_fatal_hook) g_fatal_hook();
  std::_Exit(1);
}

}  // namespace emu
