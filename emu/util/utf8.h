// The one UTF-8 decoder of the program: what counts as a well-formed sequence for the JSON writer,
// the JSON-RPC string reader, the Prometheus page and the printable-text filter. Thread-safe (pure
// functions).
//
// Well formed means the shortest encoding of a code point up to U+10FFFF that is not a surrogate:
//   1 byte   00..7F
//   2 bytes  C2..DF                     80..BF
//   3 bytes  E0 A0..BF | E1..EC 80..BF | ED 80..9F | EE..EF 80..BF, then 80..BF
//   4 bytes  F0 90..BF | F1..F3 80..BF | F4 80..8F, then 80..BF 80..BF
// Everything else (a stray continuation byte, C0, C1, F5..FF, a sequence cut short by the end of
// the text or by a byte that is not a continuation, an overlong form, an encoded surrogate) is
// invalid. The callers replace an invalid byte with U+FFFD and go on with the next byte.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emu {

// U+FFFD REPLACEMENT CHARACTER in UTF-8.
inline constexpr std::string_view kUtf8Replacement = "\xEF\xBF\xBD";

// Length of the well-formed sequence that starts at s[i] (1 for an ASCII byte, 2 to 4 otherwise),
// or 0 when the bytes there are not one. `cp`, when given, receives the code point of a
// well-formed sequence.
inline std::size_t Utf8SeqLen(std::string_view s, std::size_t i, char32_t* cp = nullptr) {
  const auto c = static_cast<unsigned char>(s[i]);
  if (c < 0x80) {
    if (cp) *cp = c;
    return 1;
  }
  std::size_t n;
  char32_t r;
  char32_t min;
  if (c >= 0xC2 && c <= 0xDF) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if (c >= 0xE0 && c <= 0xEF) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if (c >= 0xF0 && c <= 0xF4) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return 0;
  }
  if (s.size() - i < n) return 0;
  for (std::size_t k = 1; k < n; ++k) {
    const auto d = static_cast<unsigned char>(s[i + k]);
    if ((d & 0xC0) != 0x80) return 0;
    r = (r << 6) | (d & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return 0;
  if (cp) *cp = r;
  return n;
}

// True when all of `s` is well-formed UTF-8.
bool Utf8Valid(std::string_view s);

// Appends the UTF-8 encoding of `cp` (at most U+10FFFF; the caller has ruled out surrogates).
void Utf8Append(std::string& out, char32_t cp);

}  // namespace emu
