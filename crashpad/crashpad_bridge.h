#pragma once
// The program's bridge to libmayday, the crash-report library.
//
// Main thread only, at start-up: call it once, before the thread context and any other thread
// exist, and only when a crash-report service URL is configured.

#include <cstdint>
#include <string_view>

namespace crashpad {

// Installs the crash handler through libmayday's C entry, for the product "vexa": on a crash a
// minidump is written into /tmp and the uploader is run with the dump, serviceUrl and logger.
// The texts are copied into buffers that live for the rest of the process. logger is the
// configuration's logger value, serviceUrl its mayday.service_url, version and commit the build's.
// A crash waits `uploaderTimeoutMs` for the uploader, then kills it.
void SetupBreakpadHandler(std::string_view logger, std::string_view serviceUrl,
                          std::string_view version, std::string_view commit,
                          uint32_t uploaderTimeoutMs);

}  // namespace crashpad
