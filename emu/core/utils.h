// Small helpers of the core: the process-wide pseudo-random source and its random letters, and
// environment variables read as numbers and booleans. Thread-safe.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace emu {

// Seeds the process-wide pseudo-random source (the program seeds it at start with the wall-clock
// time in nanoseconds). Unseeded, it starts from a fixed seed.
void SeedRand(uint64_t seed);
// The next 64-bit value of the process-wide source.
uint64_t RandUint64();

// `n` letters drawn uniformly from a-z then A-Z (52 letters) with the process-wide source.
std::string RandSeq(int n);

// The variable parsed as a decimal signed integer; unset, empty or not a number gives `def`.
int64_t GetEnvInt(const char* name, int64_t def);

// True for 1, t, T, TRUE, true, True; false for 0, f, F, FALSE, false, False; unset, empty or
// anything else gives `def`.
bool GetEnvBool(const char* name, bool def);

// The parsing rules of GetEnvBool on a text; nothing for an unknown spelling.
int ParseBoolText(std::string_view s);  // 1 true, 0 false, -1 unknown

}  // namespace emu
