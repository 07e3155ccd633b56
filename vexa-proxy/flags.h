// The program's command line: four flags, each written with one or two leading dashes, a text
// value after "=" or as the next argument, a boolean set by its bare name or "=true"/"=false".
// Parsing stops at the first argument that is not a flag ("--" is taken as the end and dropped);
// the rest of the command line is ignored. Main thread only.
#pragma once

#include <cstdio>
#include <optional>
#include <string>

namespace vexaproxy {

// The parsed command line.
struct Args {
  std::string configFile = "config";
  bool version = false;
  bool dumpDefaultConfig = false;
  bool checkConfig = false;  // check the configuration, print the problems or "configuration OK"
};

// Result of parsing: either the arguments, or the status the process must end with after the
// text in `out` (usage and complaints) was written to standard error.
struct ParseResult {
  std::optional<Args> args;
  int exitStatus = 0;
};

// Parses argv[1..argc). `program` names the program in the usage line (usually argv[0]). Writes
// the complaint and the usage to `err`: an unknown flag or a malformed value ends with status 2,
// "-h"/"-help" with status 0.
ParseResult ParseArgs(int argc, const char* const* argv, std::FILE* err);

// The usage text: "Usage of <program>:" and the flags in alphabetical order.
std::string Usage(const std::string& program);

}  // namespace vexaproxy
