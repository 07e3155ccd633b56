// The registry of named loggers and the one destination they share. Thread-safe: one mutex guards
// the map and the destination choice; it is not taken to write entries.
//
// The process uses one registry (Default(), behind the free functions of logger.h). Tests build
// their own with a different default directory, size limit or clock.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/log/logger.h"
#include "emu/log/rotating_file.h"
#include "emu/util/mutex.h"

namespace emu {

// Thread-safe. Entries to standard output, one fwrite and fflush per entry.
class StdoutSink : public LogSink {
 public:
  void Write(std::string_view line) override;
  void Sync() override;

 private:
  std::mutex mu_;
};

// Thread-safe. Loggers are never removed; references to them stay valid for the registry's life.
class LoggerRegistry {
 public:
  struct Options {
    std::string default_dir = "/tmp/veltro";  // where the default time-stamped file goes
    int64_t max_bytes = RotatingFile::kDefaultMaxBytes;
    LogClock clock = nullptr;  // entry time stamps; null: the system clock
  };

  LoggerRegistry() : LoggerRegistry(Options{}) {}
  explicit LoggerRegistry(Options opts);
  LoggerRegistry(const LoggerRegistry&) = delete;
  LoggerRegistry& operator=(const LoggerRegistry&) = delete;

  // See SetLoggerOutput in logger.h.
  void SetOutput(std::string_view text);
  Logger& GetOrCreate(std::string_view service, Level level);
  Logger* Find(std::string_view service);
  std::vector<ServiceLoggerInfo> Info();
  void Sync();

  // The shared rotating file, or null while there is none.
  RotatingFile* File();

  // The process-wide registry; never destroyed.
  static LoggerRegistry& Default();

 private:
  const Options opts_;
  Mutex mu_;
  bool stdout_ VEXA_GUARDED_BY(mu_) = false;
  StdoutSink stdout_sink_;
  std::unique_ptr<RotatingFile> file_ VEXA_GUARDED_BY(mu_);
  std::map<std::string, std::unique_ptr<Logger>, std::less<>> loggers_ VEXA_GUARDED_BY(mu_);
};

}  // namespace emu
