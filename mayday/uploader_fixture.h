#pragma once
// Test support for the crash-report tests: a fake minidump uploader installed where the library
// looks first, children that crash or dump, and Breakpad's own minidump reader.
//
// Main thread only (test code). The fake uploader is global state: tests that use it take the
// ctest resource lock "kiv-minidump-uploader".

#include <sys/types.h>

#include <functional>
#include <string>
#include <vector>

namespace kiv::rc::testing {

// One run of the fake uploader.
struct UploaderRun {
  std::vector<std::string> argv;  // argv[0] first
  std::string openFds;            // descriptors above 2 it found open, comma-separated
};

// Installs the fake uploader at /usr/local/bin/kiv-minidump-uploader and points it at a fresh
// record file (through the environment the crashing child inherits); removes both on destruction.
class FakeUploader {
 public:
  static constexpr const char* kPath = "/usr/local/bin/kiv-minidump-uploader";

  // Empty if the fake can be installed here; otherwise why not (not root, a real uploader).
  static std::string whyNotInstallable();

  FakeUploader();
  ~FakeUploader();
  FakeUploader(const FakeUploader&) = delete;
  FakeUploader& operator=(const FakeUploader&) = delete;

  // The runs recorded so far, in order.
  std::vector<UploaderRun> runs() const;

 private:
  std::string record_;
};

// How a child ended and what it wrote to standard error.
struct ChildResult {
  int status = 0;  // as from waitpid
  std::string err;
};

// Runs fn in a forked child whose standard error goes to a file; the child exits 0 after fn.
ChildResult runInChild(const std::function<void()>& fn);

// Runs the package's minidump_stackwalk on a dump.
struct Stackwalk {
  int exitCode = -1;
  std::string out;
};
Stackwalk stackwalk(const std::string& dumpPath);

// The fake uploader's binary, as built.
const char* fakeUploaderBinary();

}  // namespace kiv::rc::testing
