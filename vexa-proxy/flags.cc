/*
 * Parses the command line against one table, kFlags, which also supplies the usage text. ParseArgs
 * walks the arguments once and returns either the filled Args or an exit status, having written
 * the complaint or help to the given stream; ending the process is left to the caller. A new flag
 * needs a table row and also a branch in ParseArgs that stores its value.
 */
#include "vexa-proxy/flags.h"

#include <string_view>

namespace vexaproxy {
namespace {

enum class Kind { kText, kBool };

struct FlagDef {
  const char* name;
  Kind kind;
  const char* help;
};

// Alphabetical order: the usage lists them as they stand here.
constexpr FlagDef kFlags[] = {
    {"check-config", Kind::kBool,
     "Check the configuration and agent files, print every problem or \"configuration OK\" and "
     "exit"},
    {"config-file", Kind::kText, "Configuration file name"},
    {"dump-default-config", Kind::kBool, "Print default coonfiguration and exit"},
    {"version", Kind::kBool, "Print version and exit"},
};

// An empty result means the word is not a boolean, which the caller must keep apart from false:
// "yes" gives nullopt, "F" gives false.
std::optional<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return std::nullopt;
}

// Escapes quotes and backslashes so that the value's end stays clear in a complaint: a"b is shown
// as "a\"b".
std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return out + "\"";
}

}  // namespace

std::string Usage(const std::string& program) {
  std::string out = "Usage of " + program + ":\n";
  for (const FlagDef& f : kFlags) {
    out += "  -";
    out += f.name;
    if (f.kind == Kind::kText) out += " string";
    out += "\n    \t";
    out += f.help;
    // This text repeats the initial value of Args::configFile, so the two must change together.
    if (std::string_view(f.name) == "config-file") out += " (default \"config\")";
    out += "\n";
  }
  return out;
}

ParseResult ParseArgs(int argc, const char* const* argv, std::FILE* err) {
  const std::string program = argc > 0 && argv[0] ? argv[0] : "vexa-proxy";
  Args args;
  auto fail = [&](const std::string& complaint) {
    std::string text = complaint + "\n" + Usage(program);
    std::fwrite(text.data(), 1, text.size(), err);
    std::fflush(err);
    return ParseResult{std::nullopt, 2};
  };

  for (int i = 1; i < argc; ++i) {
    std::string_view s = argv[i];
    if (s.size() < 2 || s[0] != '-') break;  // not a flag: the rest is ignored
    std::size_t dashes = 1;
    if (s[1] == '-') {
      dashes = 2;
      if (s.size() == 2) break;  // "--" ends the flags
    }
    std::string_view name = s.substr(dashes);
    // Reached by "---x", whose name still starts with a dash, and by "-=x", which has no name
    // before the sign.
    if (name.empty() || name[0] == '-' || name[0] == '=') {
      return fail("bad flag syntax: " + std::string(s));
    }
    std::optional<std::string_view> value;
    // Splits at the first "=", so "-config-file=x=y" gives the value "x=y". "-config-file=" gives
    // an empty value, which is not the same as none.
    if (auto eq = name.find('='); eq != std::string_view::npos) {
      value = name.substr(eq + 1);
      name = name.substr(0, eq);
    }
    const FlagDef* def = nullptr;
    for (const FlagDef& f : kFlags) {
      if (name == f.name) def = &f;
    }
    if (!def) {
      // Help is not in the table, so it is recognised only after the lookup fails, and it ends
      // with status 0.
      if (name == "h" || name == "help") {
        std::string text = Usage(program);
        std::fwrite(text.data(), 1, text.size(), err);
        std::fflush(err);
        return ParseResult{std::nullopt, 0};
      }
      return fail("flag provided but not defined: -" + std::string(name));
    }
    if (def->kind == Kind::kBool) {
      // A bare name means true and the next argument is not consumed, so in "-version false" the
      // word "false" ends parsing.
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) {
          return fail("invalid boolean value " + Quote(*value) + " for -" + std::string(name) +
                      ": parse error");
        }
        v = *b;
      }
      if (name == "version") {
        args.version = v;
      } else if (name == "check-config") {
        args.checkConfig = v;
      } else {
        args.dumpDefaultConfig = v;
      }
      continue;
    }
    if (!value) {
      if (i + 1 >= argc) return fail("flag needs an argument: -" + std::string(name));
      // Takes the next word even if it starts with a dash, and advances i so that the loop does
      // not parse it again.
      value = argv[++i];
    }
    args.configFile = std::string(*value);
  }
  return ParseResult{args, 0};
}

}  // namespace vexaproxy
