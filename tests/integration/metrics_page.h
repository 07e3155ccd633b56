// Reading samples of the Prometheus text page in process tests. Thread-safe (pure functions).
#pragma once

#include <string>

namespace vexatest {

// The value of the first sample without labels whose name ends in `suffix`, or -1 when there is
// none; `name`, when given, receives the sample's whole name.
double SampleEndingIn(const std::string& text, const std::string& suffix,
                      std::string* name = nullptr);

}  // namespace vexatest
