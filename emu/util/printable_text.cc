/*
 * Walks the text one UTF-8 sequence at a time, copying printable sequences whole and spelling the
 * others out as hex escapes, byte by byte.
 */
#include "emu/util/printable_text.h"

#include "emu/util/utf8.h"

namespace emu {

std::string PrintableText(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  auto escape = [&](std::string& out, unsigned char c) {
    out += "\\x";
    out += kHex[c >> 4];
    out += kHex[c & 0xF];
  };
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size();) {
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      if ((c < 0x20 && c != '\t' && c != '\n') || c == 0x7F) {
        escape(out, c);
      } else {
        out += static_cast<char>(c);
      }
      ++i;
      continue;
    }
    const std::size_t n = Utf8SeqLen(s, i);
    // U+0080..U+009F are the two bytes C2 80..C2 9F.
    if (n == 0 || (n == 2 && c == 0xC2 && static_cast<unsigned char>(s[i + 1]) < 0xA0)) {
      // An invalid byte is escaped alone and decoding resumes right after it, so a trailing E2 82
      // takes two rounds; a C1 control is consumed as a pair.
      const std::size_t bad = n == 0 ? 1 : 2;
      for (std::size_t k = 0; k < bad; ++k) escape(out, static_cast<unsigned char>(s[i + k]));
      i += bad;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  return out;
}

}  // namespace emu
