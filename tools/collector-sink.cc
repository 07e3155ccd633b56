// collector-sink: a batch collector for tests, benchmarks and the demo.
//
// Accepts POSTs on any path, as the proxy's HTTP transmitter sends them: checks the X-Exporter-*
// headers, decompresses the body when it is an LZ4 block (Content-Encoding: gzip, size from
// X-Uncompressed-Size, at most 64 MiB), and parses the batch record format:
//
//   chunk  = u32 total size (header included) | 0x5A 0x4D | records...
//   record = u16 length L (the whole record) | 0xBE 0xEF | u8 N | N name bytes | L-5-N payload
//   bytes
//
// (big-endian). A good post is answered with the current status (--status, 200 by default) after
// the current delay (--delay-ms); a malformed one with 400 and the reason. Prints "listening on
// <port>" once it accepts connections; ends on SIGINT or SIGTERM.
//
// Every good post ends in exactly one of four classes, so that a sender's own accounting can be
// checked against it record for record:
//   delivered  answered with a 2xx status while the client was still connected to read it;
//   rejected   answered with a status outside 2xx (the sender counts the post as failed);
//   late       the client had closed the connection when the answer was due (it gave up: a post
//              held past its time limit), or the answer could not be written, or the collector was
//              taken down while holding it; nobody reads that answer, so the sender counts the post
//              as failed, and so does the collector: the records are not delivered;
//   duplicate  a batch delivered before (same tenant, X-Exporter-Filename and X-Exporter-Metadata),
//              sent again, e.g. by an HTTP client that resent a request after its connection broke;
//              answered like any post but not delivered twice.
// A held answer watches the connection and gives up as soon as the client has gone; it follows the
// delay as it changes, so lowering the delay releases the answers held.
//
// `GET /stats` answers
//   {"posts":..,"bad_posts":..,"records":..,"delivered_posts":..,"delivered_records":..,
//    "rejected_posts":..,"rejected_records":..,"late_posts":..,"late_records":..,
//    "duplicate_posts":..,"duplicate_records":..,"in_progress":..,"downs":..,
//    "mode":{"status":..,"delay_ms":..,"down":..},
//    "tenants":{tenant:{exporter:{"records":..,"bytes":..,"delivered":..}}},
//    "authorization":{tenant:{"<Authorization header, or empty>":records}}}
// where "records" and the tenants' "records" and "bytes" count every good post's records (whatever
// its class) and "delivered" the delivered ones; tenants are the path segment after "/udp_proxy/".
// "authorization" shows which token the tenant's posts carried (a test collector: tokens are
// shown as they came).
//
// With --control-port, a second listener serves `GET /stats` and the fault modes at run time:
// `POST /control` with a JSON object of any of {"status": 100..599, "delay_ms": 0..3600000,
// "down": true|false} changes them and answers the mode in force, `GET /control` shows it. Going
// down closes the listening socket and every connection (new connections are refused); posts in
// progress get kDownGraceMs to finish and are then cut (counted late). Coming up listens on the
// same port again.
#include <lz4.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>

#include "emu/core/http_server.h"
#include "emu/plugins/vexa_proxy/batch_decoder.h"

namespace {

constexpr uint64_t kMaxBatch = 64ULL << 20;  // 64 MiB, decompressed
// Keys of delivered batches remembered to recognise one sent again. A client resends at once (on
// the next connection), so the newest keys are enough; at 1000 posts per second this covers more
// than four minutes.
constexpr size_t kDeliveredKeysKept = 1 << 18;
// Bodies of control requests are a few dozen bytes.
constexpr uint64_t kMaxControlBody = 4096;
// Going down: posts in progress may end this long before they are cut.
constexpr int kDownGraceMs = 200;
// How often a held answer looks at its connection.
constexpr int kHoldPollMs = 10;

struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  std::string portFile;
  int delayMs = 0;
  int status = 200;
  int controlPort = -1;  // -1: no control listener
  std::string controlPortFile;
};

// The usage text, to `f`: standard output when asked for with -h/--help (status 0), standard
// error after a bad command line (status 2).
void Usage(std::FILE* f) {
  std::fprintf(f,
               "usage: collector-sink --port N [--port-file F] [--host 127.0.0.1] [--delay-ms D] "
               "[--status S] [--control-port N [--control-port-file F]]\n"
               "  --port               TCP port to listen on, 0 = any free port\n"
               "  --port-file          file that receives the port number once listening\n"
               "  --host               address to listen on (default 127.0.0.1)\n"
               "  --delay-ms           wait this long before answering a post (default 0)\n"
               "  --status             HTTP status of the answer to a good post (default 200)\n"
               "  --control-port       also listen here for GET /stats and POST /control "
               "(0 = any free port)\n"
               "  --control-port-file  file that receives the control port once listening\n");
}

std::optional<long> ParseInt(const std::string& s, long lo, long hi) {
  if (s.empty()) return std::nullopt;
  char* end = nullptr;
  errno = 0;
  const long v = std::strtol(s.c_str(), &end, 10);
  if (errno != 0 || *end != '\0' || v < lo || v > hi) return std::nullopt;
  return v;
}

bool ParseArgs(int argc, char** argv, Options& o) {
  for (int i = 1; i < argc; i++) {
    std::string a = argv[i];
    std::string v;
    const size_t eq = a.find('=');
    if (eq != std::string::npos) {
      v = a.substr(eq + 1);
      a = a.substr(0, eq);
    } else if (a != "-h" && a != "--help") {
      if (i + 1 >= argc) {
        std::fprintf(stderr, "collector-sink: %s needs a value\n", a.c_str());
        return false;
      }
      v = argv[++i];
    }
    std::optional<long> n;
    if (a == "--port") {
      if (!(n = ParseInt(v, 0, 65535))) return false;
      o.port = static_cast<int>(*n);
    } else if (a == "--port-file") {
      o.portFile = v;
    } else if (a == "--host") {
      o.host = v;
    } else if (a == "--delay-ms") {
      if (!(n = ParseInt(v, 0, 3600 * 1000))) return false;
      o.delayMs = static_cast<int>(*n);
    } else if (a == "--status") {
      if (!(n = ParseInt(v, 100, 599))) return false;
      o.status = static_cast<int>(*n);
    } else if (a == "--control-port") {
      if (!(n = ParseInt(v, 0, 65535))) return false;
      o.controlPort = static_cast<int>(*n);
    } else if (a == "--control-port-file") {
      o.controlPortFile = v;
    } else {
      return false;
    }
  }
  return o.port >= 0;
}

// Thread-safe. The answer given to good posts; changed at run time through /control.
struct Mode {
  std::atomic<int> status{200};
  std::atomic<int> delayMs{0};
  std::atomic<bool> down{false};
};

struct ExporterCount {
  uint64_t records = 0;
  uint64_t bytes = 0;
  uint64_t delivered = 0;
};

using Counts = std::map<std::string, ExporterCount>;

enum class Outcome { Delivered, Rejected, Late, Duplicate };

// Thread-safe: the connection threads count, GET /stats reads.
class Stats {
 public:
  void Post() {
    std::lock_guard lk(mu_);
    posts_++;
  }
  void Bad() {
    std::lock_guard lk(mu_);
    bad_++;
  }
  void Down() {
    std::lock_guard lk(mu_);
    downs_++;
  }
  // A good post's records, before it is answered, with the post's Authorization header.
  void Add(const std::string& tenant, const Counts& m, const std::string& authorization) {
    std::lock_guard lk(mu_);
    inProgress_++;
    for (const auto& [name, c] : m) {
      auto& e = tenants_[tenant][name];
      e.records += c.records;
      e.bytes += c.bytes;
      records_ += c.records;
      auth_[tenant][authorization] += c.records;
    }
  }
  // True when a batch with this key was delivered before (the key is then not remembered again).
  bool SeenDelivered(const std::string& key) {
    std::lock_guard lk(mu_);
    return deliveredKeys_.count(key) != 0;
  }
  // How a good post ended. A delivered one remembers its key.
  void Done(const std::string& tenant, const Counts& m, Outcome o, const std::string& key) {
    std::lock_guard lk(mu_);
    inProgress_--;
    uint64_t n = 0;
    for (const auto& [_, c] : m) n += c.records;
    switch (o) {
      case Outcome::Delivered:
        deliveredPosts_++;
        deliveredRecords_ += n;
        for (const auto& [name, c] : m) tenants_[tenant][name].delivered += c.records;
        if (deliveredKeys_.insert(key).second) {
          deliveredOrder_.push_back(key);
          if (deliveredOrder_.size() > kDeliveredKeysKept) {
            deliveredKeys_.erase(deliveredOrder_.front());
            deliveredOrder_.pop_front();
          }
        }
        break;
      case Outcome::Rejected:
        rejectedPosts_++;
        rejectedRecords_ += n;
        break;
      case Outcome::Late:
        latePosts_++;
        lateRecords_ += n;
        break;
      case Outcome::Duplicate:
        duplicatePosts_++;
        duplicateRecords_ += n;
        break;
    }
  }
  // A post counted delivered or duplicate whose answer could not be written: late instead.
  void Unwritten(const std::string& tenant, const Counts& m, Outcome was, const std::string& key) {
    std::lock_guard lk(mu_);
    uint64_t n = 0;
    for (const auto& [_, c] : m) n += c.records;
    if (was == Outcome::Delivered) {
      deliveredPosts_--;
      deliveredRecords_ -= n;
      for (const auto& [name, c] : m) tenants_[tenant][name].delivered -= c.records;
      deliveredKeys_.erase(key);
    } else {
      duplicatePosts_--;
      duplicateRecords_ -= n;
    }
    latePosts_++;
    lateRecords_ += n;
  }
  std::string Json(const Mode& mode) {
    std::lock_guard lk(mu_);
    nlohmann::ordered_json j;
    j["posts"] = posts_;
    j["bad_posts"] = bad_;
    j["records"] = records_;
    j["delivered_posts"] = deliveredPosts_;
    j["delivered_records"] = deliveredRecords_;
    j["rejected_posts"] = rejectedPosts_;
    j["rejected_records"] = rejectedRecords_;
    j["late_posts"] = latePosts_;
    j["late_records"] = lateRecords_;
    j["duplicate_posts"] = duplicatePosts_;
    j["duplicate_records"] = duplicateRecords_;
    j["in_progress"] = inProgress_;
    j["downs"] = downs_;
    j["mode"] = {{"status", mode.status.load()},
                 {"delay_ms", mode.delayMs.load()},
                 {"down", mode.down.load()}};
    j["tenants"] = nlohmann::ordered_json::object();
    for (const auto& [t, ex] : tenants_) {
      auto& tj = j["tenants"][t];
      tj = nlohmann::ordered_json::object();
      for (const auto& [name, c] : ex) {
        tj[name] = {{"records", c.records}, {"bytes", c.bytes}, {"delivered", c.delivered}};
      }
    }
    j["authorization"] = nlohmann::ordered_json::object();
    for (const auto& [t, byHeader] : auth_) {
      for (const auto& [h, n] : byHeader) j["authorization"][t][h] = n;
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  std::mutex mu_;
  uint64_t posts_ = 0, bad_ = 0, records_ = 0, inProgress_ = 0, downs_ = 0;
  uint64_t deliveredPosts_ = 0, deliveredRecords_ = 0, rejectedPosts_ = 0, rejectedRecords_ = 0;
  uint64_t latePosts_ = 0, lateRecords_ = 0, duplicatePosts_ = 0, duplicateRecords_ = 0;
  std::map<std::string, Counts> tenants_;
  std::map<std::string, std::map<std::string, uint64_t>> auth_;  // tenant -> header -> records
  std::unordered_set<std::string> deliveredKeys_;
  std::deque<std::string> deliveredOrder_;  // oldest first
};

// Reads a whole batch into per-exporter counts; an error text for a malformed one.
std::string ParseBatch(std::string_view b, Counts& out) {
  const std::span<const uint8_t> bytes(reinterpret_cast<const uint8_t*>(b.data()), b.size());
  emu::Error err = vexa::DecodeBatch(bytes, [&](const vexa::BatchRecord& r) {
    ExporterCount& c = out[std::string(r.name)];
    c.records++;
    c.bytes += r.payload.size();
  });
  return !err.ok() ? err.Message() : "";
}

std::string TenantOf(const std::string& path) {
  static constexpr std::string_view kKey = "/udp_proxy/";
  const size_t at = path.find(kKey);
  if (at == std::string::npos) return "";
  const size_t from = at + kKey.size();
  const size_t to = path.find('/', from);
  return path.substr(from, to == std::string::npos ? std::string::npos : to - from);
}

// Checks the exporter headers; an error text when one is wrong.
std::string CheckHeaders(const emu::HttpRequest& r) {
  if (r.Header("X-Exporter-Type") != "vexa-proxy") return "bad X-Exporter-Type";
  if (r.Header("X-Exporter-Version") != "1") return "bad X-Exporter-Version";
  const std::string name = r.Header("X-Exporter-Filename");
  if (name.rfind("nib_agg_", 0) != 0) return "bad X-Exporter-Filename";
  const bool gz = r.Header("Content-Encoding") == "gzip";
  const bool gzName = name.size() >= 3 && name.compare(name.size() - 3, 3, ".gz") == 0;
  if (gz != gzName) return "X-Exporter-Filename does not match Content-Encoding";
  const auto meta = nlohmann::json::parse(r.Header("X-Exporter-Metadata"), nullptr, false);
  if (meta.is_discarded() || !meta.is_object() || !meta.contains("name") || !meta.contains("ip")) {
    return "bad X-Exporter-Metadata";
  }
  return "";
}

// Holds the answer while the current delay (re-read as it waits, so that lowering it releases held
// answers) has not passed since `start`; false when the client went away or the server cut the
// connection first.
bool Hold(const Mode& mode, std::chrono::steady_clock::time_point start,
          const emu::HttpRequest& r) {
  const std::stop_token st = r.StopToken();
  for (;;) {
    if (st.stop_requested() || r.PeerClosed()) return false;
    const auto end = start + std::chrono::milliseconds(mode.delayMs.load());
    const auto now = std::chrono::steady_clock::now();
    if (now >= end) return true;
    std::this_thread::sleep_for(std::min<std::chrono::steady_clock::duration>(
        end - now, std::chrono::milliseconds(kHoldPollMs)));
  }
}

void HandlePost(const Mode& mode, Stats& stats, emu::HttpRequest& r, emu::HttpResponseWriter& w) {
  const auto start = std::chrono::steady_clock::now();
  stats.Post();
  auto bad = [&](const std::string& why) {
    stats.Bad();
    (void)w.Respond(400, why + "\n", "text/plain");
  };
  const bool gz = r.Header("Content-Encoding") == "gzip";
  std::string body;
  const uint64_t limit = gz ? static_cast<uint64_t>(LZ4_compressBound(kMaxBatch)) : kMaxBatch;
  if (auto err = r.ReadAll(&body, limit); !err.ok()) return bad(err.What());
  if (auto why = CheckHeaders(r); !why.empty()) return bad(why);
  std::string plain;
  if (gz) {
    const std::string sz = r.Header("X-Uncompressed-Size");
    auto n = ParseInt(sz, 0, static_cast<long>(kMaxBatch));
    if (!n) return bad("bad X-Uncompressed-Size");
    plain.resize(static_cast<size_t>(*n));
    const int got = LZ4_decompress_safe(body.data(), plain.data(), static_cast<int>(body.size()),
                                        static_cast<int>(plain.size()));
    if (got != *n) return bad("body is not an LZ4 block of X-Uncompressed-Size bytes");
  } else {
    plain.swap(body);
  }
  Counts counts;
  if (auto why = ParseBatch(plain, counts); !why.empty()) return bad(why);
  const std::string tenant = TenantOf(r.path);
  const std::string key =
      tenant + '\n' + r.Header("X-Exporter-Filename") + '\n' + r.Header("X-Exporter-Metadata");
  stats.Add(tenant, counts, r.Header("Authorization"));
  // The status in force when the post arrived decides its answer; the delay is followed as it
  // changes.
  const int status = mode.status.load();
  if (mode.delayMs.load() > 0 && !Hold(mode, start, r)) {
    stats.Done(tenant, counts, Outcome::Late, key);
    return;
  }
  if (status < 200 || status > 299) {
    stats.Done(tenant, counts, Outcome::Rejected, key);
    (void)w.Respond(status, "not accepted\n", "text/plain");
    return;
  }
  if (r.PeerClosed()) {
    stats.Done(tenant, counts, Outcome::Late, key);
    return;
  }
  // The outcome is counted before the answer goes, so that a client that has read its answer
  // finds the post counted in /stats; an answer that cannot be written moves it to late.
  const Outcome o = stats.SeenDelivered(key) ? Outcome::Duplicate : Outcome::Delivered;
  stats.Done(tenant, counts, o, key);
  if (!w.Respond(status, "ok\n", "text/plain").ok()) stats.Unwritten(tenant, counts, o, key);
}

bool WritePortFile(const std::string& path, uint16_t port) {
  const std::string tmp = path + ".tmp";
  {
    std::ofstream f(tmp, std::ios::trunc);
    f << port << "\n";
    if (!f) return false;
  }
  return std::rename(tmp.c_str(), path.c_str()) == 0;
}

// Thread-safe. The data listener, which /control can take down (listening socket and every
// connection closed) and bring up again on the same port.
class DataListener {
 public:
  DataListener(const Options& o, Mode& mode, Stats& stats)
      : o_(o), mode_(mode), stats_(stats), port_(static_cast<uint16_t>(o.port)) {}
  ~DataListener() { Down(); }

  emu::Error Up() {
    std::lock_guard lk(mu_);
    if (srv_) return {};
    auto srv = std::make_unique<emu::HttpServer>();
    srv->SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      if (r.method == "GET" && r.path == "/stats") {
        (void)w.Respond(200, stats_.Json(mode_), "application/json");
      } else if (r.method == "POST") {
        HandlePost(mode_, stats_, r, w);
      } else {
        (void)w.Respond(405, "method not allowed\n", "text/plain");
      }
    });
    if (auto err = srv->Start(o_.host, port_); !err.ok()) return err;
    port_ = srv->Port();
    srv_ = std::move(srv);
    mode_.down.store(false);
    return {};
  }

  void Down() {
    std::lock_guard lk(mu_);
    if (!srv_) return;
    mode_.down.store(true);
    srv_->Stop(std::chrono::milliseconds(kDownGraceMs));
    srv_.reset();
    stats_.Down();
  }

  uint16_t Port() {
    std::lock_guard lk(mu_);
    return port_;
  }

 private:
  const Options& o_;
  Mode& mode_;
  Stats& stats_;
  std::mutex mu_;  // one change at a time
  std::unique_ptr<emu::HttpServer> srv_;
  uint16_t port_ = 0;
};

// Applies a /control body; an error text for a bad one (nothing is changed then).
std::string ApplyControl(const std::string& body, Mode& mode, DataListener& data) {
  const auto j = nlohmann::json::parse(body, nullptr, false);
  if (j.is_discarded() || !j.is_object()) return "body is not a JSON object";
  std::optional<int> status, delay;
  std::optional<bool> down;
  for (const auto& [k, v] : j.items()) {
    if (k == "status" && v.is_number_integer() && v.get<int64_t>() >= 100 &&
        v.get<int64_t>() <= 599) {
      status = v.get<int>();
    } else if (k == "delay_ms" && v.is_number_integer() && v.get<int64_t>() >= 0 &&
               v.get<int64_t>() <= 3600 * 1000) {
      delay = v.get<int>();
    } else if (k == "down" && v.is_boolean()) {
      down = v.get<bool>();
    } else {
      return "bad or unknown key \"" + k + "\"";
    }
  }
  if (status) mode.status.store(*status);
  if (delay) mode.delayMs.store(*delay);
  if (down && *down) data.Down();
  if (down && !*down) {
    if (auto err = data.Up(); !err.ok()) return "cannot listen again: " + err.What();
  }
  return "";
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; i++) {
    const std::string_view a = argv[i];
    if (a == "-h" || a == "--help" || a == "-help") {
      Usage(stdout);
      return 0;
    }
  }
  if (!ParseArgs(argc, argv, o)) {
    Usage(stderr);
    return 2;
  }
  // SIGINT and SIGTERM are taken by sigwait below; every thread inherits the mask.
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  signal(SIGPIPE, SIG_IGN);

  Stats stats;
  Mode mode;
  mode.status.store(o.status);
  mode.delayMs.store(o.delayMs);
  DataListener data(o, mode, stats);
  // The listener starts on the given port (0: any); later ups reuse the port it got.
  if (auto err = data.Up(); !err.ok()) {
    std::fprintf(stderr, "collector-sink: %s\n", err.What().c_str());
    return 1;
  }
  emu::HttpServer control;
  if (o.controlPort >= 0) {
    control.SetDefault([&](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
      if (r.method == "GET" && r.path == "/stats") {
        (void)w.Respond(200, stats.Json(mode), "application/json");
      } else if (r.path == "/control" && (r.method == "GET" || r.method == "POST")) {
        std::string body;
        if (r.method == "POST") {
          if (auto err = r.ReadAll(&body, kMaxControlBody); !err.ok()) {
            (void)w.Respond(400, err.What() + "\n", "text/plain");
            return;
          }
          if (auto why = ApplyControl(body, mode, data); !why.empty()) {
            (void)w.Respond(400, why + "\n", "text/plain");
            return;
          }
        }
        const nlohmann::json m = {{"status", mode.status.load()},
                                  {"delay_ms", mode.delayMs.load()},
                                  {"down", mode.down.load()}};
        (void)w.Respond(200, m.dump(), "application/json");
      } else {
        (void)w.Respond(404, "not found\n", "text/plain");
      }
    });
    if (auto err = control.Start(o.host, static_cast<uint16_t>(o.controlPort)); !err.ok()) {
      std::fprintf(stderr, "collector-sink: control: %s\n", err.What().c_str());
      return 1;
    }
  }
  if (!o.portFile.empty() && !WritePortFile(o.portFile, data.Port())) {
    std::fprintf(stderr, "collector-sink: cannot write %s\n", o.portFile.c_str());
    return 1;
  }
  if (!o.controlPortFile.empty() && !WritePortFile(o.controlPortFile, control.Port())) {
    std::fprintf(stderr, "collector-sink: cannot write %s\n", o.controlPortFile.c_str());
    return 1;
  }
  std::printf("listening on %u\n", data.Port());
  if (o.controlPort >= 0) std::printf("control on %u\n", control.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  control.Stop(std::chrono::seconds(1));
  data.Down();
  return 0;
}
