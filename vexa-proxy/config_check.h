// Why a configuration file is refused, and what in it is likely a mistake.
//
// The loader's own messages (the texts the program ends with on standard output) say only that the
// file could not be read or decoded. This unit finds the reasons, for standard error and for
// -check-config:
//   errors   - the file cannot be read (the system's reason), is not JSON (line and column), holds
//              a value of the wrong kind or out of its allowed range (the key path and the range),
//              or misses a setting the service cannot run without;
//   warnings - a key no record declares (with the closest known key beside it), a filter entry
//              whose prefix does not parse, a tenant named in the filter without an entry in
//              `tenants`: the service starts, but not as the operator meant.
// Every error found here also stops the service at start (decoding, validation or the plugin's
// creation), so the lists never contradict the start-up.
//
// Main thread only (pure functions over their arguments; the checks of -check-config read files).
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "vexa-proxy/config_params.h"

namespace vexaproxy {

struct ConfigProblems {
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  bool empty() const { return errors.empty() && warnings.empty(); }
};

// ReadConfiguration that also collects the problems: the system's reason a file cannot be read,
// the syntax, kinds, ranges and unknown keys of its text, and the facts of CheckConfigFacts. The
// result is ReadConfiguration's, with its texts.
emu::Result<ConfigParams> LoadConfiguration(const std::string& path, ConfigProblems& problems);

// Errors and warnings of a configuration text (syntax, kinds, ranges, unknown keys). A text that
// is not JSON gives one error naming the line and column.
ConfigProblems CheckConfigText(std::string_view text);

// Warnings and errors about what a decoded configuration says (the collector address, filter
// prefixes, tenants, the control plane's poll period), appended to `out`.
void CheckConfigFacts(const ConfigParams& cfg, ConfigProblems& out);

// What -check-config adds: the agent file is read and decoded, and every URL template is rendered
// for every tenant (the collector's, the control plane's, the device proxy's). Reads files; binds
// and writes nothing.
void CheckConfigDeep(const ConfigParams& cfg, ConfigProblems& out);

// The key among `known` closest to `key` (edit distance, letter case ignored).
std::string ClosestKey(std::string_view key, const std::vector<std::string>& known);

// Writes each problem on its own line, "error: ..." and "warning: ...", to `f`.
void WriteProblems(std::FILE* f, const ConfigProblems& p);

}  // namespace vexaproxy
