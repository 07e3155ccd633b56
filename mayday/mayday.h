#pragma once
// The exported C entry of libmayday, the crash-report library.
//
// Main thread only, once, at start-up before other threads exist.

#ifdef __cplusplus
extern "C" {
#endif

// Installs the crash handler: from now on a crash signal writes a minidump into /tmp and runs the
// minidump uploader with the logger value, the service URL, the product, the version and the
// commit (all NUL-terminated). The handler lives for the rest of the process. Always returns 0.
// A second call keeps the handler of the first and changes nothing.
__attribute__((visibility("default"))) int SetupBreakpadHandler(const char* logger,
                                                                const char* serviceUrl,
                                                                const char* product,
                                                                const char* version,
                                                                const char* commit);

// How long a crash waits for the uploader before it kills it and lets the process end with the
// crash's signal (10000 ms by default; a value below 1 keeps the current one). Any thread, any
// time.
__attribute__((visibility("default"))) int SetMinidumpUploaderTimeoutMs(int ms);

#ifdef __cplusplus
}
#endif
