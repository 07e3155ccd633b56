/*
 * Measures the CPU time and resident memory of a process from its stat file under /proc.
 * Initialisation reads the file once and stores the CPU ticks and the time twice, as a fixed start
 * and as a moving previous point. Relative usage is computed against the previous point and moves
 * it forward; total usage is computed against the start and changes nothing. Initialisation has to
 * succeed before either figure means anything.
 */
#include "emu/core/res_monitor.h"

#include <fmt/core.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <fstream>
#include <sstream>
#include <vector>

namespace emu {

namespace {

// Read once when the program starts.
const int64_t g_pageSize = [] {
  long v = sysconf(_SC_PAGESIZE);
  return v > 0 ? static_cast<int64_t>(v) : int64_t{4096};
}();

// The kernel's clock ticks per second (100 on every Linux build this runs on).
const double g_clockTicks = [] {
  long v = sysconf(_SC_CLK_TCK);
  return v > 0 ? static_cast<double>(v) : 100.0;
}();

// Parses a signed 64-bit decimal number; the error text follows the usual integer parser's form.
Result<int64_t> ParseInt64(const std::string& s) {
  // The characters are checked by hand because strtoll would skip leading blanks and stop quietly
  // at the first bad one: "12x" is an error here, not 12. An empty string or a lone sign is
  // refused as well.
  const char* syntax = "invalid syntax";
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) i = 1;
  if (i == s.size()) return Error(fmt::format("strconv.ParseInt: parsing \"{}\": {}", s, syntax));
  for (std::size_t k = i; k < s.size(); ++k) {
    if (s[k] < '0' || s[k] > '9') {
      return Error(fmt::format("strconv.ParseInt: parsing \"{}\": {}", s, syntax));
    }
  }
  // strtoll sets errno on overflow but doesn't clear it on success, so an old ERANGE would look
  // like a failure.
  errno = 0;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (errno == ERANGE) {
    return Error(fmt::format("strconv.ParseInt: parsing \"{}\": value out of range", s));
  }
  return static_cast<int64_t>(v);
}

double Seconds(std::chrono::steady_clock::duration d) {
  return std::chrono::duration<double>(d).count();
}

}  // namespace

Result<ProcStatSample> ParseProcStat(const std::string& content, int64_t pageSize) {
  // Split at single blanks into at most 25 parts; the last part holds the rest of the line.
  std::vector<std::string> parts;
  std::size_t pos = 0;
  while (parts.size() < 24) {
    std::size_t sp = content.find(' ', pos);
    if (sp == std::string::npos) break;
    parts.push_back(content.substr(pos, sp - pos));
    pos = sp + 1;
  }
  parts.push_back(content.substr(pos));
  // With exactly 24 parts, the one at index 23 would run to the end of the text, newline included.
  // The 25th part guarantees that it ends at a blank.
  if (parts.size() < 25) {
    return Error(fmt::format("expected at least 25 parts in stat file, got: {}", parts.size()));
  }
  // Indexes count from 0, one less than the field numbers in the proc manual page.
  static constexpr struct {
    int index;
    const char* msg;
  } kFields[] = {
      {13, "could not parse utime, error"},    {14, "could not parse ktime, error"},
      {15, "could not parse cutime, error"},   {16, "could not parse cktime, error"},
      {23, "could not parse rssPages, error"},
  };
  int64_t v[5] = {};
  for (int i = 0; i < 5; ++i) {
    auto r = ParseInt64(parts[kFields[i].index]);
    if (!r.ok()) return Error(kFields[i].msg, r.error());
    v[i] = *r;
  }
  ProcStatSample s;
  // Includes user and kernel time of children already waited for.
  s.cpuTicks = v[0] + v[1] + v[2] + v[3];
  s.rssBytes = v[4] * pageSize;
  return s;
}

Error ResMonitor::Init() {
  return InitWithPath(fmt::format("/proc/{}/stat", getpid()));
}

Error ResMonitor::InitWithPath(std::string path) {
  // A failed read puts the old path back and leaves the baselines untouched.
  std::string old = std::move(statFilename);
  statFilename = std::move(path);
  auto r = Read();
  if (!r.ok()) {
    statFilename = std::move(old);
    return r.error();
  }
  startTime = prevTime = Now();
  startCpuTicks = prevCpuTicks = r->cpuTicks;
  return {};
}

Result<ProcStatSample> ResMonitor::Read() const {
  errno = 0;
  std::ifstream f(statFilename, std::ios::binary);
  // Saved at once, before later calls can overwrite it.
  int err = errno;
  std::ostringstream ss;
  if (f) {
    ss << f.rdbuf();
    if (f.bad()) err = EIO;
  }
  if (!f || f.bad()) {
    std::string text = std::strerror(err ? err : ENOENT);
    if (!text.empty())
      text[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(text[0])));
    return Error(fmt::format("could not read stats file {}, errort", statFilename),
                 Error(fmt::format("open {}: {}", statFilename, text)));
  }
  return ParseProcStat(ss.str(), g_pageSize);
}

Result<ResUsageRelative> ResMonitor::GetUsageRelative() {
  auto r = Read();
  if (!r.ok()) return r.error();
  auto now = Now();
  double elapsed = Seconds(now - prevTime);
  // Avoids dividing by zero; the previous point stays, so the ticks count in the next call.
  if (elapsed <= 0) return ResUsageRelative{};
  ResUsageRelative u;
  // With 100 ticks per second, 50 ticks over 2 s are 0.5 s of CPU, or 25 percent. Several busy
  // threads can exceed 100.
  u.cpuPercent = (static_cast<double>(r->cpuTicks - prevCpuTicks) / g_clockTicks) * 100 / elapsed;
  u.rssBytes = r->rssBytes;
  prevCpuTicks = r->cpuTicks;
  prevTime = now;
  return u;
}

Result<ResUsageTotal> ResMonitor::GetUsageTotal() {
  auto r = Read();
  if (!r.ok()) return r.error();
  ResUsageTotal u;
  u.cpuSeconds = static_cast<double>(r->cpuTicks - startCpuTicks) / g_clockTicks;
  u.elapsedSeconds = Seconds(Now() - startTime);
  u.rssBytes = r->rssBytes;
  return u;
}

}  // namespace emu
