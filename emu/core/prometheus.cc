/*
 * Produces the Prometheus text page from two sources: registered counter trees and a small
 * registry of single metrics whose values come from callbacks. A scrape enters through
 * PrometheusHttpHandler, has TreesText walk the trees on the main loop, then appends what
 * PromRegistry::Gather writes. TreePage first collects samples by family and only then writes
 * them, because a family's lines must stand together under one head. Each tree registration copies
 * the namespace and prefix, so SetNamespace affects only trees registered after it. The list of
 * registrations is guarded by mutex_, the single metrics by the registry's own lock.
 */
#include "emu/core/prometheus.h"

#include <dirent.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <limits>
#include <nlohmann/json.hpp>
#include <sstream>
#include <unordered_set>

#include "emu/core/thread_ctx.h"
#include "emu/log/logger.h"
#include "emu/util/fatal.h"
#include "emu/util/json_text.h"
#include "emu/util/utf8.h"

namespace emu {

// ---- names ----

namespace {

// These tests cover ASCII only and ignore the locale, so a byte of 0x80 or above belongs to no
// class.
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

// A digit is refused only in first place: "a1" passes, "1a" does not. An empty name is refused.
bool ValidMetricName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    bool ok = IsLower(c) || IsUpper(c) || c == '_' || c == ':' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

// Same rule as for metric names, except that a colon is not allowed.
bool ValidLabelName(std::string_view n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(n[i]);
    bool ok = IsLower(c) || IsUpper(c) || c == '_' || (i > 0 && IsDigit(c));
    if (!ok) return false;
  }
  return true;
}

// Help text is not quoted on the page, so double quotes stay as they are, unlike in label values.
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
  AppendLabelValue(out, s);
  return out;
}

// Not-a-number and the infinities need the spellings of the text format, which differ from what
// fmt prints. For other values "{}" gives the shortest text that reads back as the same double.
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

// A family's "# HELP" and "# TYPE" lines.
void AppendFamilyHead(std::string& out, std::string_view name, std::string_view help, PromType t) {
  out += "# HELP ";
  out += name;
  out += ' ';
  out += EscapeHelp(help);
  out += "\n# TYPE ";
  out += name;
  out += ' ';
  out += TypeText(t);
  out += '\n';
}

}  // namespace

// Escapes whatever would end the quoted value or its line, and copies valid UTF-8 sequences whole.
// Each byte that starts no sequence becomes one replacement character, so the output stays valid
// UTF-8 for any input.
void AppendLabelValue(std::string& out, std::string_view v) {
  for (size_t i = 0; i < v.size();) {
    const char c = v[i];
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '"') {
      out += "\\\"";
    } else if (c == '\n') {
      out += "\\n";
    } else if (static_cast<unsigned char>(c) < 0x80) {
      out += c;
    } else if (size_t n = Utf8SeqLen(v, i); n > 0) {
      out.append(v.substr(i, n));
      i += n;
      // i already stands past the whole sequence, so the shared step at the loop's end must be
      // skipped.
      continue;
    } else {
      out += kUtf8Replacement;  // for a byte that starts no UTF-8 sequence
    }
    ++i;
  }
}

// An underscore goes in only where a capital follows something that is neither a capital nor an
// underscore. "RxPkts" becomes "rx_pkts", but a run of capitals stays together: "ARPTable" becomes
// "arptable".
std::string SnakeCase(std::string_view camel) {
  std::string out;
  out.reserve(camel.size() + 4);
  for (size_t i = 0; i < camel.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(camel[i]);
    if (IsUpper(c)) {
      if (i > 0 && !IsUpper(static_cast<unsigned char>(camel[i - 1])) && camel[i - 1] != '_') {
        out += '_';
      }
      out += static_cast<char>(c - 'A' + 'a');
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// Trims blanks, capitalizes the first letter of each word and lowers the rest of a run of
// capitals: "rx_pkts" gives "RxPkts" and "IPv4_addr" gives "Ipv4Addr". Different inputs can give
// the same result, which is why Register looks for collisions.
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
      // A letter after a digit starts a new word: "ipv4addr" becomes "Ipv4Addr".
      cap = true;
    } else {
      // The character is dropped in either case. Only these four separators capitalize the next
      // letter; any other cancels it, so "a/b" becomes "Ab".
      cap = c == '_' || c == ' ' || c == '-' || c == '.';
    }
    // Looks at the source character, not the one written. In "ABC" the B is written as b, yet
    // still counts as a capital, so the result is "Abc".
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
    if (!Utf8Valid(v)) {
      // The value is escaped for the message, which replaces its bad bytes, so the error text
      // itself is valid UTF-8.
      return Error(fmt::format("label value \"{}\" is not valid UTF-8", EscapeLabelValue(v)));
    }
  }
  if (!Utf8Valid(m.Help)) return Error(fmt::format("help of \"{}\" is not valid UTF-8", m.Name));
  MutexLock lk(mu_);
  auto it = families_.find(m.Name);
  if (it != families_.end()) {
    Family& f = it->second;
    // All metrics of a family share one HELP and TYPE head on the page, so they have to agree on
    // both.
    if (f.help != m.Help || f.type != m.Type) {
      return Error(fmt::format(
          "a previously registered metric named \"{}\" has a different help text or type", m.Name));
    }
    if (f.metrics.count(m.Labels)) {
      return Error(fmt::format("duplicate metrics collector registration attempted: {}", m.Name));
    }
  }
  // m is moved from here on, so the code below reads from h. Every check is done by now, and a
  // refused metric leaves the registry unchanged.
  auto h = std::make_shared<const PromMetric>(std::move(m));
  if (it == families_.end()) {
    it = families_.emplace(h->Name, Family{h->Help, h->Type, {}}).first;
  }
  it->second.metrics.emplace(h->Labels, h);
  return h;
}

bool PromRegistry::Unregister(const Handle& h) {
  if (!h) return false;
  MutexLock lk(mu_);
  auto it = families_.find(h->Name);
  if (it == families_.end()) return false;
  auto mit = it->second.metrics.find(h->Labels);
  // Compares the handle itself, so an old handle cannot remove a newer metric that was registered
  // with the same name and labels.
  if (mit == it->second.metrics.end() || mit->second != h) return false;
  it->second.metrics.erase(mit);
  // Without its last metric a family would leave a head with no samples, and would still bind its
  // name to the old help and type.
  if (it->second.metrics.empty()) families_.erase(it);
  return true;
}

void PromRegistry::AddPreGather(std::function<void()> fn) {
  MutexLock lk(mu_);
  preGather_.push_back(std::move(fn));
}

size_t PromRegistry::Size() const {
  MutexLock lk(mu_);
  size_t n = 0;
  for (const auto& [name, f] : families_) n += f.metrics.size();
  return n;
}

std::string PromRegistry::Gather() {
  MutexLock lk(mu_);
  // Runs before any value is read, so callbacks that share a snapshot see it refreshed. Hooks and
  // value callbacks run with mu_ held and must keep out of the registry's own methods, which take
  // that lock.
  for (auto& fn : preGather_) fn();
  std::string out;
  out.reserve(families_.size() * 128);
  for (const auto& [name, f] : families_) {
    AppendFamilyHead(out, name, f.help, f.type);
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
      // A metric registered without a callback is shown as 0.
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

// Returns the boot time in seconds since the epoch, taken from the text after the six characters
// "btime ", or 0 when no such line can be read.
double BootTime() {
  std::ifstream in("/proc/stat");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("btime ", 0) == 0) return std::strtod(line.c_str() + 6, nullptr);
  }
  return 0;
}

// Returns 0 when the limit cannot be read. No limit is shown as the largest 64-bit value, about
// 1.8e19.
double RlimitSoft(int resource) {
  rlimit rl{};
  if (::getrlimit(resource, &rl) != 0) return 0;
  if (rl.rlim_cur == RLIM_INFINITY)
    return static_cast<double>(std::numeric_limits<uint64_t>::max());
  return static_cast<double>(rl.rlim_cur);
}

void ReadProcStats(ProcStats& s, double bootTime) {
  // /proc gives CPU and start times in clock ticks and resident memory in pages; these two factors
  // turn them into seconds and bytes. They cannot change while the process runs, so they are read
  // once.
  static const double kTck = static_cast<double>(::sysconf(_SC_CLK_TCK));
  static const double kPage = static_cast<double>(::sysconf(_SC_PAGESIZE));
  // Cleared first, so that a read that fails now shows 0 and not the figure of the previous
  // scrape.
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
      // Takes the field number counted from 1 as in the proc manual. Since v starts at field 3,
      // field(14) reads v[11]; a field beyond the end gives 0.
      auto field = [&](int n) -> double {
        size_t i = static_cast<size_t>(n - 3);
        return i < v.size() ? std::strtod(v[i].c_str(), nullptr) : 0.0;
      };
      // User plus system time: at 100 ticks per second, 250 and 50 ticks make 3 seconds.
      s.cpuSeconds = (field(14) + field(15)) / kTck;
      // Field 22 counts from boot, so the boot time is added to get seconds since the epoch.
      s.startTime = bootTime + field(22) / kTck;
      s.virtualBytes = field(23);
      s.residentBytes = field(24) * kPage;
    }
  }
  if (DIR* d = ::opendir("/proc/self/fd")) {
    size_t n = 0;
    while (dirent* e = ::readdir(d)) {
      // Leaves out "." and ".."; open descriptors appear under their numbers.
      if (e->d_name[0] != '.') ++n;
    }
    ::closedir(d);
    s.openFds = static_cast<double>(n);
  }
  s.maxFds = RlimitSoft(RLIMIT_NOFILE);
  s.virtualMaxBytes = RlimitSoft(RLIMIT_AS);
}

// For metrics whose names are fixed in this code: a refusal is a programming error, so it ends the
// process.
void MustRegister(PromRegistry& reg, PromMetric m) {
  auto r = reg.Register(std::move(m));
  if (!r.ok()) Fatal(r.error().What());
}

}  // namespace

// ---- registerer ----

PrometheusRegisterer::PrometheusRegisterer(Logger* logger) : logger_(logger) {
  // Shared by the hook that fills it and by the callbacks that read it. Gather runs them all under
  // one lock, so the process figures on a page come from the same reading.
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

  // Each status code is one more label set in a single family, so help and type must be the same
  // in every call. The callback keeps a pointer to a member counter, which lives as long as
  // registry_ does.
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
  // The acquire load pairs with the release store, so a thread that sees the pointer also sees the
  // logger fully set up.
  Logger* l = logger_.load(std::memory_order_acquire);
  if (l == nullptr) {
    l = &GetOrCreateLogger("Prometheus", Level::Debug);
    logger_.store(l, std::memory_order_release);
  }
  return *l;
}

void PrometheusRegisterer::SetNamespace(std::string_view first, std::string_view second) {
  // SetNamespace("emu", "core") gives the namespace "EmuCore" for plain groups and the prefix
  // "emu_core" for family groups.
  std::string ns = CamelCase(std::string(first) + "_" + std::string(second));
  MutexLock lk(mutex_);
  // Derived before ns is moved away on the next line. Both change under one lock, so a
  // registration never gets a mixed pair.
  prefix_ = SnakeCase(ns);
  namespace_ = std::move(ns);
}

std::string PrometheusRegisterer::Namespace() const {
  MutexLock lk(mutex_);
  return namespace_;
}

// One registered tree, with what its metric names are built from as it was at registration.
struct PrometheusRegisterer::Registration {
  std::string key;  // see RegistrationKey
  // Not owned: the tree has to outlive its registration, because each page follows this pointer.
  CCounterDbVec* vec = nullptr;
  PromLabels labels;
  std::string ns;           // the namespace
  std::string prefix;       // the families' prefix
  std::string root;         // camel(tree name) ":"
  std::string constLabels;  // the constant labels as written in a sample: k="v",...
};

namespace {

// The labels are part of the key, so one tree can be registered several times under different
// labels, and Unregister must be given the same ones.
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

// Appends name="value" to the labels that start at `start` in `out`.
void AppendLabel(std::string& out, size_t start, std::string_view name, std::string_view value) {
  // start is where this label set begins, so the first label gets no comma even when out already
  // holds the sets of other samples.
  if (out.size() > start) out += ',';
  out += name;
  out += "=\"";
  AppendLabelValue(out, value);
  out += '"';
}

// The subsystem of a group without a family: root, the sub-trees' names, the group's name.
std::string Subsystem(const std::string& root, const std::vector<std::string>& path,
                      const std::string& group) {
  std::string s = root;
  for (const auto& a : path) {
    s += CamelCase(a);
    s += '_';
  }
  s += CamelCase(group);
  return s;
}

// With namespace "EmuCore", root "Ctx:", sub-tree "arp", group "stats" and counter "rx_pkts" the
// name is "EmuCore_Ctx:Arp_Stats_RxPkts". An empty namespace leaves no leading underscore.
std::string PlainMetricName(const std::string& ns, const std::string& subsystem,
                            const CCounterRec& rec) {
  std::string name = ns.empty() ? "" : ns + "_";
  name += subsystem;
  name += '_';
  name += CamelCase(rec.Name);
  return name;
}

// One metric family of a page being built: its samples are noted while the trees are walked and
// written when the page is, so that the page is written once into one buffer of its final size (a
// page of ten thousand exporters is two megabytes: growing it, or copying it, costs page faults).
struct PageFamily {
  struct Sample {
    // An offset and not a pointer, because the label text is reallocated as it grows. At 32 bits,
    // it requires the text of one page to stay below 4 GiB.
    uint32_t labelsAt = 0;  // the sample's labels in the page's label text
    uint32_t labelsLen = 0;
    double value = 0;
  };
  std::string help;
  PromType type = PromType::kCounter;
  std::vector<Sample> samples;
};

// Main loop only: it reads the trees. The counter trees' part of one page.
class TreePage {
 public:
  using Registration = PrometheusRegisterer::Registration;

  void AddTree(const Registration& reg) {
    reg.vec->Walk([&](const std::vector<std::string>& path, CCounterDb& db) {
      // The insert both tests and records the group, so a group reached twice under the same
      // labels is added only once. A NoMetrics group is left out before it is recorded.
      if (db.NoMetrics || !seen_.insert(Seen{&db, reg.constLabels}).second) return;
      if (db.MetricFamily.empty()) {
        AddPlain(reg, path, db);
      } else {
        AddInstance(reg, db);
      }
    });
  }

  // The page; `spare` bytes of room are left at its end for what the caller appends.
  std::string Text(size_t spare) const {
    // An estimate that only sets the reserve. The fixed text of a head takes 25 characters and
    // that of a sample 4 plus its number, so 32 covers each. Help that grows when escaped is not
    // counted; the string then simply grows.
    size_t size = spare;
    for (const auto& [name, f] : families_) {
      size += 2 * name.size() + f.help.size() + 32;
      for (const auto& smp : f.samples) size += name.size() + smp.labelsLen + 32;
    }
    std::string out;
    out.reserve(size);
    for (const auto& [name, f] : families_) {
      AppendFamilyHead(out, name, f.help, f.type);
      for (const auto& smp : f.samples) {
        out += name;
        if (smp.labelsLen > 0) {
          out += '{';
          out.append(labels_, smp.labelsAt, smp.labelsLen);
          out += '}';
        }
        out += ' ';
        AppendValue(out, smp.value);
        out += '\n';
      }
    }
    return out;
  }

 private:
  struct Member {
    std::string recName;
    // Points into families_, whose map nodes keep their address while more families are added.
    PageFamily* family = nullptr;  // null: the counter is not exported
  };
  // A group seen under these constant labels (the same tree registered with other labels is
  // another set of series).
  struct Seen {
    const CCounterDb* db;
    std::string_view labels;  // a registration's constLabels, alive while the page is built
    bool operator==(const Seen&) const = default;
  };
  struct SeenHash {
    size_t operator()(const Seen& s) const noexcept {
      return std::hash<const void*>()(s.db) * 31 + std::hash<std::string_view>()(s.labels);
    }
  };

  // The first counter that needs a family decides its help and type; later ones only add samples.
  // Help falls back to MetricHelp and then to the counter's name.
  PageFamily& FamilyFor(const std::string& name, const CCounterRec& rec) {
    auto [it, added] = families_.try_emplace(name);
    if (added) {
      it->second.help = !rec.Help.empty()         ? rec.Help
                        : !rec.MetricHelp.empty() ? rec.MetricHelp
                                                  : rec.Name;
      it->second.type = rec.Gauge ? PromType::kGauge : PromType::kCounter;
    }
    return it->second;
  }

  // A sample whose labels are the label text from `at` to its end.
  PageFamily::Sample SampleFrom(size_t at, double v) const {
    // Measures up to the present end of labels_, so it must be called after the group's last label
    // and before the next group adds any. All samples of a group then share one stretch of text.
    return {static_cast<uint32_t>(at), static_cast<uint32_t>(labels_.size() - at), v};
  }

  void AddPlain(const Registration& reg, const std::vector<std::string>& path,
                const CCounterDb& db) {
    const std::string subsystem = Subsystem(reg.root, path, db.Name);
    const size_t at = labels_.size();
    labels_ += reg.constLabels;
    for (const auto& rec : db.Vec) {
      if (!rec->IsNumeric()) continue;
      std::string name = PlainMetricName(reg.ns, subsystem, *rec);
      // Names that meet in camel case were fatal at registration; a group added later whose name
      // meets another's keeps the first one's series.
      if (!ValidMetricName(name) || !plainSeries_.insert(name + '{' + reg.constLabels).second) {
        // The brace in the key cannot occur in a valid metric name, so name and labels cannot run
        // together into the key of another series.
        continue;
      }
      FamilyFor(name, *rec).samples.push_back(SampleFrom(at, rec->ReadNumber().value_or(0.0)));
    }
  }

  // The members of the family group seen last are reused by the next group with the same family
  // and counter names: an exporter's groups follow each other in their tree.
  void Members(const Registration& reg, const CCounterDb& db) {
    // A match compares only the registration, the family and the counter names in order. Groups
    // that agree in these must therefore also agree in metric name and gauge flag, since the
    // families found for the earlier group are used again.
    bool same =
        &reg == lastReg_ && db.MetricFamily == lastFamily_ && db.Vec.size() == members_.size();
    for (size_t i = 0; same && i < db.Vec.size(); ++i)
      same = db.Vec[i]->Name == members_[i].recName;
    if (same) return;
    lastReg_ = &reg;
    lastFamily_ = db.MetricFamily;
    members_.clear();
    for (const auto& rec : db.Vec) {
      // Added for non-numeric counters as well, because AddInstance pairs members_[i] with
      // db.Vec[i].
      Member m{.recName = rec->Name, .family = nullptr};
      if (rec->IsNumeric()) {
        // Prefix "emu_core", family "arp" and counter "RxPkts" give "emu_core_arp_rx_pkts_total";
        // a gauge gets no "_total". A MetricName replaces only the counter's part.
        std::string name = reg.prefix.empty() ? "" : reg.prefix + "_";
        name += db.MetricFamily;
        name += '_';
        name += rec->MetricName.empty() ? SnakeCase(CamelCase(rec->Name)) : rec->MetricName;
        if (!rec->Gauge) name += "_total";
        if (ValidMetricName(name)) m.family = &FamilyFor(name, *rec);
      }
      members_.push_back(std::move(m));
    }
  }

  // The owners keep the labels of a family's groups apart (an exporter by name and tenant, a
  // tenant by name) and a group is added once, so no series is written twice.
  void AddInstance(const Registration& reg, const CCounterDb& db) {
    // One bad label name drops the whole group. The test comes before anything is appended, so
    // labels_ gains no unused text.
    for (const auto& gl : db.MetricLabels) {
      if (!ValidLabelName(gl.first)) return;
    }
    const size_t at = labels_.size();
    for (const auto& [k, v] : db.MetricLabels) AppendLabel(labels_, at, k, v);
    for (const auto& [k, v] : reg.labels) {
      bool own = false;
      // A label of the group wins over a registration label of the same name, since a sample may
      // not carry a name twice.
      for (const auto& gl : db.MetricLabels) own = own || gl.first == k;
      if (!own) AppendLabel(labels_, at, k, v);
    }
    Members(reg, db);
    for (size_t i = 0; i < db.Vec.size(); ++i) {
      if (PageFamily* f = members_[i].family) {
        f->samples.push_back(SampleFrom(at, db.Vec[i]->ReadNumber().value_or(0.0)));
      }
    }
  }

  // The map also puts the families on the page in name order.
  std::map<std::string, PageFamily> families_;  // by name; nodes stay where they are
  std::unordered_set<Seen, SeenHash> seen_;
  std::unordered_set<std::string> plainSeries_;
  std::string labels_;  // the labels of every sample, one after the other
  const Registration* lastReg_ = nullptr;
  std::string lastFamily_;
  std::vector<Member> members_;
};

}  // namespace

// Registering the same name and labels again returns an error, but a bad label name, a bad metric
// name or a collision ends the process. The tree is walked here, so it must not change during the
// call.
Error PrometheusRegisterer::Register(CCounterDbVec& vec, const PromLabels& labels) {
  MutexLock lk(mutex_);
  std::string key = RegistrationKey(vec.Name, labels);
  for (const auto& r : regs_) {
    if (r->key == key) {
      Log().Error("cdbv with same labels already registered", {{"name", vec.Name}});
      return Error(
          fmt::format("prometheus cdbv '{}' (with same labels) already registered", vec.Name));
    }
  }
  for (const auto& [k, v] : labels) {
    if (!ValidLabelName(k)) Fatal(fmt::format("\"{}\" is not a valid label name", k));
  }
  Log().Info("registering cdbv", {{"name", vec.Name}, {"labels", LabelsJson(labels)}});
  auto reg = std::make_shared<Registration>();
  reg->key = std::move(key);
  reg->vec = &vec;
  reg->labels = labels;
  // Copies, so a later SetNamespace does not rename the series of this tree.
  reg->ns = namespace_;
  reg->prefix = prefix_;
  reg->root = CamelCase(vec.Name) + ":";
  for (const auto& [k, v] : labels) AppendLabel(reg->constLabels, 0, k, v);
  // The names of the groups there now: a collision, or a name the format refuses, is fatal here.
  std::unordered_set<std::string> names;
  vec.Walk([&](const std::vector<std::string>& path, CCounterDb& db) {
    // Family groups are left out of the check; their names are built and tested when a page is
    // made.
    if (db.NoMetrics || !db.MetricFamily.empty()) return;
    const std::string subsystem = Subsystem(reg->root, path, db.Name);
    for (const auto& rec : db.Vec) {
      if (!rec->IsNumeric()) {
        EMU_LOG_DEBUG(Log(), "non numeric counter attempted registration", {"subsystem", subsystem},
                      {"name", rec->Name});
        continue;
      }
      std::string name = PlainMetricName(reg->ns, subsystem, *rec);
      if (!ValidMetricName(name)) Fatal(fmt::format("\"{}\" is not a valid metric name", name));
      // Counters "rx_pkts" and "RxPkts" of one group collide here, as both become "RxPkts".
      if (!names.insert(name).second) {
        Fatal(fmt::format("duplicate metrics collector registration attempted: {}", name));
      }
    }
  });
  regs_.push_back(std::move(reg));
  return {};
}

Error PrometheusRegisterer::Unregister(const std::string& name, const PromLabels& labels) {
  MutexLock lk(mutex_);
  const std::string key = RegistrationKey(name, labels);
  auto it = std::find_if(regs_.begin(), regs_.end(), [&](const auto& r) { return r->key == key; });
  if (it == regs_.end()) {
    Log().Error("attempting to un-register non existing counters",
                {{"name", name}, {"labels", LabelsJson(labels)}});
    return Error("un-registering counters that don't exist");
  }
  Log().Info("un-registering cdbv", {{"name", name}, {"labels", LabelsJson(labels)}});
  // Drops only the list's reference. A page being built holds its own, so the registration's
  // strings stay valid until it is done.
  regs_.erase(it);
  return {};
}

// Room left at the end of the trees' text for the process and scrape metrics appended to it.
constexpr size_t kProcessMetricsRoom = 4096;

std::string PrometheusRegisterer::TreesText() {
  std::vector<std::shared_ptr<const Registration>> regs;
  {
    // The lock covers only the copy of the pointers, so registering is not held up while a large
    // page is built.
    MutexLock lk(mutex_);
    regs = regs_;
  }
  TreePage page;
  // Newest registration first: when two of them reach the same group with the same labels, or the
  // same plain series, the later registration supplies it.
  for (auto it = regs.rbegin(); it != regs.rend(); ++it) page.AddTree(**it);
  return page.Text(kProcessMetricsRoom);
}

void PrometheusRegisterer::ServeHTTP(HttpRequest& r, HttpResponseWriter& w, TasksMgr* loop) {
  // Counted before the page is built, so a scrape always sees itself in the in-flight gauge.
  inFlight_.fetch_add(1, std::memory_order_relaxed);
  // Starts as an error, so without a loop the code falls into the same 503 answer as a failed
  // task.
  Result<std::any> trees = Error("no main loop serves this listener");
  if (loop != nullptr) {
    // The walk runs on the main loop, which owns the trees; a listener that stops releases the
    // wait for it.
    trees = loop->RunTaskWithResult(
        std::make_shared<BasicTaskHandler>([this](std::any) { return std::any(TreesText()); }), {},
        r.StopToken());
  }
  if (!trees.ok()) {
    (void)w.Respond(503, "counters cannot be read: " + trees.error().What() + "\n",
                    "text/plain; charset=utf-8");
    scrapes503_.fetch_add(1, std::memory_order_relaxed);
    inFlight_.fetch_sub(1, std::memory_order_relaxed);
    return;
  }
  // Moves the text out of the any, which saves copying a page that can be megabytes long.
  std::string body = std::any_cast<std::string>(std::move(*trees));
  body += registry_.Gather();
  (void)w.Respond(200, body, kPromTextContentType);
  // Raised after the page was written, so the page shows the successful scrapes completed before
  // it.
  scrapes200_.fetch_add(1, std::memory_order_relaxed);
  inFlight_.fetch_sub(1, std::memory_order_relaxed);
}

PrometheusRegisterer& GetPrometheusRegisterer() {
  static PrometheusRegisterer* r = new PrometheusRegisterer();  // never destroyed
  return *r;
}

namespace {

Result<PromLabels> LabelsFromPairs(const std::vector<std::string>& pairs) {
  // Pairs come as key, value, key, value, so an odd count means that one half is missing. When a
  // key is repeated the last value stays: a, 1, a, 2 gives a=2.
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

void PrometheusHttpHandler::ServeHTTP(void* ctx, HttpResponseWriter& w, HttpRequest& r) {
  // The cast is unchecked, so ctx must be a CThreadCtx pointer or null. Null means there is no
  // main loop, and the scrape is answered with 503.
  auto* tctx = static_cast<CThreadCtx*>(ctx);
  GetPrometheusRegisterer().ServeHTTP(r, w, tctx != nullptr ? tctx->GetTasksMgr() : nullptr);
}

}  // namespace emu
