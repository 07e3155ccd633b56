// Runs a program to its end for process-level tests: captures standard output and standard error
// and the exit status. Thread-safe (no shared state).
#pragma once

#include <chrono>
#include <string>
#include <vector>

namespace vexatest {

struct ProcessResult {
  std::string out;
  std::string err;
  int status = -1;       // exit status, or -1 when the process did not exit normally
  bool timedOut = false;  // killed at the deadline
};

// Runs argv[0] with the arguments argv[1..] in `cwd` (empty: the current directory). A process
// still running after `limit` is killed.
ProcessResult RunProcess(const std::vector<std::string>& argv, const std::string& cwd = "",
                         std::chrono::milliseconds limit = std::chrono::seconds(20));

// A fresh empty directory under the system's temporary directory, removed by the destructor.
class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;
  const std::string& path() const { return path_; }
  // Writes `content` to the file `name` inside the directory and returns its path.
  std::string Write(const std::string& name, const std::string& content) const;

 private:
  std::string path_;
};

}  // namespace vexatest
