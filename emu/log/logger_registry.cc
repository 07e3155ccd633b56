/*
 * Keeps named loggers and the single destination they all write to. GetOrCreate gives each new
 * logger a pointer to a sink the registry owns, so a log entry goes straight to that sink without
 * taking the registry mutex. The destination must be settled by the first GetOrCreate: SetOutput
 * may pick standard output or a named file before then, otherwise a time-stamped file is made.
 */
#include "emu/log/logger_registry.h"

#include <cstdio>

#include "emu/log/log_entry.h"
#include "emu/util/fatal.h"

namespace emu {

void StdoutSink::Write(std::string_view line) {
  std::lock_guard lk(mu_);
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

void StdoutSink::Sync() {
  std::lock_guard lk(mu_);
  std::fflush(stdout);
}

LoggerRegistry::LoggerRegistry(Options opts) : opts_(std::move(opts)) {}

LoggerRegistry& LoggerRegistry::Default() {
  static LoggerRegistry* r = new LoggerRegistry();  // never freed: loggers live to the end
  return *r;
}

void LoggerRegistry::SetOutput(std::string_view text) {
  if (text.empty()) return;
  MutexLock lk(mu_);
  // Existing loggers hold the sink pointer they were built with, so a later change would leave
  // them on the old destination.
  if (!loggers_.empty()) Fatal("Logger created before setting output");
  // Only the comparison uses the lowered copy: "Stdout" matches, while a path keeps its case.
  std::string lower(text);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  if (lower == "stdout") {
    stdout_ = true;
    return;  // a file writer would never be written to: none is made
  }
  RotatingFile::Options fo;
  fo.filename = std::string(text);
  fo.max_bytes = opts_.max_bytes;
  file_ = std::make_unique<RotatingFile>(std::move(fo));
}

Logger& LoggerRegistry::GetOrCreate(std::string_view service, Level level) {
  MutexLock lk(mu_);
  // For a name already present, `level` is ignored.
  if (auto it = loggers_.find(service); it != loggers_.end()) return *it->second;
  LogSink* sink = &stdout_sink_;
  if (!stdout_) {
    if (!file_) {
      RotatingFile::Options fo;
      auto now = opts_.clock ? opts_.clock() : std::chrono::system_clock::now();
      fo.filename = opts_.default_dir + "/" + FormatFileTime(now, false) + ".log";
      fo.max_bytes = opts_.max_bytes;
      file_ = std::make_unique<RotatingFile>(std::move(fo));
    }
    sink = file_.get();
  }
  auto l = std::make_unique<Logger>(std::string(service), level, sink, opts_.clock);
  // Taken before the move; the logger stays at the same heap address when its unique_ptr goes into
  // the map.
  Logger& ref = *l;
  loggers_.emplace(std::string(service), std::move(l));
  return ref;
}

Logger* LoggerRegistry::Find(std::string_view service) {
  MutexLock lk(mu_);
  auto it = loggers_.find(service);
  return it == loggers_.end() ? nullptr : it->second.get();
}

std::vector<ServiceLoggerInfo> LoggerRegistry::Info() {
  MutexLock lk(mu_);
  std::vector<ServiceLoggerInfo> out;
  out.reserve(loggers_.size());
  for (const auto& [name, l] : loggers_)
    out.push_back({name, std::string(LevelName(l->GetLevel()))});
  return out;
}

void LoggerRegistry::Sync() {
  MutexLock lk(mu_);
  // All loggers share one destination: flush it once.
  if (loggers_.empty()) return;
  if (stdout_) {
    stdout_sink_.Sync();
  } else if (file_) {
    file_->Sync();
  }
}

RotatingFile* LoggerRegistry::File() {
  MutexLock lk(mu_);
  return file_.get();
}

}  // namespace emu
