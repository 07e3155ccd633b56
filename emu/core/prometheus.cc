#include "emu/core/prometheus.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>

#include "emu/log/logger.h"
#include "emu/util/fatal.h"
#include "emu/util/json_text.h"

namespace emu {

// ---- names ----

namespace {

bool IsLower(unsigned char c) {
  return c >= 'a' && c <= 'z';
}
bool IsUpper(unsigned char c) {
  return c >= 'A' && c <= 'Z';
}
bool IsDigit(unsigned char c) {
  return c >= '0' && c <= '9';
}
bool IsSpace(unsigned char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}

bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    bool ok = IsLower(c) || IsUpper(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool ValidLabelName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    bool ok = IsLower(c) || IsUpper(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

bool ValidUtf8(std::string_view s) {
  size_t i = 0;
  while (i < s.size()) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    size_t n;
    uint32_t cp;
    if (c < 0x80) {
      ++i;
      continue;
    } else if ((c & 0xE0) == 0xC0) {
      n = 1, cp = c & 0x1F;
    } else if ((c & 0xF0) == 0xE0) {
      n = 2, cp = c & 0x0F;
    } else if ((c & 0xF8) == 0xF0) {
      n = 3, cp = c & 0x07;
    } else {
      return false;
    }
    if (i + n >= s.size()) return false;  // the sequence is cut short
    for (size_t k = 1; k <= n; ++k) {
      unsigned char d = static_cast<unsigned char>(s[i + k]);
      if ((d & 0xC0) != 0x80) return false;
      cp = (cp << 6) | (d & 0x3F);
    }
    if ((n == 1 && cp < 0x80) || (n == 2 && cp < 0x800) || (n == 3 && cp < 0x10000) ||
        cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

std::string EscapeHelp(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

std::string EscapeLabelValue(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (c == '\\')
      out += "\\\\";
    else if (c == '\n')
      out += "\\n";
    else if (c == '"')
      out += "\\\"";
    else
      out += c;
  }
  return out;
}

void AppendValue(std::string& out, double v) {
  if (std::isnan(v))
    out += "NaN";
  else if (std::isinf(v))
    out += v > 0 ? "+Inf" : "-Inf";
  else
    fmt::format_to(std::back_inserter(out), "{}", v);
}

const char* TypeText(PromType t) {
  return t == PromType::kCounter ? "counter" : "gauge";
}

}  // namespace

std::string CamelCase(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && IsSpace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && IsSpace(static_cast<unsigned char>(s[e - 1]))) --e;
  std::string out;
  out.reserve(e - b);
  bool cap = true;
  bool prevUpper = false;
  for (size_t i = b; i < e; ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (IsLower(c)) {
      out += cap ? static_cast<char>(c - 'a' + 'A') : static_cast<char>(c);
      cap = false;
    } else if (IsUpper(c)) {
      out += (!cap && prevUpper) ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      cap = false;
    } else if (IsDigit(c)) {
      out += static_cast<char>(c);
      cap = true;
    } else {
      cap = c == '_' || c == ' ' || c == '-' || c == '.';
    }
    prevUpper = IsUpper(c);
  }
  return out;
}

// ---- registry ----

Result<PromRegistry::Handle> PromRegistry::Register(PromMetric m) {
  if (!ValidMetricName(m.Name)) {
    return Error(fmt::format("\"{}\" is not a valid metric name", m.Name));
  }
  for (const auto& [k, v] : m.Labels) {
    if (!ValidLabelName(k)) return Error(fmt::format("\"{}\" is not a valid label name", k));
    if (!ValidUtf8(v)) {
      return Error(fmt::format("label value \"{}\" is not valid UTF-8", EscapeLabelValue(v)));
    }
  }
  if (!ValidUtf8(m.Help)) return Error(fmt::format("help of \"{}\" is not valid UTF-8", m.Name));
  std::lock_guard lk(mu_);
  auto it = families_.find(m.Name);
  if (it != families_.end()) {
    Family& f = it->second;
    if (f.help != m.Help || f.type != m.Type) {
      return Error(fmt::format(
          "a previously registered metric named \"{}\" has a different help text or type", m.Name));
    }
    if (f.metrics.count(m.Labels)) {
      return Error(fmt::format("duplicate metrics collector registration attempted: {}", m.Name));
    }
  }
  auto h = std::make_shared<const PromMetric>(std::move(m));
  if (it == families_.end()) {
    it = families_.emplace(h->Name, Family{h->Help, h->Type, {}}).first;
  }
  it->second.metrics.emplace(h->Labels, h);
  return h;
}

bool PromRegistry::Unregister(const Handle& h) {
  if (!h) return false;
  std::lock_guard lk(mu_);
  auto it = families_.find(h->Name);
  if (it == families_.end()) return false;
  auto mit = it->second.metrics.find(h->Labels);
  if (mit == it->second.metrics.end() || mit->second != h) return false;
  it->second.metrics.erase(mit);
  if (it->second.metrics.empty()) families_.erase(it);
  return true;
}

void PromRegistry::AddPreGather(std::function<void()> fn) {
  std::lock_guard lk(mu_);
  preGather_.push_back(std::move(fn));
}

size_t PromRegistry::Size() const {
  std::lock_guard lk(mu_);
  size_t n = 0;
  for (const auto& [name, f] : families_) n += f.metrics.size();
  return n;
}

std::string PromRegistry::Gather() {
  std::lock_guard lk(mu_);
  for (auto& fn : preGather_) fn();
  std::string out;
  out.reserve(families_.size() * 128);
  for (const auto& [name, f] : families_) {
    out += "# HELP ";
    out += name;
    out += ' ';
    out += EscapeHelp(f.help);
    out += "\n# TYPE ";
    out += name;
    out += ' ';
    out += TypeText(f.type);
    out += '\n';
    for (const auto& [labels, m] : f.metrics) {
      out += name;
      if (!labels.empty()) {
        out += '{';
        bool first = true;
        for (const auto& [k, v] : labels) {
          if (!first) out += ',';
          first = false;
          out += k;
          out += "=\"";
          out += EscapeLabelValue(v);
          out += '"';
        }
        out += '}';
      }
      out += ' ';
      AppendValue(out, m->Value ? m->Value() : 0.0);
      out += '\n';
    }
  }
  return out;
}

// ---- process metrics ----

namespace {

// What one read of /proc gives; zero fields when a read failed.
struct ProcStats {
  double cpuSeconds = 0;
  double residentBytes = 0;
  double virtualBytes = 0;
  double virtualMaxBytes = 0;
  double openFds = 0;
  double maxFds = 0;
  double startTime = 0;
};

double BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

double RlimitSoft(int resource) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY)
    return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(rl.rlim_cur);
}

void ReadProcStats(ProcStats& s, double bootTime) {
  static const double kTck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));
  s = ProcStats{};
  std::ifstream in("/proc/self/stat");
  std::string line;
  if (std::getline(in, line)) {
    // The command name (field 2) may hold blanks and parentheses: the fields start after the last
    // ')'. Field 3 (state) is index 0 of what follows.
    size_t p = line.rfind(')');
    if (p != std::string::npos) {
      std::istringstream f(line.substr(p + 1));
      std::vector<std::string> v;
      std::string w;
      while (f >> w) v.push_back(w);
      auto field = [&](int n) -> double {
        size_t i = static_cast<size_t>(n - 3);
        return i < v.size() ? std::strtod(v[i].c_str(), nullptr) : 0.0;
      };
      s.cpuSeconds = (field(14) + field(15)) / kTck;
      s.startTime = bootTime + field(22) / kTck;
      s.virtualBytes = field(23);
      s.residentBytes = field(24) * kPage;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    s.openFds = static_cast<double>(n);
  }
  s.maxFds = RlimitSoft(RLIMIT_NOFILE);
  s.virtualMaxBytes = RlimitSoft(RLIMIT_AS);
}

void MustRegister(PromRegistry& reg, PromMetric m) {
  auto r = reg.Register(std::move(m));
  if (!r.ok()) Fatal(r.error().What());
}

}  // namespace

// ---- registerer ----

PrometheusRegisterer::PrometheusRegisterer(Logger* logger) : logger_(logger) {
  auto stats = std::make_shared<ProcStats>();
  double boot = BootTime();
  registry_.AddPreGather([stats, boot] { ReadProcStats(*stats, boot); });
  auto proc = [&](const char* name, const char* help, PromType t, double ProcStats::*field) {
    MustRegister(
        registry_,
        PromMetric{.Name = name, .Help = help, .Type = t, .Labels = {}, .Value = [stats, field] {
                     return (*stats).*field;
                   }});
  };
  proc("process_cpu_seconds_total", "Total user and system CPU time spent in seconds.",
       PromType::kCounter, &ProcStats::cpuSeconds);
  proc("process_resident_memory_bytes", "Resident memory size in bytes.", PromType::kGauge,
       &ProcStats::residentBytes);
  proc("process_virtual_memory_bytes", "Virtual memory size in bytes.", PromType::kGauge,
       &ProcStats::virtualBytes);
  proc("process_virtual_memory_max_bytes", "Maximum amount of virtual memory available in bytes.",
       PromType::kGauge, &ProcStats::virtualMaxBytes);
  proc("process_open_fds", "Number of open file descriptors.", PromType::kGauge,
       &ProcStats::openFds);
  proc("process_max_fds", "Maximum number of open file descriptors.", PromType::kGauge,
       &ProcStats::maxFds);
  proc("process_start_time_seconds", "Start time of the process since unix epoch in seconds.",
       PromType::kGauge, &ProcStats::startTime);

  auto scrapes = [&](const char* code, std::atomic<uint64_t>* c) {
    MustRegister(registry_,
                 PromMetric{.Name = "promhttp_metric_handler_requests_total",
                            .Help = "Total number of scrapes by HTTP status code.",
                            .Type = PromType::kCounter,
                            .Labels = {{"code", code}},
                            .Value = [c] {
                              return static_cast<double>(c->load(std::memory_order_relaxed));
                            }});
  };
  scrapes("200", &scrapes200_);
  scrapes("500", &scrapes500_);
  scrapes("503", &scrapes503_);
  MustRegister(registry_,
               PromMetric{.Name = "promhttp_metric_handler_requests_in_flight",
                          .Help = "Current number of scrapes being served.",
                          .Type = PromType::kGauge,
                          .Labels = {},
                          .Value = [this] {
                            return static_cast<double>(inFlight_.load(std::memory_order_relaxed));
                          }});
}

Logger& PrometheusRegisterer::Log() {
  Logger* l = logger_.load(std::memory_order_acquire);
  if (l == nullptr) {
    l = &GetOrCreateLogger("Prometheus", Level::Debug);
    logger_.store(l, std::memory_order_release);
  }
  return *l;
}

void PrometheusRegisterer::SetNamespace(std::string_view first, std::string_view second) {
  std::string ns = CamelCase(std::string(first) + "_" + std::string(second));
  std::lock_guard lk(mutex_);
  namespace_ = std::move(ns);
}

std::string PrometheusRegisterer::Namespace() const {
  std::lock_guard lk(mutex_);
  return namespace_;
}

namespace {

std::string RegistrationKey(const std::string& name, const PromLabels& labels) {
  Json j = Json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return name + " " + JsonMarshal(j);
}

Json LabelsJson(const PromLabels& labels) {
  Json j = Json::object();
  for (const auto& [k, v] : labels) j[k] = v;
  return j;
}

}  // namespace

void PrometheusRegisterer::RegisterCounter(const std::string& subsystem, const CCounterRec& rec,
                                           const PromLabels& labels,
                                           std::vector<PromRegistry::Handle>& out) {
  if (!rec.IsNumeric()) {
    EMU_LOG_DEBUG(Log(), "non numeric counter attempted registration", {"subsystem", subsystem},
                  {"name", rec.Name});
    return;
  }
  std::string name = namespace_.empty() ? "" : namespace_ + "_";
  name += subsystem;
  name += '_';
  name += CamelCase(rec.Name);
  const CCounterRec* r = &rec;
  auto h = registry_.Register(PromMetric{
      .Name = name, .Help = rec.Help, .Type = PromType::kCounter, .Labels = labels, .Value = [r] {
        return r->ReadNumber().value_or(0.0);
      }});
  if (!h.ok()) Fatal(h.error().What());
  out.push_back(std::move(h).value());
}

Error PrometheusRegisterer::Register(CCounterDbVec& vec, const PromLabels& labels) {
  std::lock_guard lk(mutex_);
  std::string key = RegistrationKey(vec.Name, labels);
  if (cntrs_.count(key)) {
    Log().Error("cdbv with same labels already registered", {{"name", vec.Name}});
    return Error(
        fmt::format("prometheus cdbv '{}' (with same labels) already registered", vec.Name));
  }
  Log().Info("registering cdbv", {{"name", vec.Name}, {"labels", LabelsJson(labels)}});
  std::vector<PromRegistry::Handle> metrics;
  std::string root = CamelCase(vec.Name) + ":";
  vec.Walk([&](const std::vector<std::string>& path, CCounterDb& db) {
    std::string subsystem = root;
    for (const auto& a : path) {
      subsystem += CamelCase(a);
      subsystem += '_';
    }
    subsystem += CamelCase(db.Name);
    for (const auto& rec : db.Vec) RegisterCounter(subsystem, *rec, labels, metrics);
  });
  cntrs_.emplace(std::move(key), std::move(metrics));
  return {};
}

Error PrometheusRegisterer::Unregister(const std::string& name, const PromLabels& labels) {
  std::lock_guard lk(mutex_);
  auto it = cntrs_.find(RegistrationKey(name, labels));
  if (it == cntrs_.end()) {
    Log().Error("attempting to un-register non existing counters",
                {{"name", name}, {"labels", LabelsJson(labels)}});
    return Error("un-registering counters that don't exist");
  }
  Log().Info("un-registering cdbv", {{"name", name}, {"labels", LabelsJson(labels)}});
  for (const auto& h : it->second) registry_.Unregister(h);
  cntrs_.erase(it);
  return {};
}

void PrometheusRegisterer::ServeHTTP(HttpRequest& /*r*/, HttpResponseWriter& w) {
  inFlight_.fetch_add(1, std::memory_order_relaxed);
  std::string body = registry_.Gather();
  (void)w.Respond(200, body, kPromTextContentType);
  scrapes200_.fetch_add(1, std::memory_order_relaxed);
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
}

PrometheusRegisterer& GetPrometheusRegisterer() {
  static PrometheusRegisterer* r = new PrometheusRegisterer();  // never destroyed
  return *r;
}

namespace {

Result<PromLabels> LabelsFromPairs(const std::vector<std::string>& pairs) {
  if (pairs.size() % 2 != 0) return Error("label keys and values should be of even number");
  PromLabels labels;
  for (size_t i = 0; i < pairs.size(); i += 2) labels[pairs[i]] = pairs[i + 1];
  return labels;
}

}  // namespace

Error registerPrometheusCounters(CCounterDbVec& vec, const std::vector<std::string>& labelPairs) {
  auto labels = LabelsFromPairs(labelPairs);
  if (!labels.ok()) return labels.error();
  return GetPrometheusRegisterer().Register(vec, *labels);
}

Error unregisterPrometheusCounters(const std::string& name,
                                   const std::vector<std::string>& labelPairs) {
  auto labels = LabelsFromPairs(labelPairs);
  if (!labels.ok()) return labels.error();
  return GetPrometheusRegisterer().Unregister(name, *labels);
}

void PrometheusHttpHandler::ServeHTTP(void* /*ctx*/, HttpResponseWriter& w, HttpRequest& r) {
  GetPrometheusRegisterer().ServeHTTP(r, w);
}

}  // namespace emu
