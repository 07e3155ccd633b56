// Text from outside made safe to print on a terminal or in a plain-text line. Thread-safe (pure
// functions).
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace emu {

// `s` with every byte that could steer a terminal written as \xNN: control characters other than
// tab and newline (carriage return, escape, NUL, DEL and the C1 range U+0080..U+009F) and bytes
// that are not valid UTF-8. Printable text, JSON included, comes out unchanged.
std::string PrintableText(std::string_view s);

}  // namespace emu
