/*
 * Filters entries by level, encodes each accepted one into a per-thread buffer and hands the
 * finished line to the sink. Level names are converted in both directions from the single table in
 * LevelName. The free functions at the end forward to the default registry, which Write also uses
 * to flush the registered loggers before it ends the process.
 */
#include "emu/log/logger.h"

#include <cstdio>
#include <cstdlib>

#include "emu/log/log_entry.h"
#include "emu/log/logger_registry.h"
#include "emu/util/fatal.h"

namespace emu {

std::string_view LevelName(Level l) {
  switch (l) {
    case Level::Debug:
      return "debug";
    case Level::Info:
      return "info";
    case Level::Warn:
      return "warn";
    case Level::Error:
      return "error";
    case Level::DPanic:
      return "dpanic";
    case Level::Panic:
      return "panic";
    case Level::Fatal:
      return "fatal";
  }
  // Reached only by a value cast from outside the enumerators.
  return "unknown";
}

std::optional<Level> ParseLevel(std::string_view text) {
  if (text.empty()) return Level::Info;
  std::string lower(text);
  for (char& c : lower) {
    // Only ASCII letters are folded, so the result does not depend on the locale.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  // The bounds are the numeric values of Debug and Fatal; a level added outside them would not be
  // parsed until they are widened.
  for (int i = -1; i <= 5; ++i) {
    Level l = static_cast<Level>(i);
    if (lower == LevelName(l)) return l;
  }
  return std::nullopt;
}

namespace {
// The text in double quotes with Go-style escapes, as a %q format writes it.
std::string Quote(std::string_view s) {
  std::string out = "\"";
  // Unsigned bytes keep values from 0x80 up out of the control-character test below, so UTF-8 text
  // passes through unchanged.
  for (unsigned char c : s) {
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\a':
        out += "\\a";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\v':
        out += "\\v";
        break;
      default:
        if (c < 0x20 || c == 0x7f) {
          // An escape such as \x1f takes four characters plus the NUL, which fits in 8.
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\x%02x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  out += '"';
  return out;
}
}  // namespace

Result<Level> ParseLevelOrError(std::string_view text) {
  if (auto l = ParseLevel(text)) return *l;
  return emu::Error("unrecognized level: " + Quote(text));
}

Logger::Logger(std::string service, Level level, LogSink* sink, LogClock clock)
    : level_(static_cast<int8_t>(level)),
      service_(std::move(service)),
      sink_(sink),
      clock_(clock) {}

void Logger::Log(Level l, std::string_view msg, std::initializer_list<LogField> fields,
                 emu::SourceLocation loc) {
  // The level check comes first, so on a logger set to Fatal a Panic entry is neither written nor
  // aborts the process.
  if (Enabled(l)) Write(l, msg, fields, loc);
}

void Logger::Write(Level l, std::string_view msg, std::initializer_list<LogField> fields,
                   const emu::SourceLocation& loc) {
  // Each thread reuses its own buffer, so encoding needs no lock and the string's capacity carries
  // over between entries.
  thread_local std::string line;
  line.clear();
  auto now = clock_ ? clock_() : std::chrono::system_clock::now();
  std::string caller = Caller() ? FormatCaller(loc) : std::string();
  EncodeLogEntry(line, l, now, caller, msg, service_, fields);
  sink_->Write(line);
  if (l == Level::Panic) {
    // This logger's own sink is flushed directly because a logger can be constructed without being
    // registered, and SyncLoggers goes through the registry.
    sink_->Sync();
    SyncLoggers();
    std::abort();
  }
  if (l == Level::Fatal) {
    sink_->Sync();
    SyncLoggers();
    // _Exit skips exit handlers and static destructors, so whatever the sinks buffer must be
    // flushed before this point. DPanic has no such branch and is only logged.
    std::_Exit(1);
  }
}

void to_json(nlohmann::json& j, const ServiceLoggerInfo& i) {
  j = nlohmann::json{{"service", i.service}, {"level", i.level}};
}
void to_json(nlohmann::ordered_json& j, const ServiceLoggerInfo& i) {
  j = nlohmann::ordered_json{{"service", i.service}, {"level", i.level}};
}

void SetLoggerOutput(std::string_view text) {
  LoggerRegistry::Default().SetOutput(text);
}
Logger& GetOrCreateLogger(std::string_view service, Level level) {
  return LoggerRegistry::Default().GetOrCreate(service, level);
}
Logger& GetLogger(std::string_view service) {
  return LoggerRegistry::Default().GetOrCreate(service, Level::Info);
}
Logger* FindLogger(std::string_view service) {
  return LoggerRegistry::Default().Find(service);
}
std::vector<ServiceLoggerInfo> GetLoggersInfo() {
  return LoggerRegistry::Default().Info();
}
void SyncLoggers() {
  LoggerRegistry::Default().Sync();
}

}  // namespace emu
