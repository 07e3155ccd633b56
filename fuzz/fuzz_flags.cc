// fuzz-sources: vexa-proxy/flags.cc

// The command line. The input is split at NUL bytes into arguments after the program name. Parsing
// either gives the arguments (status 0, nothing written) or ends with status 0 after the usage
// alone (-h, -help) or status 2 after a complaint and the usage; a text flag's value is taken
// verbatim, so a command line made of one "-config-file=V" gives V back.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "fuzz/fuzz_support.h"
#include "vexa-proxy/flags.h"

namespace {

// What ParseArgs wrote to its error stream.
struct Captured {
  vexaproxy::ParseResult result;
  std::string err;
};

Captured Parse(const std::vector<std::string>& args) {
  std::vector<const char*> argv = {"vexa-proxy"};
  for (const std::string& a : args) argv.push_back(a.c_str());
  char* buf = nullptr;
  size_t len = 0;
  std::FILE* f = open_memstream(&buf, &len);
  if (f == nullptr) fuzz::Fail("open_memstream");
  Captured c{vexaproxy::ParseArgs(static_cast<int>(argv.size()), argv.data(), f), {}};
  std::fclose(f);
  c.err.assign(buf, len);
  std::free(buf);
  return c;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  std::string cur;
  for (size_t i = 0; i < size; ++i) {
    if (data[i] == 0) {
      args.push_back(cur);
      cur.clear();
    } else {
      cur += static_cast<char>(data[i]);
    }
  }
  if (size > 0) args.push_back(cur);

  const Captured c = Parse(args);
  const std::string usage = vexaproxy::Usage("vexa-proxy");
  if (c.result.args) {
    fuzz::Check(c.result.exitStatus == 0 && c.err.empty(), "parsed arguments with output");
  } else if (c.result.exitStatus == 0) {
    fuzz::Check(c.err == usage, "help must print the usage alone", c.err);
  } else {
    fuzz::Check(c.result.exitStatus == 2, "a refused command line must end with status 2");
    fuzz::Check(c.err.size() > usage.size() + 1 && c.err.ends_with("\n" + usage),
                "a refusal is a complaint and the usage", c.err);
  }

  // One "-config-file=V" (V without a NUL, which cannot stand in an argument) is V.
  if (args.size() == 1) {
    const Captured one = Parse({"-config-file=" + args[0]});
    fuzz::Check(one.result.args && one.result.args->configFile == args[0],
                "the value of -config-file= is not taken verbatim", args[0]);
  }
  return 0;
}
