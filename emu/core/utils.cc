/*
 * Keeps one random engine behind one mutex for the whole process and reads environment variables
 * through strict text parsers. SeedRand resets the sequence that RandUint64 and RandSeq both draw
 * from, so a draw by either shifts what the other returns next.
 */
#include "emu/core/utils.h"

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <mutex>
#include <random>

namespace emu {

namespace {

std::mutex g_randMu;
std::mt19937_64 g_rand(1);

}  // namespace

void SeedRand(uint64_t seed) {
  std::lock_guard lk(g_randMu);
  g_rand.seed(seed);
}

uint64_t RandUint64() {
  std::lock_guard lk(g_randMu);
  return g_rand();
}

std::string RandSeq(int n) {
  // The array has a closing NUL at index 52, so the inclusive range 0 to 51 below picks letters
  // only.
  static constexpr char kLetters[] = "abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
  std::string s;
  if (n <= 0) return s;
  s.reserve(static_cast<size_t>(n));
  std::lock_guard lk(g_randMu);
  std::uniform_int_distribution<int> pick(0, 51);
  for (int i = 0; i < n; i++) s += kLetters[pick(g_rand)];
  return s;
}

int64_t GetEnvInt(const char* name, int64_t def) {
  const char* v = std::getenv(name);
  if (v == nullptr || *v == '\0') return def;
  // strtoll sets errno on overflow but never clears it, so a stale value would reject a good
  // number.
  errno = 0;
  char* end = nullptr;
  long long x = std::strtoll(v, &end, 10);
  // The whole text must be the number, in range, without leading blanks.
  if (errno != 0 || end == v || *end != '\0' || std::isspace(static_cast<unsigned char>(*v)))
    return def;
  return static_cast<int64_t>(x);
}

int ParseBoolText(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return 1;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") return 0;
  return -1;
}

bool GetEnvBool(const char* name, bool def) {
  const char* v = std::getenv(name);
  if (v == nullptr) return def;
  int r = ParseBoolText(v);
  return r < 0 ? def : r == 1;
}

}  // namespace emu
