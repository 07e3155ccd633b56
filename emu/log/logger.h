// Named, levelled loggers that write one JSON object per line to one shared destination (standard
// output or a size-rotating file), and the process-wide registry that hands them out.
//
// An entry below a logger's level costs one relaxed atomic load when the level is checked before
// the entry is built: use the EMU_LOG* macros (or test Enabled() yourself) on hot paths, since the
// fields of a plain Info(...) call are built before the call is made.
//
//   auto& log = emu::GetOrCreateLogger("udp_veth", emu::Level::Warn);
//   EMU_LOG_INFO(log, "socket opened", {"port", port}, {"rcvbuf", size});
//   log.Warn("batch dropped", {{"queue", "rx"}});
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/error.h"
#include "emu/util/source_location.h"

namespace emu {

// Levels, lowest first. An entry is written when its level is at or above the logger's level.
enum class Level : int8_t {
  Debug = -1,
  Info = 0,
  Warn = 1,
  Error = 2,
  DPanic = 3,
  Panic = 4,
  Fatal = 5
};

// The lower-case name of a level as written in entries: "debug", "info", ... "fatal".
std::string_view LevelName(Level l);
// Parses a level name in any letter case; an empty text means info. Anything else: no value.
std::optional<Level> ParseLevel(std::string_view text);
// The same, with the error text the logger commands answer: unrecognized level: "loud".
Result<Level> ParseLevelOrError(std::string_view text);

// One key-value pair of an entry. Values are written in the entry's JSON form; durations belong
// in entries as seconds (use LogSeconds).
struct LogField {
  std::string key;
  nlohmann::ordered_json value;
};

// A duration as floating-point seconds, the form durations take inside entries.
template <class Rep, class Period>
double LogSeconds(std::chrono::duration<Rep, Period> d) {
  return std::chrono::duration<double>(d).count();
}

// Where entries go. Thread-safe: Write hands over one whole line (newline included) at a time and
// lines of concurrent writers never interleave.
class LogSink {
 public:
  virtual ~LogSink() = default;
  // Writes one entry; failures are dropped silently.
  virtual void Write(std::string_view line) = 0;
  // Flushes anything buffered to the destination.
  virtual void Sync() = 0;
};

// The clock of entry time stamps (tests inject a fixed one).
using LogClock = std::chrono::system_clock::time_point (*)();

// Thread-safe. One named logger. Never destroyed once registered.
class Logger {
 public:
  // `sink` must outlive the logger. A null clock means the system clock.
  Logger(std::string service, Level level, LogSink* sink, LogClock clock = nullptr);
  Logger(const Logger&) = delete;
  Logger& operator=(const Logger&) = delete;

  // One relaxed atomic load.
  bool Enabled(Level l) const {
    return static_cast<int8_t>(l) >= level_.load(std::memory_order_relaxed);
  }
  void SetLevel(Level l) { level_.store(static_cast<int8_t>(l), std::memory_order_relaxed); }
  Level GetLevel() const { return static_cast<Level>(level_.load(std::memory_order_relaxed)); }

  // Caller annotation: entries carry "caller" (last directory/file:line of the logging call).
  void SetCaller(bool on) { caller_.store(on, std::memory_order_relaxed); }
  bool Caller() const { return caller_.load(std::memory_order_relaxed); }

  // Writes an entry when `l` is enabled. Fatal ends the process with status 1 after the entry is
  // written and every logger flushed; Panic flushes and aborts the process.
  void Log(Level l, std::string_view msg, std::initializer_list<LogField> fields = {},
           emu::SourceLocation loc = emu::SourceLocation::current());
  void Debug(std::string_view msg, std::initializer_list<LogField> fields = {},
             emu::SourceLocation loc = emu::SourceLocation::current()) {
    if (Enabled(Level::Debug)) Write(Level::Debug, msg, fields, loc);
  }
  void Info(std::string_view msg, std::initializer_list<LogField> fields = {},
            emu::SourceLocation loc = emu::SourceLocation::current()) {
    if (Enabled(Level::Info)) Write(Level::Info, msg, fields, loc);
  }
  void Warn(std::string_view msg, std::initializer_list<LogField> fields = {},
            emu::SourceLocation loc = emu::SourceLocation::current()) {
    if (Enabled(Level::Warn)) Write(Level::Warn, msg, fields, loc);
  }
  void Error(std::string_view msg, std::initializer_list<LogField> fields = {},
             emu::SourceLocation loc = emu::SourceLocation::current()) {
    if (Enabled(Level::Error)) Write(Level::Error, msg, fields, loc);
  }

  const std::string& Name() const { return service_; }
  // Flushes the destination.
  void Sync() { sink_->Sync(); }

 private:
  void Write(Level l, std::string_view msg, std::initializer_list<LogField> fields,
             const emu::SourceLocation& loc);

  std::atomic<int8_t> level_;
  std::atomic<bool> caller_{false};
  const std::string service_;
  LogSink* const sink_;
  const LogClock clock_;
};

// {"service": name, "level": level name} of one registered logger.
struct ServiceLoggerInfo {
  std::string service;
  std::string level;
};
void to_json(nlohmann::json& j, const ServiceLoggerInfo& i);
void to_json(nlohmann::ordered_json& j, const ServiceLoggerInfo& i);

// ---- The process-wide registry (thread-safe; one mutex, taken only by the calls below). ----

// Chooses the destination once, before any logger exists: "" keeps the default (a time-stamped
// file in /tmp/veltro), "stdout" in any letter case selects standard output, any other text is the
// rotating file's name. Called after a logger exists: fatal "Logger created before setting output".
void SetLoggerOutput(std::string_view text);
// The logger of `service`, created with `level` on first use (`level` is ignored afterwards).
Logger& GetOrCreateLogger(std::string_view service, Level level);
// The logger of `service`, created at info on first use.
Logger& GetLogger(std::string_view service);
// The logger of `service` if registered, else null (never creates).
Logger* FindLogger(std::string_view service);
// One record per registered logger, in no particular order.
std::vector<ServiceLoggerInfo> GetLoggersInfo();
// Flushes every logger's destination.
void SyncLoggers();

}  // namespace emu

// Level-checked logging: the message and the fields are evaluated only when the level is enabled.
// Fields are brace pairs: EMU_LOG(log, emu::Level::Info, "msg", {"k", 1}, {"k2", "v"}).
#define EMU_LOG(logger, level, msg, ...)                                      \
  do {                                                                        \
    ::emu::Logger& emu_log_l_ = (logger);                                     \
    if (emu_log_l_.Enabled(level)) emu_log_l_.Log(level, msg, {__VA_ARGS__}); \
  } while (0)
#define EMU_LOG_DEBUG(logger, msg, ...) EMU_LOG(logger, ::emu::Level::Debug, msg, __VA_ARGS__)
#define EMU_LOG_INFO(logger, msg, ...) EMU_LOG(logger, ::emu::Level::Info, msg, __VA_ARGS__)
#define EMU_LOG_WARN(logger, msg, ...) EMU_LOG(logger, ::emu::Level::Warn, msg, __VA_ARGS__)
#define EMU_LOG_ERROR(logger, msg, ...) EMU_LOG(logger, ::emu::Level::Error, msg, __VA_ARGS__)
