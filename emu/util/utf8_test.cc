/*
 * Tests the decoder against hand-written byte sequences at the edges of the well-formed ranges,
 * then checks that encoding a code point and decoding it gives the same value back. The validity
 * check is tested on the same byte sequences.
 */
#include "emu/util/utf8.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

namespace emu {
namespace {

// Each case is a text and the lengths the decoder reads from its start, one sequence (or one
// invalid byte, shown as 0) after another.
TEST(Utf8, SequenceLengths) {
  struct Case {
    const char* what;
    // A std::string carries its length, so a case can contain a NUL byte.
    std::string in;
    std::vector<std::size_t> lens;
  } cases[] = {
      {"ascii and NUL", std::string("a\0", 2), {1, 1}},
      {"two bytes, lowest and highest", "\xC2\x80\xDF\xBF", {2, 2}},
      {"three bytes", "\xE0\xA0\x80\xEF\xBF\xBD", {3, 3}},
      {"four bytes up to U+10FFFF", "\xF0\x90\x80\x80\xF4\x8F\xBF\xBF", {4, 4}},
      {"stray continuation", "\x80\xBF", {0, 0}},
      {"overlong two bytes", "\xC0\xAF\xC1\xBF", {0, 0, 0, 0}},
      {"overlong three bytes", "\xE0\x9F\xBF", {0, 0, 0}},
      {"overlong four bytes", "\xF0\x8F\xBF\xBF", {0, 0, 0, 0}},
      {"high surrogate", "\xED\xA0\x80", {0, 0, 0}},
      {"low surrogate", "\xED\xBF\xBF", {0, 0, 0}},
      {"last before surrogates", "\xED\x9F\xBF", {3}},
      {"beyond U+10FFFF", "\xF4\x90\x80\x80", {0, 0, 0, 0}},
      {"F5 and FF", "\xF5\xFF", {0, 0}},
      {"cut by the end", "\xE2\x82", {0, 0}},
      {"cut by an ASCII byte", "\xE2\x82x", {0, 0, 1}},
  };
  for (const auto& c : cases) {
    std::vector<std::size_t> got;
    for (std::size_t i = 0; i < c.in.size();) {
      const std::size_t n = Utf8SeqLen(c.in, i);
      got.push_back(n);
      // A zero length must still advance by one byte, or the loop would never end; E2 82 followed
      // by x reads as 0, 0, 1.
      i += n == 0 ? 1 : n;
    }
    EXPECT_EQ(got, c.lens) << c.what;
    // Validity follows from the expected lengths: a single 0 among them makes the text invalid.
    const bool valid = std::find(c.lens.begin(), c.lens.end(), 0u) == c.lens.end();
    EXPECT_EQ(Utf8Valid(c.in), valid) << c.what;
  }
}

TEST(Utf8, CodePointsRoundTrip) {
  // The values sit on both sides of the length changes at U+0800 and U+10000 and of the surrogate
  // gap.
  for (char32_t cp : {U'\0', U'A', U'\u00e9', U'\u07ff', U'\u0800', U'\u2028', U'\ud7ff', U'\ue000',
                      U'\uffff', U'\U00010000', U'\U0001F600', U'\U0010FFFF'}) {
    std::string s;
    Utf8Append(s, cp);
    // Starts outside the Unicode range, so a decoder that leaves it unwritten fails the comparison
    // below.
    char32_t back = 0xFFFFFFFF;
    ASSERT_EQ(Utf8SeqLen(s, 0, &back), s.size()) << static_cast<uint32_t>(cp);
    EXPECT_EQ(back, cp);
  }
}

}  // namespace
}  // namespace emu
