#include "crashpad/crashpad_bridge.h"

#include <cstring>

#include "mayday/mayday.h"

namespace crashpad {
namespace {

// A NUL-terminated copy that is never released: the crash handler may read it at any time.
const char* keep(std::string_view text) {
  char* buf = new char[text.size() + 1];
  memcpy(buf, text.data(), text.size());
  buf[text.size()] = '\0';
  return buf;
}

}  // namespace

void SetupBreakpadHandler(std::string_view logger, std::string_view serviceUrl,
                          std::string_view version, std::string_view commit,
                          uint32_t uploaderTimeoutMs) {
  (void)::SetMinidumpUploaderTimeoutMs(static_cast<int>(uploaderTimeoutMs));
  (void)::SetupBreakpadHandler(keep(logger), keep(serviceUrl), "vexa", keep(version), keep(commit));
}

}  // namespace crashpad
