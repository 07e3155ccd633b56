/*
 * Scans the page line by line and matches the suffix against the text before the first space.
 */
#include "tests/integration/metrics_page.h"

#include <sstream>

namespace vexatest {

double SampleEndingIn(const std::string& text, const std::string& suffix, std::string* name) {
  std::istringstream in(text);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    const size_t sp = line.find(' ');
    // A name shorter than the suffix would make the unsigned subtraction below wrap around.
    if (sp == std::string::npos || sp < suffix.size()) continue;
    // For "ab_Ticks 5" and "_Ticks", sp is 8 and the comparison starts at 2.
    if (line.compare(sp - suffix.size(), suffix.size(), suffix) != 0) continue;
    if (name != nullptr) *name = line.substr(0, sp);
    return std::stod(line.substr(sp + 1));
  }
  return -1;
}

}  // namespace vexatest
