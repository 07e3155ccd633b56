// Text from outside made safe to print on a terminal or in a plain-text line. Thread-safe (pure
// functions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emu {

// Length of the valid UTF-8 sequence that starts at s[i] (a byte >= 0x80), or 0 when invalid
// (overlong forms, surrogates and code points above U+10FFFF are invalid).
std::size_t Utf8SeqLen(std::string_view s, std::size_t i);

// `s` with every byte that could steer a terminal written as \xNN: control characters other than
// tab and newline (carriage return, escape, NUL, DEL and the C1 range U+0080..U+009F) and bytes
// that are not valid UTF-8. Printable text, JSON included, comes out unchanged.
std::string PrintableText(std::string_view s);

}  // namespace emu
