/*
 * Runs ParseArgs on literal command lines and compares the parsed values, the exit status and the
 * exact text written. The Parse helper gives ParseArgs a temporary file as its error stream and
 * returns what was written there beside the result, so nothing reaches the real standard error.
 */
#include "vexa-proxy/flags.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <string>
#include <vector>

namespace vexaproxy {
namespace {

struct Parsed {
  ParseResult result;
  std::string err;
};

Parsed Parse(std::vector<const char*> args) {
  // ParseArgs starts at index 1, so the list needs a program name in front; the same name appears
  // in the expected usage text.
  args.insert(args.begin(), "vexa-proxy");
  std::FILE* f = std::tmpfile();
  Parsed p{ParseArgs(static_cast<int>(args.size()), args.data(), f), ""};
  // The stream was just written and stands at its end; it must be repositioned before it can be
  // read.
  std::rewind(f);
  char buf[4096];
  std::size_t n;
  while ((n = std::fread(buf, 1, sizeof(buf), f)) > 0) p.err.append(buf, n);
  std::fclose(f);
  return p;
}

TEST(Flags, Values) {
  struct Case {
    std::vector<const char*> args;
    std::string file;
    bool version, dump;
    // Defaults to false so that rows not concerned with this flag can leave it out.
    bool check = false;
  } cases[] = {
      {{}, "config", false, false},
      {{"-config-file", "a.json"}, "a.json", false, false},
      {{"--config-file=b.json"}, "b.json", false, false},
      {{"-config-file="}, "", false, false},
      {{"-config-file", "-version"}, "-version", false, false},  // a text value takes the next word
      {{"-config-file=x=y"}, "x=y", false, false},
      {{"-config-file", "a", "--config-file", "b"}, "b", false, false},  // the last one wins
      {{"-version", "-dump-default-config"}, "config", true, true},
      {{"-version=T", "-version=0"}, "config", false, false},
      {{"--dump-default-config=TRUE"}, "config", false, true},
      {{"-version", "false"}, "config", true, false},  // "false" is not a flag: parsing stops
      {{"file", "-version"}, "config", false, false},
      {{"-", "-version"}, "config", false, false},
      {{"-check-config", "-config-file", "c.json"}, "c.json", false, false, true},
      {{"--check-config=false"}, "config", false, false, false},
      {{"-check-config=1", "-version"}, "config", true, false, true},
  };
  for (const auto& c : cases) {
    Parsed p = Parse(c.args);
    // Must be an ASSERT, since the lines below dereference the optional; on failure it prints the
    // complaint that was captured.
    ASSERT_TRUE(p.result.args.has_value()) << p.err;
    EXPECT_EQ(p.result.args->configFile, c.file);
    EXPECT_EQ(p.result.args->version, c.version);
    EXPECT_EQ(p.result.args->dumpDefaultConfig, c.dump);
    EXPECT_EQ(p.result.args->checkConfig, c.check);
    // A successful parse writes nothing, even when trailing arguments were ignored.
    EXPECT_EQ(p.err, "");
  }
}

TEST(Flags, ComplaintsAndHelp) {
  Parsed p = Parse({"-x"});
  EXPECT_FALSE(p.result.args);
  EXPECT_EQ(p.result.exitStatus, 2);
  EXPECT_EQ(p.err, "flag provided but not defined: -x\n" + Usage("vexa-proxy"));
  p = Parse({"-dump-default-config=yes"});
  EXPECT_EQ(p.result.exitStatus, 2);
  // Compares only the first line, since the usage text follows every complaint.
  EXPECT_EQ(p.err.substr(0, p.err.find('\n')),
            "invalid boolean value \"yes\" for -dump-default-config: parse error");
  p = Parse({"-help"});
  EXPECT_FALSE(p.result.args);
  EXPECT_EQ(p.result.exitStatus, 0);
  EXPECT_EQ(p.err, Usage("vexa-proxy"));
  // Spelled out in full because the comparisons above call Usage on the expected side too and
  // would pass whatever it returned. This one pins the order, the indentation and the default
  // shown.
  EXPECT_EQ(
      Usage("p"),
      "Usage of p:\n  -check-config\n    \tCheck the configuration and agent files, print every "
      "problem or \"configuration OK\" and exit\n"
      "  -config-file string\n    \tConfiguration file name (default \"config\")\n"
      "  -dump-default-config\n    \tPrint default coonfiguration and exit\n"
      "  -version\n    \tPrint version and exit\n");
}

}  // namespace
}  // namespace vexaproxy
