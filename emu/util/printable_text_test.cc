#include "emu/util/printable_text.h"

#include <gtest/gtest.h>

#include <string>

namespace emu {
namespace {

using namespace std::string_literals;

TEST(PrintableText, EscapesWhatCouldSteerATerminal) {
  struct Case {
    std::string in, out;
  } cases[] = {
      // Printable text and JSON with its white space stay as they are.
      {"{\"a\": [1,\t\"x\\u001b\"]}\n", "{\"a\": [1,\t\"x\\u001b\"]}\n"},
      {"grüße ✓ \xF0\x9F\x98\x80", "grüße ✓ \xF0\x9F\x98\x80"},
      // Escape sequences, carriage return, NUL, DEL.
      {"a\x1b[2Jb", "a\\x1b[2Jb"},
      {"over\rwrite", "over\\x0dwrite"},
      {"x\0y"s, "x\\x00y"},
      {"\x7f", "\\x7f"},
      // C1 controls (U+009B is a one-character escape sequence on some terminals).
      {"\xC2\x9B\x32J \xC2\xA0", "\\xc2\\x9b2J \xC2\xA0"},
      // Invalid UTF-8: a lone continuation byte, an overlong form, a truncated sequence, a
      // surrogate.
      {"\x80", "\\x80"},
      {"\xC0\xAF", "\\xc0\\xaf"},
      {"ab\xE2\x82", "ab\\xe2\\x82"},
      {"\xED\xA0\x80", "\\xed\\xa0\\x80"},
  };
  for (const auto& c : cases) EXPECT_EQ(PrintableText(c.in), c.out) << c.out;
}

}  // namespace
}  // namespace emu
