// ASCII case folding for protocol tokens (header names, schemes, methods). Thread-safe (pure
// functions); the C locale's tolower is a call per byte, these are inline.
#pragma once

#include <string_view>

namespace emu {

constexpr char AsciiLower(char c) {
  return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c;
}

// True when `a` and `b` are equal with ASCII letters compared without regard to case.
constexpr bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (AsciiLower(a[i]) != AsciiLower(b[i])) return false;
  }
  return true;
}

}  // namespace emu
