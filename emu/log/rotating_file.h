// A log destination that appends to one file and rotates it by size. Thread-safe.
//
// A write that would take the file beyond `max_bytes` first renames the file to a rotated name
// and starts a new one. A rotated file is named after the file's base name, a dash, the rotation
// time in UTC and the file's extension:
//   /var/log/app.log  ->  /var/log/app-2024-03-13T14-22-15.123.log  ->  ...log.gz
// A background thread owned by the writer compresses rotated files with gzip (the ".gz" file
// replaces the plain one) and deletes the oldest rotated files beyond `max_backups`. Rotations
// within the same millisecond get distinct names (the later one is stamped a millisecond on).
//
// The file is opened at the first write: its directory is created when missing and an existing
// file is appended to (rotated first when the write would take it beyond the limit). An entry
// larger than the limit is written alone into a fresh file rather than dropped. Write errors are
// dropped silently; a file that cannot be opened is retried at the next write.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "emu/log/logger.h"

namespace emu {

// Thread-safe.
class RotatingFile : public LogSink {
 public:
  static constexpr int64_t kDefaultMaxBytes = 300LL * 1024 * 1024;
  static constexpr int kDefaultMaxBackups = 5;

  struct Options {
    std::string filename;
    int64_t max_bytes = kDefaultMaxBytes;
    int max_backups = kDefaultMaxBackups;  // rotated files kept; older ones are deleted
    bool compress = true;                  // gzip rotated files
  };

  explicit RotatingFile(Options opts);
  // Stops the compression thread after the work it has started.
  ~RotatingFile() override;
  RotatingFile(const RotatingFile&) = delete;
  RotatingFile& operator=(const RotatingFile&) = delete;

  void Write(std::string_view line) override;
  void Sync() override;

  const std::string& Filename() const { return opts_.filename; }
  // Waits until every rotation so far has been compressed and pruned; false on timeout.
  bool WaitIdle(std::chrono::milliseconds timeout);

  // The rotated name of `filename` for rotation time `t`.
  static std::string BackupName(const std::string& filename,
                                std::chrono::system_clock::time_point t);
  // The rotated files of `filename` now on disk (plain and ".gz"), oldest first.
  static std::vector<std::string> ListBackups(const std::string& filename);

 private:
  void OpenLocked(size_t next_write);
  void RotateLocked();
  void MillLoop(std::stop_token st);
  void MillOnce();

  const Options opts_;
  std::mutex mu_;  // guards the file and everything below up to the mill's state
  int fd_ = -1;
  int64_t size_ = 0;
  std::chrono::system_clock::time_point last_rotation_{};

  std::mutex mill_mu_;
  std::condition_variable_any mill_cv_;
  uint64_t mill_requested_ = 0;  // guarded by mill_mu_
  uint64_t mill_done_ = 0;       // guarded by mill_mu_
  std::jthread mill_;            // declared last: started after the state above exists
};

}  // namespace emu
