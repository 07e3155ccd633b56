// Helpers shared by the fuzz targets. Each target runs on one thread: libFuzzer calls
// LLVMFuzzerTestOneInput from its main thread only.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include "emu/log/logger.h"

namespace fuzz {

// The input as text (the bytes as they are, NUL bytes included).
inline std::string_view AsText(const uint8_t* data, size_t size) {
  return {reinterpret_cast<const char*>(data), size};
}

// A logger named `service` that writes nowhere, for units that take their logger as an argument
// (the process-wide registry would open a log file in /tmp). Lives until the process ends.
emu::Logger& QuietLogger(std::string_view service);

// A file name whose content is `data`, for units that read their input from a file the way the
// program does (an in-memory file, rewritten for every input).
std::string InputFile(std::string_view data);

// Ends the run with a message when a property of the unit under test does not hold: libFuzzer
// keeps the input that got here as a crash artifact.
[[noreturn]] inline void Fail(const char* what, std::string_view detail = {}) {
  std::fprintf(stderr, "fuzz property failed: %s\n", what);
  if (!detail.empty()) {
    std::fprintf(stderr, "  %.*s\n", static_cast<int>(detail.size() > 2000 ? 2000 : detail.size()),
                 detail.data());
  }
  std::abort();
}

// Checks a property; see Fail.
inline void Check(bool ok, const char* what, std::string_view detail = {}) {
  if (!ok) Fail(what, detail);
}

}  // namespace fuzz
