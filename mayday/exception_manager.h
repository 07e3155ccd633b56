#pragma once
// ExceptionManager: the crash handler of the process. On a crash signal Breakpad writes a
// minidump into /tmp, then the dump callback runs the minidump uploader with the fixed arguments
// prepared at start-up plus the crash time, the dump path, the service URL and the logger value:
//
//   kiv-minidump-uploader -p<product> -v<version> -agit=<commit> -6 -aCrashTime=<seconds>
//       /tmp/<guid>.dmp <service URL> <logger>
//
// Every argument is cut to 255 bytes. Everything the callback needs is allocated before the crash:
// at crash time it only copies into the preallocated buffers, forks, executes and waits.

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "client/linux/handler/minidump_descriptor.h"

namespace google_breakpad {
class ExceptionHandler;
}

namespace kiv::rc {

// Closes every file descriptor from 3 up to the process's limit of open files minus one;
// 0, 1 and 2 stay open. Async-signal-safe.
void closeFileDescriptors();

// Main thread only: built once at start-up, before other threads exist; its callbacks then run in
// whichever thread crashes (or calls dump()).
class ExceptionManager {
 public:
  // Annotation key offered to callers of addAnnotation.
  static const char* const AGENT_ID_FIELD;

  // The uploader's argument list, kept ready before any crash.
  // Main thread only while it is filled; the dump callback appends and rolls back at crash time.
  class MinidumpUploadArgs {
   public:
    static constexpr int kMaxArgs = 32;   // the last slot holds the argv terminator
    static constexpr int kArgSize = 256;  // a NUL-terminated text of at most 255 bytes

    MinidumpUploadArgs(std::string_view logger, std::string_view serviceUrl,
                       std::string_view product, std::string_view version);
    ~MinidumpUploadArgs();
    MinidumpUploadArgs(const MinidumpUploadArgs&) = delete;
    MinidumpUploadArgs& operator=(const MinidumpUploadArgs&) = delete;

    // Appends text cut to 255 bytes; ignored once 31 arguments are stored. Async-signal-safe.
    void addArg(const char* text);
    void addArg(std::string_view text);

    int32_t count = 0;
    char* buffers[kMaxArgs] = {};
    std::string logger;
    std::string serviceUrl;
  };

  // What Breakpad hands back to the callbacks.
  struct CallbackContext {
    CallbackContext(bool enabled, std::string_view logger, std::string_view serviceUrl,
                    std::string_view product, std::string_view version, std::string uploaderPath);

    bool enabled;
    MinidumpUploadArgs args;
    std::string uploaderPath;
  };

  // Installs Breakpad's signal handlers (in-process dumps into /tmp) and prepares the uploader's
  // fixed arguments; withSix adds the "-6" flag.
  ExceptionManager(bool enabled, bool withSix, std::string_view logger, std::string_view serviceUrl,
                   std::string_view product, std::string_view version, std::string_view commit);
  ~ExceptionManager();
  ExceptionManager(const ExceptionManager&) = delete;
  ExceptionManager& operator=(const ExceptionManager&) = delete;

  // Adds the argument "-a" + key + "=" + value.
  void addAnnotation(std::string_view key, std::string_view value);
  // A non-empty url replaces the service URL used at the next dump; an empty one changes nothing.
  void setCrashReportUrl(std::string_view url);
  // Writes a minidump now, as if the process had received SIGABRT; the dump callback runs as for
  // a crash and the process goes on. Every call writes its own file.
  void dump();

  const CallbackContext& context() const { return context_; }

  // Given to Breakpad: returns the context's enabled flag.
  static bool filterCallback(void* context);
  // Given to Breakpad: runs the uploader for the dump just written; returns succeeded.
  static bool dumpCallback(const google_breakpad::MinidumpDescriptor& descriptor, void* context,
                           bool succeeded);

  // The uploader locations, in the order they are tried.
  static const char* const kUploaderPrimary;
  static const char* const kUploaderFallback;

 private:
  google_breakpad::MinidumpDescriptor descriptor_;
  CallbackContext context_;
  std::unique_ptr<google_breakpad::ExceptionHandler> handler_;
};

// The one manager of the process, set by SetupBreakpadHandler; null before.
ExceptionManager* exceptionManager();

}  // namespace kiv::rc
