/*
 * Finds why a configuration is refused or likely mistaken, and collects the reasons as error and
 * warning texts in a ConfigProblems. The raw JSON is walked first: CheckValue recurses by the C++
 * type of each declared field, and a record names its own fields to a KeyChecker, which calls
 * CheckValue again with a longer key path. That path is both what the operator reads and the
 * lookup key for narrowed ranges. If the text also decodes, CheckConfigFacts judges the decoded
 * values. CheckConfigDeep is a separate entry point that works on a decoded configuration and goes
 * to the file system and the URL templates.
 */
#include "vexa-proxy/config_check.h"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <limits>
#include <map>
#include <set>

#include "emu/plugins/vexa_proxy/device_id.h"
#include "emu/plugins/vexa_proxy/http_proxy.h"
#include "emu/plugins/vexa_proxy/http_transmitter.h"
#include "emu/plugins/vexa_proxy/prefix_tree.h"
#include "emu/plugins/vexa_proxy/proxy_control.h"
#include "emu/plugins/vexa_proxy/url_template.h"

namespace vexaproxy {
namespace {

using emu::OJson;
using emu::json_detail::IsMap;
using emu::json_detail::IsOptional;
using emu::json_detail::IsVector;
using emu::json_detail::Join;
using emu::json_detail::KeyEqualFold;

// A numeric key's accepted values: its type's range narrowed by the validation rules.
struct Range {
  // The low end is signed and the high end unsigned, so one struct holds the limits of both
  // int64_t and uint64_t without loss.
  int64_t lo;
  uint64_t hi;
};

// Keys whose validation narrows their type's range; every rule here also stops the start-up
// (decoding, ConfigParams::Validate or the plugin's creation).
const std::map<std::string, Range, std::less<>>& NarrowedRanges() {
  // Keyed by the full dotted path from the root, exactly as the walk builds it from the declared
  // key names. A path misspelled here raises nothing: the key just falls back to the range of its
  // type.
  static const std::map<std::string, Range, std::less<>> ranges{
      {"rpc_port", {vexa::kMinPort, 65535}},
      {"udp_proxy.rx_udp_port", {vexa::kMinPort, 65535}},
      {"udp_proxy.tx_http_port", {vexa::kMinPort, 65535}},
      {"udp_proxy.max_exporters", {1, UINT32_MAX}},
      {"udp_proxy.rx_udp_readers", {1, vexa::kMaxUdpReaders}},
      {"shutdown_deadline_ms", {0, kMaxShutdownDeadlineMs}},
      {"rpc_limits.max_body_bytes", {1, UINT64_MAX}},
      {"rpc_limits.max_connections", {1, UINT32_MAX}},
      {"rpc_limits.max_connections_per_peer", {1, UINT32_MAX}},
      {"rpc_limits.max_batch_calls", {1, UINT32_MAX}},
      {"rpc_limits.head_timeout_ms", {1, UINT32_MAX}},
      {"rpc_limits.idle_timeout_ms", {1, UINT32_MAX}},
      {"rpc_limits.io_timeout_ms", {1, UINT32_MAX}},
      {"control_cfg.max_answer_bytes", {1, UINT64_MAX}},
      {"control_cfg.max_tenants", {1, UINT64_MAX}},
      {"mayday.uploader_timeout_ms", {1, kMaxUploaderTimeoutMs}},
      {"delivery.max_in_flight", {1, vexa::kMaxInFlightLimit}},
      {"delivery.max_in_flight_total", {1, vexa::kMaxInFlightTotalLimit}},
      {"delivery.max_attempts", {1, vexa::kMaxAttemptsLimit}},
      {"delivery.retry_initial_ms", {1, vexa::kMaxRetryWaitMs}},
      {"delivery.retry_max_ms", {1, vexa::kMaxRetryWaitMs}},
      {"delivery.retry_max_age_ms", {1, vexa::kMaxRetryAgeMs}},
      {"delivery.spool.max_bytes", {1, UINT64_MAX}},
      {"delivery.spool.replay_in_flight", {1, vexa::kMaxInFlightLimit}},
  };
  return ranges;
}

// A table entry replaces the range of the type altogether; the two are not intersected. Without an
// entry, a uint16_t field accepts 0..65535 and an int32_t field -2147483648..2147483647.
template <class T>
Range RangeOf(const std::string& path) {
  const auto& narrowed = NarrowedRanges();
  if (auto it = narrowed.find(path); it != narrowed.end()) return it->second;
  return {static_cast<int64_t>(std::numeric_limits<T>::min()),
          static_cast<uint64_t>(std::numeric_limits<T>::max())};
}

// The value as the file wrote it, shortened: it is the operator's own text.
std::string Shown(const OJson& j) {
  // With the replace handler, a string that is not valid UTF-8 is still shown; the default handler
  // of dump would throw here.
  std::string s = j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  // The limit includes the dots: a text of 61 bytes becomes its first 57 plus "...", 60 in all.
  if (s.size() > 60) s = s.substr(0, 57) + "...";
  return s;
}

// The wording has its article built in because WrongKind and CheckConfigText put it straight into
// a sentence.
std::string KindOf(const OJson& j) {
  if (j.is_string()) return "a string";
  if (j.is_boolean()) return "a boolean";
  if (j.is_number()) return "a number";
  if (j.is_array()) return "a list";
  if (j.is_object()) return "an object";
  return "null";
}

// For path a.b, the value "x" and the expectation "true or false" this gives: a.b: "x" is a
// string, expected true or false.
std::string WrongKind(const std::string& path, const OJson& j, std::string_view expected) {
  return fmt::format("{}: {} is {}, expected {}", path, Shown(j), KindOf(j), expected);
}

// Declared ahead because the recursion is mutual: KeyChecker calls CheckValue for each field, and
// CheckValue creates a KeyChecker for each nested record.
template <class T>
void CheckValue(const OJson& j, const std::string& path, ConfigProblems& out);

// Visits the declared keys of one record and checks the file's value of each.
class KeyChecker {
 public:
  // Keeps references to the object and the problem list, so both must outlive the checker.
  KeyChecker(const OJson& obj, std::string path, ConfigProblems& out)
      : obj_(obj), path_(std::move(path)), out_(out) {}

  // Called by a record's JsonFields once per declared field. The field reference serves only to
  // deduce T; its value is neither read nor written, and the rule is ignored.
  template <class T>
  void operator()(std::string_view key, T&, const emu::JsonRule& = {}) {
    known_.emplace_back(key);
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      // The path takes the declared key, not the file's spelling, so a key written in another
      // letter case still finds its entry in NarrowedRanges. The loop does not stop at the first
      // match, so two spellings of one key are both checked.
      if (KeyEqualFold(it.key(), key)) CheckValue<T>(it.value(), Join(path_, key), out_);
    }
  }
  // Forwards the optional itself, so T becomes std::optional and CheckValue unwraps it.
  template <class T>
  void OmitEmpty(std::string_view key, std::optional<T>& m, const emu::JsonRule& = {}) {
    (*this)(key, m);
  }

  // Warns of each key of the object that no declared key matches.
  void WarnUnknown() const {
    // Meaningful only after JsonFields has run: until then known_ is empty and every key would
    // count as unknown.
    for (auto it = obj_.begin(); it != obj_.end(); ++it) {
      bool found = std::any_of(known_.begin(), known_.end(),
                               [&](const std::string& k) { return KeyEqualFold(it.key(), k); });
      if (found) continue;
      // There is no distance limit, so a key is suggested even when it hardly resembles the one
      // written. Here the path keeps the file's own spelling, so that the operator can find it.
      std::string closest = ClosestKey(it.key(), known_);
      out_.warnings.push_back(
          fmt::format("unknown key \"{}\" is ignored; the closest known key is \"{}\"",
                      Join(path_, it.key()), Join(path_, closest)));
    }
  }

 private:
  const OJson& obj_;
  std::string path_;
  ConfigProblems& out_;
  std::vector<std::string> known_;
};

// Reports at most one error per value: wrong kind, not an integer, or out of range.
template <class T>
void CheckInteger(const OJson& j, const std::string& path, ConfigProblems& out) {
  const Range r = RangeOf<T>(path);
  const std::string range = fmt::format("{}..{}", r.lo, r.hi);
  if (!j.is_number()) {
    out.errors.push_back(WrongKind(path, j, "an integer in " + range));
    return;
  }
  bool inside;
  // Unsigned has to be tested first, because is_number_integer is also true for unsigned values.
  // The parser stores non-negative integers as unsigned. The lower limit is compared only when
  // positive, since a negative one cast to uint64_t would become huge: with lo = -128, the value 5
  // would be refused.
  if (j.is_number_unsigned()) {
    inside = j.get<uint64_t>() <= r.hi && (r.lo <= 0 || j.get<uint64_t>() >= uint64_t(r.lo));
  } else if (j.is_number_integer()) {
    const int64_t v = j.get<int64_t>();
    // A negative v is settled by the lower limit alone; cast to uint64_t, -1 would become the
    // largest value and fail the upper one.
    inside = v >= r.lo && (v < 0 || uint64_t(v) <= r.hi);
  } else {
    // Reached by numbers stored as floating point. That includes 5.0 and 1e3, whole as they are,
    // and integers too large for 64 bits.
    out.errors.push_back(
        fmt::format("{}: {} is not an integer, expected an integer in {}", path, Shown(j), range));
    return;
  }
  if (!inside)
    out.errors.push_back(fmt::format("{}: {} is out of range {}", path, Shown(j), range));
}

template <class T>
void CheckValue(const OJson& j, const std::string& path, ConfigProblems& out) {
  // A null keeps the default (or empties a list): never wrong.
  if (j.is_null()) return;
  // The branch order matters: bool is also an integral type, so it must come before the integer
  // branch, and the last branch takes whatever is left to be a record with a JsonFields method.
  if constexpr (IsOptional<T>::value) {
    CheckValue<typename T::value_type>(j, path, out);
  } else if constexpr (std::is_same_v<T, OJson> || std::is_same_v<T, emu::Json>) {
    return;  // any JSON value is taken as it is
  } else if constexpr (std::is_same_v<T, bool>) {
    if (!j.is_boolean()) out.errors.push_back(WrongKind(path, j, "true or false"));
  } else if constexpr (std::is_integral_v<T>) {
    CheckInteger<T>(j, path, out);
  } else if constexpr (std::is_floating_point_v<T>) {
    if (!j.is_number()) out.errors.push_back(WrongKind(path, j, "a number"));
  } else if constexpr (std::is_same_v<T, std::string>) {
    if (!j.is_string()) out.errors.push_back(WrongKind(path, j, "a string"));
  } else if constexpr (IsVector<T>::value) {
    if (!j.is_array()) {
      out.errors.push_back(WrongKind(path, j, "a list"));
      return;
    }
    for (std::size_t i = 0; i < j.size(); ++i) {
      // Elements get their index in the path, counted from 0, so the second element of a list a.b
      // is reported as a.b[1].
      CheckValue<typename T::value_type>(j[i], path + "[" + std::to_string(i) + "]", out);
    }
  } else if constexpr (IsMap<T>::value) {
    if (!j.is_object()) {
      out.errors.push_back(WrongKind(path, j, "an object"));
      return;
    }
    // Map keys are the operator's own names, so none is reported as unknown; only the values are
    // checked.
    for (auto it = j.begin(); it != j.end(); ++it) {
      CheckValue<typename T::mapped_type>(it.value(), Join(path, it.key()), out);
    }
  } else {
    if (!j.is_object()) {
      out.errors.push_back(WrongKind(path, j, "an object"));
      return;
    }
    // A default-constructed record is needed only to call JsonFields on; nothing from the file is
    // stored in it. WarnUnknown must follow that call, which is what fills the list of declared
    // keys.
    T record{};
    KeyChecker checker(j, path, out);
    record.JsonFields(checker);
    checker.WarnUnknown();
  }
}

// "[json.exception.parse_error.101] parse error at line 1, column 2: ..." without its tag.
std::string SyntaxReason(const emu::Error& e) {
  std::string what = e.What();
  // The 6 characters of this prefix go first, because the test for the bracketed tag looks at the
  // first character. A text without either part is kept whole.
  if (what.rfind("json: ", 0) == 0) what.erase(0, 6);
  if (!what.empty() && what[0] == '[') {
    if (auto close = what.find("] "); close != std::string::npos) what.erase(0, close + 2);
  }
  return "not valid JSON: " + what;
}

// The tenants whose batches may be posted: those of the tenant table and those the filter names.
std::set<std::string> AllTenants(const vexa::VexaProxyConfigParams& p) {
  // A set, so a tenant found in both places is checked once and the errors come out in sorted
  // order.
  std::set<std::string> tenants;
  for (const auto& [name, info] : p.Tenants) tenants.insert(name);
  for (const auto& e : p.TrafficFilter.IpConfigList) {
    if (!e.Tenant.empty()) tenants.insert(e.Tenant);
  }
  return tenants;
}

// Renders the collector's URL once per tenant, through the transmitter classes themselves rather
// than a copy of their template logic.
void CheckCollectorUrls(const ConfigParams& cfg, ConfigProblems& out) {
  const vexa::UdpProxyConfigParams& up = cfg.Plugin.UdpProxy;
  vexa::UdpProxyConfig running;
  running.DeviceId = vexa::getDeviceId(cfg.Plugin.DeviceId);
  running.IsUseHttps = up.IsUseHttps;
  running.IsCompress = up.IsCompress;
  vexa::HttpTransmitterParams tp;
  tp.TxHttpAddr = up.TxHttpAddr;
  tp.TxHttpPort = up.TxHttpPort;
  // The parameters hold a pointer, so running is declared before the transmitter and outlives it.
  tp.Config = &running;
  tp.TxHttpLocation = up.TxHttpLocation;
  tp.UrlFormat = up.UrlFormat;
  vexa::HttpTransmitter transmitter(tp);  // never started: only its URL rendering is used
  std::set<std::string> tenants = AllTenants(cfg.Plugin);
  if (tenants.empty()) tenants.insert("tenant");  // the template is still rendered once
  for (const std::string& t : tenants) {
    vexa::HttpTenantTransmitter sender(&transmitter, t);
    sender.UrlScheme = up.IsUseHttps ? "https" : "http";
    auto url = sender.getDstUrl(up.UrlFormat);
    if (!url.ok()) {
      out.errors.push_back(
          fmt::format("udp_proxy.url_format for tenant \"{}\": {}", t, url.error().What()));
    }
  }
}

// Renders one URL per tenant, not per filter entry, and nothing at all while the device proxy is
// disabled.
void CheckDeviceProxyUrls(const ConfigParams& cfg, ConfigProblems& out) {
  const vexa::HttpProxyConfig& hp = cfg.Plugin.HttpProxy;
  if (!hp.Enabled) return;
  std::set<std::string> tenants = AllTenants(cfg.Plugin);
  if (tenants.empty()) tenants.insert("tenant");
  for (const std::string& t : tenants) {
    vexa::ClientInfo ci;
    ci.Allow = true;
    ci.Tenant = t;
    // The first filter entry of the tenant supplies the client's name and address. A tenant known
    // only from the tenant table has no such entry, and those two fields keep their defaults.
    for (const auto& e : cfg.Plugin.TrafficFilter.IpConfigList) {
      if (e.Tenant != t) continue;
      ci.ClientName = e.Name;
      ci.ClientIPText = e.Ip;
      break;
    }
    auto url = vexa::RenderTargetUrl(hp, cfg.Plugin.DeviceId, ci);
    if (!url.ok()) {
      out.errors.push_back(fmt::format("http_proxy.target_url.url_format for tenant \"{}\": {}", t,
                                       url.error().What()));
    }
  }
}

void CheckAgentFile(const ConfigParams& cfg, ConfigProblems& out) {
  const vexa::ProxyControlConfig& cc = cfg.Plugin.ControlCfg;
  // Works on a copy of the defaults, which the agent file, if one is named, is then read into.
  vexa::KivAgentProxyConfig agent = cc.DefaultConfig;
  if (!cc.AgentConfigFileName.empty()) {
    if (emu::Error e = vexa::ReadAgentConfigFile(cc.AgentConfigFileName, agent); !e.ok()) {
      // Stops here because the token and URL checks below would otherwise judge settings that
      // could not be read.
      out.errors.push_back("control_cfg.agent_config_file_name: " + e.What());
      return;
    }
  }
  if (!emu::IsSafeHeaderValue(agent.AgentToken)) {
    out.errors.push_back("agent_token must not hold CR, LF or NUL");
  }
  // The token is checked even while the control plane is off; its URLs only matter when it is on.
  if (!cc.Enabled) return;
  std::pair<const char*, emu::Result<std::string>> urls[] = {
      {"config_url_format", vexa::GetConfigUrl(agent.ControlPlane)},
      {"stats_url_format", vexa::GetStatsUrl(agent.ControlPlane)},
  };
  for (auto& [key, url] : urls) {
    // A template that failed to render reports its own error; only a rendered URL goes on to
    // CheckUrl.
    emu::Error e = url.ok() ? vexa::CheckUrl(*url) : url.error();
    if (!e.ok()) out.errors.push_back(fmt::format("control plane {}: {}", key, e.What()));
  }
}

}  // namespace

// On a tie the earlier key in known wins, because only a strictly smaller distance replaces the
// best. An empty list gives an empty string.
std::string ClosestKey(std::string_view key, const std::vector<std::string>& known) {
  // Takes unsigned char because std::tolower is undefined for negative values, which a plain char
  // can hold for non-ASCII bytes.
  auto lower = [](unsigned char c) { return std::tolower(c); };
  std::string best;
  std::size_t bestDistance = std::numeric_limits<std::size_t>::max();
  for (const std::string& k : known) {
    // Levenshtein distance over one row.
    std::vector<std::size_t> row(k.size() + 1);
    // After i characters of key, row[j] is the number of edits from those to the first j
    // characters of k. Before any character, that is j insertions.
    for (std::size_t j = 0; j <= k.size(); ++j) row[j] = j;
    for (std::size_t i = 1; i <= key.size(); ++i) {
      std::size_t diagonal = row[0];
      row[0] = i;
      for (std::size_t j = 1; j <= k.size(); ++j) {
        const std::size_t above = row[j];
        const bool same = lower(key[i - 1]) == lower(k[j - 1]);
        // The three choices are dropping a character of key, inserting one of k, and matching or
        // replacing. For key "prt" and k "port" the row goes 0 1 2 3 4, then 1 0 1 2 3, then 2 1 1
        // 1 2, then 3 2 2 2 1: distance 1, the missing "o".
        row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (same ? 0 : 1)});
        // The old value of this cell is the diagonal of the next column; row[j] has already been
        // overwritten, hence the copy in above.
        diagonal = above;
      }
    }
    if (row[k.size()] < bestDistance) {
      bestDistance = row[k.size()];
      best = k;
    }
  }
  return best;
}

emu::Result<ConfigParams> LoadConfiguration(const std::string& path, ConfigProblems& problems) {
  problems = {};
  emu::Result<std::string> text = ReadConfigFile(path);
  if (!text.ok()) {
    problems.errors.push_back(text.error().What());
    // The caller gets this general text, while the system's reason goes only into problems.
    return emu::Error("Error reading config file" + path);
  }
  problems = CheckConfigText(*text);
  // Decoding runs even if the text check found errors, and it alone decides the returned result;
  // the collected problems never turn a success into a failure. The facts need a decoded
  // configuration, so they are skipped when decoding fails.
  auto cfg = DecodeConfiguration(path, *text);
  if (cfg.ok()) CheckConfigFacts(*cfg, problems);
  return cfg;
}

ConfigProblems CheckConfigText(std::string_view text) {
  ConfigProblems out;
  auto parsed = emu::JsonParseDocument(text, "configuration file");
  if (!parsed.ok()) {
    out.errors.push_back(SyntaxReason(parsed.error()));
    return out;
  }
  // A null document has to be caught here, since CheckValue accepts null without a word.
  if (!parsed->is_object()) {
    out.errors.push_back(fmt::format("the file holds {}, not a configuration object",
                                     parsed->is_null() ? "null" : KindOf(*parsed)));
    return out;
  }
  CheckValue<ConfigParams>(*parsed, "", out);
  return out;
}

void CheckConfigFacts(const ConfigParams& cfg, ConfigProblems& out) {
  const vexa::VexaProxyConfigParams& p = cfg.Plugin;
  if (p.UdpProxy.TxHttpAddr.empty()) {
    out.errors.push_back(
        "udp_proxy.tx_http_addr: missing; set the collector's host name or address");
  }
  // Depends on two settings, so it cannot be an entry in NarrowedRanges: 0 is accepted while the
  // control plane is off.
  if (p.ControlCfg.Enabled && p.ControlCfg.PollPeriodSec == 0) {
    out.errors.push_back(
        "control_cfg.poll_period_sec: 0 is out of range: at least 1 while the control plane is "
        "enabled");
  }
  if (!IsToken68(cfg.RpcToken)) {
    out.errors.push_back(
        "rpc_token: may hold only letters, digits and the characters - . _ ~ + / =");
  }
  if (cfg.RpcToken.empty() && !cfg.RpcAllowRemoteWithoutToken &&
      !IsLoopbackAddress(cfg.RpcAddress)) {
    out.errors.push_back(fmt::format(
        "rpc_address: \"{}\" is not a loopback address and rpc_token is empty: set rpc_token, or "
        "rpc_allow_remote_without_token to true",
        cfg.RpcAddress));
  }
  const auto& list = p.TrafficFilter.IpConfigList;
  for (std::size_t i = 0; i < list.size(); ++i) {
    const vexa::IpsFilterData& e = list[i];
    const std::string at = fmt::format("traffic_filter.ip_list[{}]", i);
    // A bad prefix does not end the checks of this entry, so it can also get the tenant warning
    // below.
    if (auto prefix = vexa::ParseCidr(e.Ip); !prefix.ok()) {
      out.warnings.push_back(
          fmt::format("{}: ip {} (name \"{}\") is not an IP prefix, the entry "
                      "is left out: {}",
                      at, Shown(OJson(e.Ip)), e.Name, prefix.error().What()));
    }
    // With the control plane on, its answer brings the tenant table.
    if (!p.ControlCfg.Enabled && !e.Tenant.empty() && !p.Tenants.contains(e.Tenant)) {
      out.warnings.push_back(fmt::format(
          "{}: tenant \"{}\" (name \"{}\") has no entry in tenants: its batches are posted "
          "without a token",
          at, e.Tenant, e.Name));
    }
  }
}

// The spool's directory must exist and be writable, or be creatable in a writable parent.
void CheckSpoolDir(const ConfigParams& cfg, ConfigProblems& out) {
  // Without delivery settings or with an empty directory there is nothing to check.
  if (!cfg.Plugin.Delivery || cfg.Plugin.Delivery->Spool.Dir.empty()) return;
  const std::string& dir = cfg.Plugin.Delivery->Spool.Dir;
  std::string probe = dir;
  while (probe.size() > 1 && probe.back() == '/') probe.pop_back();
  // Climbs to the nearest path that exists and judges that one. If only /var/spool exists,
  // /var/spool/a/b is tried, then /var/spool/a, then /var/spool, and a message names the last.
  // Nothing is created on the way.
  for (;;) {
    struct stat st {};
    if (stat(probe.c_str(), &st) == 0) {
      // Creating an entry in a directory takes both write and search permission, hence the two
      // flags in the test below.
      if (!S_ISDIR(st.st_mode)) {
        out.errors.push_back(fmt::format("delivery.spool.dir: \"{}\" is not a directory", probe));
      } else if (access(probe.c_str(), W_OK | X_OK) != 0) {
        out.errors.push_back(fmt::format("delivery.spool.dir: \"{}\" is not writable", probe));
      }
      return;
    }
    const size_t slash = probe.rfind('/');
    if (slash == std::string::npos) return;  // relative to the working directory
    // For a path such as /a the parent is the root; substr(0, 0) would give an empty string
    // instead.
    probe = slash == 0 ? "/" : probe.substr(0, slash);
  }
}

// The checks do not depend on each other, and an error in one does not stop the next, so a single
// run reports them all. Their order only sets the order of the messages.
void CheckConfigDeep(const ConfigParams& cfg, ConfigProblems& out) {
  CheckAgentFile(cfg, out);
  CheckSpoolDir(cfg, out);
  CheckCollectorUrls(cfg, out);
  CheckDeviceProxyUrls(cfg, out);
}

// Errors come before warnings whatever order they were found in. The text is built whole and
// flushed at once, so it does not linger in the stream's buffer; with no problems nothing is
// written.
void WriteProblems(std::FILE* f, const ConfigProblems& p) {
  std::string text;
  for (const auto& e : p.errors) text += "error: " + e + "\n";
  for (const auto& w : p.warnings) text += "warning: " + w + "\n";
  std::fwrite(text.data(), 1, text.size(), f);
  std::fflush(f);
}

}  // namespace vexaproxy
