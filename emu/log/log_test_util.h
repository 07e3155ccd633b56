// Helpers of the tests that check what was logged: a sink that keeps the entries, a temporary
// directory removed afterwards and file readers.
#pragma once

#include <zlib.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "emu/log/logger.h"

namespace emu::logtest {

// Thread-safe. A log destination that keeps every entry written to it, as written (one JSON line
// with its newline).
class CaptureSink : public LogSink {
 public:
  void Write(std::string_view line) override {
    std::lock_guard lk(mu_);
    lines_.emplace_back(line);
  }
  void Sync() override {
    std::lock_guard lk(mu_);
    ++syncs_;
  }

  std::vector<std::string> Lines() const {
    std::lock_guard lk(mu_);
    return lines_;
  }
  int Syncs() const {
    std::lock_guard lk(mu_);
    return syncs_;
  }
  void Clear() {
    std::lock_guard lk(mu_);
    lines_.clear();
  }
  // True when some entry holds `text`.
  bool Has(std::string_view text) const {
    std::lock_guard lk(mu_);
    for (const auto& l : lines_) {
      if (l.find(text) != std::string::npos) return true;
    }
    return false;
  }
  // The decoded entries whose "msg" is `msg`.
  std::vector<nlohmann::json> With(std::string_view msg) const {
    std::vector<nlohmann::json> out;
    for (auto& j : Entries()) {
      if (j.value("msg", "") == msg) out.push_back(std::move(j));
    }
    return out;
  }
  // The messages that start with `prefix`.
  std::vector<std::string> MsgsWithPrefix(std::string_view prefix) const {
    std::vector<std::string> out;
    for (const auto& j : Entries()) {
      std::string m = j.value("msg", "");
      if (m.starts_with(prefix)) out.push_back(std::move(m));
    }
    return out;
  }

 private:
  // Every entry that decodes as a JSON object.
  std::vector<nlohmann::json> Entries() const {
    std::vector<nlohmann::json> out;
    for (const auto& l : Lines()) {
      auto j = nlohmann::json::parse(l, nullptr, false);
      if (j.is_object()) out.push_back(std::move(j));
    }
    return out;
  }

  mutable std::mutex mu_;
  std::vector<std::string> lines_;
  int syncs_ = 0;
};

// A fresh directory under /tmp, removed with its contents when the object goes.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/emu_log_test_XXXXXX";
    char* p = ::mkdtemp(tmpl);
    path_ = p ? p : "/tmp/emu_log_test_failed";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The decompressed content of a gzip file ("" on error, with *ok false).
inline std::string ReadGz(const std::string& path, bool* ok = nullptr) {
  gzFile gz = gzopen(path.c_str(), "rb");
  if (ok) *ok = gz != nullptr;
  if (!gz) return {};
  std::string out;
  char buf[65536];
  int n;
  while ((n = gzread(gz, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  if (n < 0 && ok) *ok = false;
  gzclose(gz);
  return out;
}

inline std::vector<std::string> SplitLines(const std::string& s) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < s.size()) {
    size_t nl = s.find('\n', start);
    if (nl == std::string::npos) {
      out.push_back(s.substr(start));  // an unterminated tail shows as its own line
      break;
    }
    out.push_back(s.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

}  // namespace emu::logtest
