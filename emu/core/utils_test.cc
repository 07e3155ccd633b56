/*
 * Checks that seeding makes the letter sequence repeatable and that the environment readers fall
 * back to the caller's default on unusable text. The second test drives one variable through
 * setenv and unsetenv, so its cases must run one after another.
 */
#include "emu/core/utils.h"

#include <gtest/gtest.h>

#include <cstdlib>
#include <set>

namespace emu {
namespace {

TEST(RandSeq, LettersOnlyAndReproducibleFromTheSeed) {
  SeedRand(42);
  std::string a = RandSeq(2000);
  ASSERT_EQ(a.size(), 2000u);
  std::set<char> seen(a.begin(), a.end());
  for (char c : seen) EXPECT_TRUE((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z')) << c;
  EXPECT_EQ(seen.size(), 52u) << "2000 draws reach every one of the 52 letters";
  SeedRand(42);
  EXPECT_EQ(RandSeq(2000), a);
  EXPECT_EQ(RandSeq(0), "");
}

TEST(GetEnv, IntAndBoolSpellings) {
  const char* n = "VEXA_UTILS_TEST_VAR";
  unsetenv(n);
  EXPECT_EQ(GetEnvInt(n, 5), 5);
  EXPECT_TRUE(GetEnvBool(n, true));
  struct IntCase {
    const char* v;
    int64_t want;
  } ints[] = {{"", 5},
              {"12", 12},
              {"-3", -3},
              {"abc", 5},
              {"12x", 5},
              {" 7", 5},
              {"99999999999999999999", 5}};
  // The default 5 differs from both valid results, 12 and -3, so a fallback cannot pass for a
  // parsed number.
  for (const auto& c : ints) {
    setenv(n, c.v, 1);
    EXPECT_EQ(GetEnvInt(n, 5), c.want) << "'" << c.v << "'";
  }
  // The default is the opposite of the expected result, which proves the spelling was parsed.
  for (const char* t : {"1", "t", "T", "TRUE", "true", "True"}) {
    setenv(n, t, 1);
    EXPECT_TRUE(GetEnvBool(n, false)) << t;
  }
  for (const char* f : {"0", "f", "F", "FALSE", "false", "False"}) {
    setenv(n, f, 1);
    EXPECT_FALSE(GetEnvBool(n, true)) << f;
  }
  // Only trying both defaults shows that the default itself comes back.
  for (const char* other : {"", "yes", "tRUE", "2"}) {
    setenv(n, other, 1);
    EXPECT_TRUE(GetEnvBool(n, true)) << other;
    EXPECT_FALSE(GetEnvBool(n, false)) << other;
  }
  unsetenv(n);
}

}  // namespace
}  // namespace emu
