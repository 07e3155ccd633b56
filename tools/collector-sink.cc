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
// (big-endian). It counts posts, malformed posts and records, and records and payload bytes per
// tenant (the path segment after "/udp_proxy/") and exporter name. `GET /stats` answers
//   {"posts":..,"bad_posts":..,"records":..,"tenants":{tenant:{exporter:{"records":..,"bytes":..}}}}
// A good post is answered with --status (200 by default) after --delay-ms; a malformed one with
// 400 and the reason. Prints "listening on <port>" once it accepts connections; ends on SIGINT or
// SIGTERM.
#include <lz4.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "emu/core/http_server.h"

namespace {

constexpr uint64_t kMaxBatch = 64ULL << 20;  // 64 MiB, decompressed

struct Options {
  std::string host = "127.0.0.1";
  int port = -1;
  std::string portFile;
  int delayMs = 0;
  int status = 200;
};

void Usage() {
  std::fprintf(stderr,
               "usage: collector-sink --port N [--port-file F] [--host 127.0.0.1] [--delay-ms D] "
               "[--status S]\n"
               "  --port       TCP port to listen on, 0 = any free port\n"
               "  --port-file  file that receives the port number once listening\n"
               "  --host       address to listen on (default 127.0.0.1)\n"
               "  --delay-ms   wait this long before answering a post (default 0)\n"
               "  --status     HTTP status of the answer to a good post (default 200)\n");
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
    } else {
      return false;
    }
  }
  return o.port >= 0;
}

struct ExporterCount {
  uint64_t records = 0;
  uint64_t bytes = 0;
};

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
  void Add(const std::string& tenant, const std::map<std::string, ExporterCount>& m) {
    std::lock_guard lk(mu_);
    for (const auto& [name, c] : m) {
      auto& e = tenants_[tenant][name];
      e.records += c.records;
      e.bytes += c.bytes;
      records_ += c.records;
    }
  }
  std::string Json() {
    std::lock_guard lk(mu_);
    nlohmann::json j;
    j["posts"] = posts_;
    j["bad_posts"] = bad_;
    j["records"] = records_;
    j["tenants"] = nlohmann::json::object();
    for (const auto& [t, ex] : tenants_) {
      auto& tj = j["tenants"][t];
      tj = nlohmann::json::object();
      for (const auto& [name, c] : ex) tj[name] = {{"records", c.records}, {"bytes", c.bytes}};
    }
    return j.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  }

 private:
  std::mutex mu_;
  uint64_t posts_ = 0, bad_ = 0, records_ = 0;
  std::map<std::string, std::map<std::string, ExporterCount>> tenants_;
};

uint32_t Be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t Be16(const uint8_t* p) {
  return static_cast<uint16_t>((p[0] << 8) | p[1]);
}

// Parses a whole batch into per-exporter counts; an error text for a malformed one.
std::string ParseBatch(std::string_view b, std::map<std::string, ExporterCount>& out) {
  const auto* p = reinterpret_cast<const uint8_t*>(b.data());
  size_t off = 0;
  if (b.empty()) return "empty batch";
  while (off < b.size()) {
    if (b.size() - off < 6) return "truncated chunk header";
    const uint32_t size = Be32(p + off);
    if (p[off + 4] != 0x5A || p[off + 5] != 0x4D) return "bad chunk marker";
    if (size < 6 || size > b.size() - off) return "bad chunk size";
    if (size == 6) return "empty chunk";
    size_t r = off + 6;
    const size_t end = off + size;
    while (r < end) {
      if (end - r < 5) return "truncated record header";
      const uint16_t len = Be16(p + r);
      if (p[r + 2] != 0xBE || p[r + 3] != 0xEF) return "bad record marker";
      const uint8_t n = p[r + 4];
      if (len < 5u + n || len > end - r) return "bad record length";
      auto& c = out[std::string(reinterpret_cast<const char*>(p + r + 5), n)];
      c.records++;
      c.bytes += len - 5u - n;
      r += len;
    }
    off = end;
  }
  return "";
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

void SleepFor(int ms, const std::stop_token& st) {
  const auto end = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  while (!st.stop_requested() && std::chrono::steady_clock::now() < end) {
    std::this_thread::sleep_for(std::chrono::milliseconds(std::min(ms, 10)));
  }
}

void HandlePost(const Options& o, Stats& stats, emu::HttpRequest& r, emu::HttpResponseWriter& w) {
  stats.Post();
  auto bad = [&](const std::string& why) {
    stats.Bad();
    (void)w.Respond(400, why + "\n", "text/plain");
  };
  const bool gz = r.Header("Content-Encoding") == "gzip";
  std::string body;
  const uint64_t limit = gz ? static_cast<uint64_t>(LZ4_compressBound(kMaxBatch)) : kMaxBatch;
  if (auto err = r.ReadAll(&body, limit)) return bad(err.What());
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
  std::map<std::string, ExporterCount> counts;
  if (auto why = ParseBatch(plain, counts); !why.empty()) return bad(why);
  stats.Add(TenantOf(r.path), counts);
  if (o.delayMs > 0) SleepFor(o.delayMs, r.StopToken());
  (void)w.Respond(o.status, "ok\n", "text/plain");
}

}  // namespace

int main(int argc, char** argv) {
  Options o;
  if (!ParseArgs(argc, argv, o)) {
    Usage();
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
  emu::HttpServer srv;
  srv.SetDefault([&](emu::HttpRequest& r, emu::HttpResponseWriter& w) {
    if (r.method == "GET" && r.path == "/stats") {
      (void)w.Respond(200, stats.Json(), "application/json");
    } else if (r.method == "POST") {
      HandlePost(o, stats, r, w);
    } else {
      (void)w.Respond(405, "method not allowed\n", "text/plain");
    }
  });
  if (auto err = srv.Start(o.host, static_cast<uint16_t>(o.port))) {
    std::fprintf(stderr, "collector-sink: %s\n", err.What().c_str());
    return 1;
  }
  if (!o.portFile.empty()) {
    const std::string tmp = o.portFile + ".tmp";
    {
      std::ofstream f(tmp, std::ios::trunc);
      f << srv.Port() << "\n";
      if (!f) {
        std::fprintf(stderr, "collector-sink: cannot write %s\n", tmp.c_str());
        return 1;
      }
    }
    if (std::rename(tmp.c_str(), o.portFile.c_str()) != 0) {
      std::fprintf(stderr, "collector-sink: cannot write %s\n", o.portFile.c_str());
      return 1;
    }
  }
  std::printf("listening on %u\n", srv.Port());
  std::fflush(stdout);
  int sig = 0;
  sigwait(&set, &sig);
  srv.Stop(std::chrono::seconds(1));
  return 0;
}
