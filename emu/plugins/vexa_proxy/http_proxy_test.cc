// ctest-labels: unit;threads
#include "emu/plugins/vexa_proxy/http_proxy.h"

#include <arpa/inet.h>
#include <curl/curl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <any>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "emu/core/thread_ctx.h"
#include "emu/util/ascii.h"
#include "emu/util/json_text.h"

using namespace std::chrono_literals;

namespace vexa {
namespace {

uint8_t PatternByte(uint64_t i) {
  return static_cast<uint8_t>((i * 131 + (i >> 13)) & 0xff);
}

void FillPattern(char* p, size_t n, uint64_t offset) {
  for (size_t i = 0; i < n; i++) p[i] = static_cast<char>(PatternByte(offset + i));
}

uint64_t CountBad(const char* p, size_t n, uint64_t offset) {
  uint64_t bad = 0;
  for (size_t i = 0; i < n; i++) bad += static_cast<uint8_t>(p[i]) != PatternByte(offset + i);
  return bad;
}

// What the collector received in one request.
struct Seen {
  std::string method, target;
  std::vector<emu::HttpHeader> headers;
  bool chunked = false;
  uint64_t bodyLen = 0;
  uint64_t badBytes = 0;  // body bytes that differ from the pattern

  std::vector<std::string> All(const std::string& name) const {
    std::vector<std::string> out;
    for (const auto& h : headers)
      if (emu::EqualFold(h.name, name)) out.push_back(h.value);
    return out;
  }
  std::string One(const std::string& name) const {
    auto v = All(name);
    EXPECT_EQ(v.size(), 1u) << name;
    return v.empty() ? "" : v[0];
  }
};

// The collector: a real HTTP server that records every request and answers with the status named
// in "X-Want-Status" (200 by default) and, with "X-Want-Bytes", that many pattern bytes streamed
// in chunks (else the body "ok").
class Collector {
 public:
  Collector() {
    srv_.SetDefault([this](emu::HttpRequest& r, emu::HttpResponseWriter& w) { Serve(r, w); });
    emu::Error e = srv_.Start("127.0.0.1", 0);
    EXPECT_TRUE(e.ok()) << e.What();
  }
  ~Collector() { (void)srv_.Stop(5s); }
  uint16_t Port() const { return srv_.Port(); }
  std::vector<Seen> Requests() {
    std::lock_guard g(mu_);
    return seen_;
  }
  // Answer body bytes handed to the connection so far.
  uint64_t Written() const { return written_.load(); }

 private:
  void Serve(emu::HttpRequest& r, emu::HttpResponseWriter& w) {
    Seen s;
    s.method = r.method;
    s.target = r.target;
    s.headers = r.headers;
    s.chunked = r.chunked;
    std::vector<char> buf(64 * 1024);
    for (;;) {
      auto n = r.ReadBody(buf.data(), buf.size());
      if (!n.ok() || *n == 0) break;
      s.badBytes += CountBad(buf.data(), *n, s.bodyLen);
      s.bodyLen += *n;
    }
    const std::string st = r.Header("X-Want-Status");
    const std::string want = r.Header("X-Want-Bytes");
    {
      std::lock_guard g(mu_);
      seen_.push_back(s);
    }
    emu::HttpResponseHead h;
    h.status = st.empty() ? 200 : std::stoi(st);
    h.headers = {{"X-Collector", "1"}};
    if (want.empty()) {
      h.content_length = 2;
      if (w.WriteHead(h).ok()) (void)w.Write("ok");
      return;
    }
    if (!w.WriteHead(h).ok()) return;
    const uint64_t total = std::stoull(want);
    for (uint64_t off = 0; off < total;) {
      size_t n = static_cast<size_t>(std::min<uint64_t>(buf.size(), total - off));
      FillPattern(buf.data(), n, off);
      if (!w.Write(std::string_view(buf.data(), n)).ok()) return;
      off += n;
      written_ += n;
    }
  }

  std::mutex mu_;
  std::vector<Seen> seen_;
  std::atomic<uint64_t> written_{0};
  // Last: it goes first, its connections ended, before what its handler writes.
  emu::HttpServer srv_;
};

// A device request, sent with libcurl from the address `from`.
struct DeviceReq {
  std::string method = "POST";
  std::string target = "/";
  std::vector<std::string> headers;
  std::string body;
  uint64_t genBytes = 0;  // > 0: a generated pattern body of this size, sent chunked
  std::string from = "127.0.0.1";
};

struct DeviceReply {
  CURLcode rc = CURLE_OK;
  long status = 0;
  std::map<std::string, std::string> headers;  // lower-case names
  std::map<std::string, int> headerCount;      // lines of each lower-case name
  std::string body;                            // the first MiB
  uint64_t bodyLen = 0;
  uint64_t badBytes = 0;  // against the pattern
};

struct ClientXfer {
  const DeviceReq* rq;
  DeviceReply* rep;
  uint64_t sent = 0;
};

size_t ClientRead(char* buf, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<ClientXfer*>(ud);
  size_t k = static_cast<size_t>(std::min<uint64_t>(size * n, x.rq->genBytes - x.sent));
  FillPattern(buf, k, x.sent);
  x.sent += k;
  return k;
}

size_t ClientWrite(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<ClientXfer*>(ud);
  size_t len = size * n;
  if (x.rep->body.size() < (1u << 20))
    x.rep->body.append(data, std::min<size_t>(len, (1u << 20) - x.rep->body.size()));
  x.rep->badBytes += CountBad(data, len, x.rep->bodyLen);
  x.rep->bodyLen += len;
  return len;
}

size_t ClientHeader(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<ClientXfer*>(ud);
  std::string line(data, size * n);
  auto colon = line.find(':');
  if (colon != std::string::npos) {
    std::string name = line.substr(0, colon);
    std::transform(name.begin(), name.end(), name.begin(), ::tolower);
    std::string v = line.substr(colon + 1);
    while (!v.empty() && (v.front() == ' ')) v.erase(0, 1);
    while (!v.empty() && (v.back() == '\r' || v.back() == '\n')) v.pop_back();
    x.rep->headers[name] = v;
    ++x.rep->headerCount[name];
  }
  return size * n;
}

DeviceReply Send(uint16_t port, const DeviceReq& rq) {
  DeviceReply rep;
  ClientXfer x{&rq, &rep};
  CURL* c = curl_easy_init();
  const std::string url = fmt::format("http://127.0.0.1:{}{}", port, rq.target);
  curl_slist* hl = nullptr;
  for (const auto& h : rq.headers) hl = curl_slist_append(hl, h.c_str());
  hl = curl_slist_append(hl, "Expect:");
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_INTERFACE, rq.from.c_str());
  curl_easy_setopt(c, CURLOPT_PROXY, "");
  curl_easy_setopt(c, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(c, CURLOPT_TIMEOUT, 120L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl);
  if (rq.genBytes > 0) {
    curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
    curl_easy_setopt(c, CURLOPT_READFUNCTION, ClientRead);
    curl_easy_setopt(c, CURLOPT_READDATA, &x);
    curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  } else if (!rq.body.empty()) {
    curl_easy_setopt(c, CURLOPT_POSTFIELDS, rq.body.data());
    curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(rq.body.size()));
  }
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, rq.method.c_str());
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, ClientWrite);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, ClientHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  rep.rc = curl_easy_perform(c);
  curl_easy_getinfo(c, CURLINFO_RESPONSE_CODE, &rep.status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(c);
  return rep;
}

// A free local port: bound and released.
uint16_t FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  ::close(fd);
  return ntohs(a.sin_port);
}

// A listening socket on a free loopback port (-1 on failure), for the upstreams written by hand.
int ListenOnLoopback(uint16_t* port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t l = sizeof a;
  if (fd < 0 || ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::listen(fd, 8) != 0 || ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l) != 0) {
    if (fd >= 0) ::close(fd);
    return -1;
  }
  *port = ntohs(a.sin_port);
  return fd;
}

// What a peer written by hand reads: up to `mark` and whatever came with it (all it got when the
// connection ends first). An upstream reads a request's head with "\r\n\r\n".
std::string ReadUntil(int fd, std::string_view mark) {
  std::string got;
  char buf[64 * 1024];
  while (got.find(mark) == std::string::npos) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  return got;
}

// A size line of /proc/self/status in KiB ("VmHWM:" the peak since the last ResetPeakRss,
// "VmRSS:" the current one).
long StatusKb(const std::string& key) {
  std::ifstream f("/proc/self/status");
  std::string line;
  while (std::getline(f, line)) {
    if (line.rfind(key, 0) == 0) return std::stol(line.substr(key.size()));
  }
  return -1;
}
void ResetPeakRss() {
  std::ofstream("/proc/self/clear_refs") << "5";
}

IpsFilterData Entry(const char* ip, const char* tenant, const char* name, bool black = false) {
  IpsFilterData e;
  e.Ip = ip;
  e.Tenant = tenant;
  e.Name = name;
  e.IsBlackList = black;
  return e;
}

// A real main loop on its own thread, the real exporter filter and one proxy.
class HttpProxyTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
    for (const char* n :
         {"HTTP_PROXY", "http_proxy", "HTTPS_PROXY", "https_proxy", "NO_PROXY", "no_proxy"})
      unsetenv(n);
    currentUnixTime.store(1714642200);  // 2024-05-02 09:30:00 UTC
    IpsFilterList l;
    l.EnableWhiteList = true;
    IpsFilterData a = Entry("127.0.0.1/32", "t1", "dev-a");
    a.ExporterInfo = emu::OJson::parse(R"({"site":"lab <1>"})");
    l.IpConfigList = {a, Entry("127.0.0.3/32", "t2", ""), Entry("127.0.0.4/32", "t1", "bad", true)};
    filter.Init(l);
    ctx = emu::NewThreadCtx(0, 0);
    loop = std::jthread([this] { ctx->MainLoop(); });
  }
  void TearDown() override {
    proxy.reset();  // off the main loop, like the lifecycle thread
    OnLoop([this] {
      ctx->Shutdown(0ns);
      return 0;
    });
    loop.join();
    ctx->Delete();
  }

  // Runs `f` on the main loop and returns its result.
  template <class F>
  auto OnLoop(F f) -> decltype(f()) {
    auto r = ctx->GetTasksMgr()->RunFuncWithResult([&](std::any) -> std::any { return f(); });
    EXPECT_TRUE(r.ok());
    return std::any_cast<decltype(f())>(*r);
  }

  HttpProxyConfig Cfg(uint16_t collectorPort) {
    HttpProxyConfig c;
    c.Enabled = true;
    c.Address = "127.0.0.1";
    c.Port = 0;
    c.TargetUrl.Scheme = "http";
    c.TargetUrl.Host = "127.0.0.1";
    c.TargetUrl.Port = collectorPort;
    return c;
  }

  // A proxy with `cfg`, started unless `start` is false.
  void Make(const HttpProxyConfig& cfg, bool start = true) {
    proxy.reset();
    TenantsInfoMap t{{"t1", {"tok1"}}, {"t2", {""}}};
    proxy = std::make_unique<HttpProxyS>(ctx.get(), "D1", &filter,
                                         std::make_shared<const TenantsInfoMap>(t));
    OnLoop([&] { return proxy->Init(cfg).ok(); });
    if (start) {
      proxy->Start();
      port = proxy->ListenPort();
      ASSERT_NE(port, 0);
    }
  }

  HttpProxyStatsJson Stats() {
    return OnLoop([&] { return proxy->GetStats(); });
  }
  nlohmann::json Tree() {
    return OnLoop(
        [&] { return nlohmann::json::parse(proxy->GetCdbv()->MarshalValues(false).dump()); });
  }

  TrafficFilterManagerS filter;
  std::unique_ptr<emu::CThreadCtx> ctx;
  std::jthread loop;
  std::unique_ptr<HttpProxyS> proxy;
  uint16_t port = 0;
};

constexpr char kPath[] = "/api/ipfixfilecollector/udp_proxy/t1/0/D1/post_file";

TEST_F(HttpProxyTest, ForwardsAllowedRequestWithTheDirectorsHeaders) {
  Collector col;
  Make(Cfg(col.Port()));
  DeviceReq rq;
  rq.target = "/anything?x=1";
  rq.body = "hello";
  rq.headers = {"Host: device.example:81",
                "Authorization: Basic ZGV2",
                "X-Forwarded-For: 1.2.3.4",
                "Connection: X-Hop",
                "X-Hop: 1",
                "Keep-Alive: timeout=5",
                "Proxy-Authorization: Basic cA==",
                "Upgrade: foo",
                "TE: trailers",
                "Trailer: X-T",
                "x-exporter-metadata: forged",
                "X-Custom: kept",
                "Accept:"};  // libcurl's own Accept is not sent either
  DeviceReply rep = Send(port, rq);
  ASSERT_EQ(rep.rc, CURLE_OK) << curl_easy_strerror(rep.rc);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "ok");
  EXPECT_EQ(rep.headers["x-collector"], "1");

  auto seen = col.Requests();
  ASSERT_EQ(seen.size(), 1u);
  const Seen& s = seen[0];
  EXPECT_EQ(s.method, "POST");
  EXPECT_EQ(s.target, kPath);  // the device's path and query are replaced
  EXPECT_EQ(s.One("Host"), "device.example:81");
  EXPECT_EQ(s.One("X-Exporter-Metadata"),
            R"({"name":"dev-a","ip":"127.0.0.1","info":{"site":"lab \u003c1\u003e"}})");
  EXPECT_EQ(s.One("Authorization"), "Bearer tok1");
  EXPECT_EQ(s.One("X-Forwarded-For"), "1.2.3.4, 127.0.0.1");
  EXPECT_EQ(s.One("X-Custom"), "kept");
  EXPECT_EQ(s.bodyLen, 5u);
  for (const char* hop : {"X-Hop", "Keep-Alive", "Proxy-Authorization", "Upgrade", "TE", "Trailer",
                          "User-Agent", "Accept"}) {
    EXPECT_TRUE(s.All(hop).empty()) << hop;
  }
  for (const auto& v : s.All("Connection")) EXPECT_EQ(v.find("X-Hop"), std::string::npos);

  HttpProxyStatsJson st = Stats();
  EXPECT_EQ(st.PostsReceived, 1u);
  EXPECT_EQ(st.PostsBlocked, 0u);
  EXPECT_EQ(st.HttpProxyRespStatus2xx, 1u);
  const auto& dev = st.Tenants["t1"].Devices["dev-a"];
  EXPECT_EQ(dev.Tenant, "t1");
  EXPECT_EQ(dev.LastPostTime, "2024-05-02 09:30:00 +0000 UTC");
  EXPECT_EQ(dev.Counters.PostsReceived, 1u);
  EXPECT_EQ(dev.Counters.HttpProxyRespStatus2xx, 1u);

  // The JSON form as the control plane posts it.
  auto j = nlohmann::json::parse(emu::JsonMarshal(emu::ToJson(st)));
  EXPECT_EQ(j["posts_received"], 1);
  EXPECT_EQ(j["url_formatting_err"], 0);
  EXPECT_EQ(j["proxy_resp_status_2xx"], 1);
  EXPECT_EQ(j["tenants"]["t1"]["devices"]["dev-a"]["last_post_time"],
            "2024-05-02 09:30:00 +0000 UTC");
  EXPECT_EQ(j["tenants"]["t1"]["devices"]["dev-a"]["counters"]["proxy_resp_status_2xx"], 1);

  // The counter tree: "Proxy" and "Tenants" / t1 / dev-a.
  auto t = Tree();
  EXPECT_EQ(t["Proxy"]["PostsReceived"], 1);
  EXPECT_EQ(t["Tenants"]["t1"]["dev-a"]["PostsReceived"], 1);
  EXPECT_EQ(t["Tenants"]["t1"]["dev-a"]["HttpProxyRespStatus2xx"], 1);
  EXPECT_FALSE(t["Tenants"]["t1"]["dev-a"].contains("PostsBlocked"));
  OnLoop([&] {
    const emu::CCounterRec* r = proxy->Stats().GetCdb()->Find("UrlForamtError");
    EXPECT_NE(r, nullptr);
    if (r != nullptr) {
      EXPECT_EQ(r->Info, emu::kCounterError);
      EXPECT_EQ(r->Help, "Number erros while formatting proxy URL");
      EXPECT_EQ(r->Unit, "num");
    }
    return 0;
  });
}

TEST_F(HttpProxyTest, TenantWithoutTokenKeepsTheDevicesAuthorization) {
  Collector col;
  Make(Cfg(col.Port()));
  DeviceReq rq;
  rq.from = "127.0.0.3";  // tenant t2, empty token, no name in its entry
  rq.headers = {"Authorization: Basic ZGV2"};
  rq.body = "x";
  for (int i = 0; i < 2; i++) {
    DeviceReply rep = Send(port, rq);
    ASSERT_EQ(rep.rc, CURLE_OK) << curl_easy_strerror(rep.rc);
    EXPECT_EQ(rep.status, 200);
  }
  auto seen = col.Requests();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].One("Authorization"), "Basic ZGV2");
  EXPECT_EQ(seen[0].target, "/api/ipfixfilecollector/udp_proxy/t2/0/D1/post_file");
  EXPECT_EQ(seen[0].One("X-Exporter-Metadata"), R"({"name":"127.0.0.3","ip":"127.0.0.3"})");
  HttpProxyStatsJson st = Stats();
  EXPECT_EQ(st.Tenants["t2"].Devices["127.0.0.3"].Counters.PostsReceived, 2u);

  // The control plane's tenants replace the configuration's: t2 now has a token.
  OnLoop([&] {
    proxy->UpdateControlPlaneConfig(
        std::make_shared<const TenantsInfoMap>(TenantsInfoMap{{"t2", {"tok2"}}}),
        ControlPlaneHttpProxyConfig{true});
    return 0;
  });
  DeviceReply rep = Send(port, rq);
  ASSERT_EQ(rep.rc, CURLE_OK);
  seen = col.Requests();
  ASSERT_EQ(seen.size(), 3u);
  EXPECT_EQ(seen[2].One("Authorization"), "Bearer tok2");
  EXPECT_TRUE(proxy->Started());
}

TEST_F(HttpProxyTest, RefusedDevicesGet401AndNoDeviceStats) {
  Collector col;
  Make(Cfg(col.Port()));
  for (const char* from : {"127.0.0.2", "127.0.0.4"}) {  // not listed; listed as blocked
    DeviceReq rq;
    rq.from = from;
    rq.body = "x";
    DeviceReply rep = Send(port, rq);
    ASSERT_EQ(rep.rc, CURLE_OK) << curl_easy_strerror(rep.rc);
    EXPECT_EQ(rep.status, 401) << from;
    EXPECT_EQ(rep.body, "Unauthorized\n");
  }
  EXPECT_TRUE(col.Requests().empty());
  HttpProxyStatsJson st = Stats();
  EXPECT_EQ(st.PostsReceived, 2u);
  EXPECT_EQ(st.PostsBlocked, 2u);
  EXPECT_TRUE(st.Tenants.empty());
  EXPECT_EQ(OnLoop([&] { return filter.Counters().pktsBlocked; }), 2u);
  EXPECT_TRUE(Tree()["Tenants"].is_null() || Tree()["Tenants"].empty());
}

// A device's first request is decided on the main loop; the next ones in the same second repeat
// that decision on the request's thread, counted in the filter all the same. A new second, and a
// replaced filter, send the decision back to the main loop.
TEST_F(HttpProxyTest, RepeatedDecisionsFollowTheClockAndTheFilter) {
  Collector col;
  Make(Cfg(col.Port()));
  auto send = [&] {
    DeviceReq rq;
    rq.body = "x";
    DeviceReply rep = Send(port, rq);
    EXPECT_EQ(rep.rc, CURLE_OK) << curl_easy_strerror(rep.rc);
    return rep.status;
  };
  auto allowed = [&] { return OnLoop([&] { return filter.Counters().pktsAllowed.load(); }); };
  auto lastSeen = [&] {
    return OnLoop([&] {
      ExportersList l;
      filter.GetExportersList(l, false);
      return l.Exporters["127.0.0.1"].LastReceived;
    });
  };

  for (int i = 0; i < 3; i++) EXPECT_EQ(send(), 200);
  EXPECT_EQ(proxy->RepeatedDecisions(), 2u);
  EXPECT_EQ(allowed(), 3u);
  EXPECT_EQ(Stats().Tenants["t1"].Devices["dev-a"].Counters.PostsReceived, 3u);

  // The next second's first request is the main loop's again, so the address's last-seen time
  // moves on.
  currentUnixTime.store(1714642205);
  EXPECT_EQ(send(), 200);
  EXPECT_EQ(proxy->RepeatedDecisions(), 2u);
  EXPECT_EQ(lastSeen(), "2024-05-02 09:30:05 +0000 UTC");
  EXPECT_EQ(send(), 200);
  EXPECT_EQ(proxy->RepeatedDecisions(), 3u);
  EXPECT_EQ(allowed(), 5u);

  // A filter that blocks the device: refused at once, nothing repeated from the old filter.
  IpsFilterList l;
  l.EnableWhiteList = true;
  l.IpConfigList = {Entry("127.0.0.1/32", "t1", "dev-a", true)};
  OnLoop([&] {
    filter.SetTrafficFilter(ToTrafficFilter(l));
    return 0;
  });
  EXPECT_EQ(send(), 401);
  EXPECT_EQ(send(), 401);
  EXPECT_EQ(proxy->RepeatedDecisions(), 3u);
  EXPECT_EQ(allowed(), 5u);
  EXPECT_EQ(OnLoop([&] { return filter.Counters().pktsBlocklistBlock; }), 2u);
  EXPECT_EQ(col.Requests().size(), 5u);
}

TEST_F(HttpProxyTest, TargetUrlFailuresGet500) {
  Collector col;
  struct Case {
    const char* name;
    std::string scheme;
    std::string format;
  };
  const Case cases[] = {
      {"default template, empty scheme and host", "", kDefaultHttpProxyUrlFormat},
      {"unknown field", "http", "http://127.0.0.1/{{.Client.Nope}}"},
      {"unclosed action", "http", "http://127.0.0.1/{{.DeviceId"},
  };
  uint64_t n = 0;
  for (const auto& c : cases) {
    HttpProxyConfig cfg = Cfg(col.Port());
    cfg.TargetUrl.Scheme = c.scheme;
    if (c.scheme.empty()) cfg.TargetUrl.Host.clear();
    cfg.TargetUrl.UrlFormat = c.format;
    Make(cfg);
    DeviceReply rep = Send(port, DeviceReq{});
    ASSERT_EQ(rep.rc, CURLE_OK) << c.name;
    EXPECT_EQ(rep.status, 500) << c.name;
    EXPECT_EQ(rep.body, "Internal Server Error\n") << c.name;
    HttpProxyStatsJson st = Stats();
    EXPECT_EQ(st.UrlForamtError, 1u) << c.name;
    EXPECT_EQ(st.Tenants["t1"].Devices["dev-a"].Counters.UrlForamtError, 1u) << c.name;
    n++;
  }
  EXPECT_EQ(n, 3u);
  EXPECT_TRUE(col.Requests().empty());
}

TEST_F(HttpProxyTest, UnreachableCollectorGets503WithoutBody) {
  // A bound socket that does not listen: connections to it are refused.
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
  socklen_t l = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &l);
  Make(Cfg(ntohs(a.sin_port)));
  DeviceReq rq;
  rq.body = "data";
  DeviceReply rep = Send(port, rq);
  ::close(fd);
  ASSERT_EQ(rep.rc, CURLE_OK);
  EXPECT_EQ(rep.status, 503);
  EXPECT_EQ(rep.bodyLen, 0u);
  HttpProxyStatsJson st = Stats();
  EXPECT_EQ(st.ServiceUnavailableError, 1u);
  EXPECT_EQ(st.Tenants["t1"].Devices["dev-a"].Counters.ServiceUnavailableError, 1u);
  EXPECT_EQ(st.HttpProxyRespStatus5xx, 0u);
}

TEST_F(HttpProxyTest, CollectorStatusIsRelayedAndCountedByClass) {
  Collector col;
  Make(Cfg(col.Port()));
  for (int status : {201, 302, 404, 503, 204}) {
    DeviceReq rq;
    rq.body = "x";
    rq.headers = {fmt::format("X-Want-Status: {}", status)};
    DeviceReply rep = Send(port, rq);
    ASSERT_EQ(rep.rc, CURLE_OK) << status;
    EXPECT_EQ(rep.status, status);
  }
  HttpProxyStatsJson st = Stats();
  const auto& d = st.Tenants["t1"].Devices["dev-a"].Counters;
  EXPECT_EQ(st.HttpProxyRespStatus2xx, 2u);
  EXPECT_EQ(st.HttpProxyRespStatus3xx, 1u);
  EXPECT_EQ(st.HttpProxyRespStatus4xx, 1u);
  EXPECT_EQ(st.HttpProxyRespStatus5xx, 1u);
  EXPECT_EQ(d.HttpProxyRespStatus2xx, 2u);
  EXPECT_EQ(d.HttpProxyRespStatus3xx, 1u);
  EXPECT_EQ(d.HttpProxyRespStatus4xx, 1u);
  EXPECT_EQ(d.HttpProxyRespStatus5xx, 1u);
  EXPECT_EQ(st.ServiceUnavailableError, 0u);
}

// A collector written by hand, so that its answer can carry hop-by-hop headers.
// An upstream written by hand, so that its answer can be anything: accepts one connection, reads
// the request head, writes `answer` and closes the connection.
class OneShotUpstream {
 public:
  explicit OneShotUpstream(std::string answer) {
    lfd_ = ListenOnLoopback(&port_);
    if (lfd_ < 0) return;
    th_ = std::jthread([this, answer = std::move(answer)] {
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      (void)ReadUntil(c, "\r\n\r\n");
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    });
  }
  ~OneShotUpstream() {
    ::shutdown(lfd_, SHUT_RDWR);  // an accept still waiting returns
    if (th_.joinable()) th_.join();
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::jthread th_;
};

TEST_F(HttpProxyTest, HopByHopHeadersOfTheAnswerAreRemoved) {
  OneShotUpstream up(
      "HTTP/1.1 200 OK\r\nConnection: X-Up-Hop, close\r\nX-Up-Hop: 1\r\nKeep-Alive: timeout=5\r\n"
      "Proxy-Authenticate: Basic\r\nUpgrade: foo\r\nTrailer: X-T\r\nX-Kept: yes\r\n"
      "Content-Length: 2\r\n\r\nok");
  ASSERT_NE(up.Port(), 0);
  Make(Cfg(up.Port()));
  DeviceReq rq;
  rq.method = "GET";
  DeviceReply rep = Send(port, rq);
  ASSERT_EQ(rep.rc, CURLE_OK);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "ok");
  EXPECT_EQ(rep.headers["x-kept"], "yes");
  for (const char* hop : {"x-up-hop", "keep-alive", "proxy-authenticate", "upgrade", "trailer"})
    EXPECT_EQ(rep.headers.count(hop), 0u) << hop;
  EXPECT_EQ(rep.headers["connection"].find("X-Up-Hop"), std::string::npos);
}

// The device sees one Date: the collector's when it sent one, else the proxy's own.
TEST_F(HttpProxyTest, RelayedAnswerCarriesOneDate) {
  const std::string collectorDate = "Tue, 15 Nov 1994 08:12:31 GMT";
  for (bool withDate : {true, false}) {
    OneShotUpstream up("HTTP/1.1 200 OK\r\n" +
                       (withDate ? "Date: " + collectorDate + "\r\n" : std::string()) +
                       "Connection: close\r\nContent-Length: 2\r\n\r\nok");
    ASSERT_NE(up.Port(), 0);
    Make(Cfg(up.Port()));
    DeviceReq rq;
    rq.method = "GET";
    DeviceReply rep = Send(port, rq);
    ASSERT_EQ(rep.rc, CURLE_OK);
    EXPECT_EQ(rep.status, 200);
    EXPECT_EQ(rep.headerCount["date"], 1) << withDate;
    if (withDate) {
      EXPECT_EQ(rep.headers["date"], collectorDate);
    } else {
      EXPECT_NE(rep.headers["date"].find(" GMT"), std::string::npos) << rep.headers["date"];
    }
  }
}

// A collector whose chunked answer breaks off: the device sees a cut answer, not a complete one.
TEST_F(HttpProxyTest, AnAnswerThatBreaksOffIsCutForTheDevice) {
  OneShotUpstream up("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5\r\nhello\r\n");
  ASSERT_NE(up.Port(), 0);
  Make(Cfg(up.Port()));
  DeviceReq rq;
  rq.method = "GET";
  DeviceReply rep = Send(port, rq);
  EXPECT_NE(rep.rc, CURLE_OK) << "the device took a broken answer for a whole one";
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.body, "hello");
}

// An upstream that switches protocols although no upgrade was asked: the device gets 502, never the
// 101 nor what followed it; interim answers before the final one are skipped as before.
TEST_F(HttpProxyTest, A101WithoutUpgradeGets502AndOtherInterimAnswersAreSkipped) {
  struct Case {
    const char* upstream;
    int status;
    const char* body;
  };
  const Case cases[] = {
      {"HTTP/1.1 101 Switching Protocols\r\nConnection: upgrade\r\nUpgrade: x\r\n\r\n"
       "HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       502, ""},
      {"HTTP/1.1 101 Switching Protocols\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok",
       502, ""},
      {"HTTP/1.1 103 Early Hints\r\nLink: </a>\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: "
       "2\r\n\r\nok",
       200, "ok"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.upstream);
    OneShotUpstream up(c.upstream);
    ASSERT_NE(up.Port(), 0);
    Make(Cfg(up.Port()));
    DeviceReq rq;
    rq.method = "GET";
    DeviceReply rep = Send(port, rq);
    EXPECT_EQ(rep.status, c.status);
    EXPECT_EQ(rep.body, c.body);
  }
}

TEST_F(HttpProxyTest, LargeBodiesStreamBothWaysWithoutBuffering) {
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  constexpr uint64_t kSize = 64ull << 20;
#else
  constexpr uint64_t kSize = 8ull << 20;  // the sanitizers' slow path; sizes are not checked there
#endif
  Collector col;
  Make(Cfg(col.Port()));
  DeviceReq rq;
  rq.genBytes = kSize;
  rq.headers = {fmt::format("X-Want-Bytes: {}", kSize)};
  ResetPeakRss();
  const long before = StatusKb("VmRSS:");
  DeviceReply rep = Send(port, rq);
  const long peak = StatusKb("VmHWM:");
  ASSERT_EQ(rep.rc, CURLE_OK) << curl_easy_strerror(rep.rc);
  EXPECT_EQ(rep.status, 200);
  EXPECT_EQ(rep.bodyLen, kSize);
  EXPECT_EQ(rep.badBytes, 0u);
  auto seen = col.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodyLen, kSize);
  EXPECT_EQ(seen[0].badBytes, 0u);
  EXPECT_TRUE(seen[0].chunked);  // sent on as it came, with no length gathered first
  EXPECT_TRUE(seen[0].All("Content-Length").empty());
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
  // Device, proxy and collector share this process: holding either body whole would add 64 MiB.
  // (Measured against the current size: a peak that failed to reset makes this fail, not pass.)
  ASSERT_GT(before, 0);
  EXPECT_LT(peak - before, 24 * 1024) << "peak RSS grew by " << (peak - before) << " KiB";
#else
  (void)before;
  (void)peak;
#endif
}

TEST_F(HttpProxyTest, StartShutdownStartAgainAndItsOutput) {
  Collector col;
  HttpProxyConfig cfg = Cfg(col.Port());
  cfg.Port = FreePort();
  Make(cfg, false);
  const std::string addr = fmt::format("127.0.0.1:{}", cfg.Port);
  testing::internal::CaptureStdout();
  proxy->Start();
  proxy->Start();  // already started: nothing
  const uint16_t p = static_cast<uint16_t>(cfg.Port);
  EXPECT_EQ(Send(p, DeviceReq{}).status, 200);
  proxy->Shutdown();
  EXPECT_FALSE(proxy->Started());
  EXPECT_EQ(Send(p, DeviceReq{}).rc, CURLE_COULDNT_CONNECT);
  proxy->Start();
  EXPECT_EQ(Send(p, DeviceReq{}).status, 200);

  // A second proxy on the same port cannot bind: it says so and stays marked started.
  HttpProxyS other(ctx.get(), "D1", &filter, nullptr);
  OnLoop([&] { return other.Init(cfg).ok(); });
  other.Start();
  EXPECT_TRUE(other.Started());
  EXPECT_EQ(other.ListenPort(), 0);
  other.Shutdown();
  EXPECT_FALSE(other.Started());
  const std::string out = testing::internal::GetCapturedStdout();
  const std::string listening = "Http proxy server listening on " + addr + "\n";
  EXPECT_EQ(out.find(listening), 0u) << out;
  EXPECT_NE(out.find(listening, 1), std::string::npos) << out;
  EXPECT_NE(out.find("Server error: listen tcp " + addr), std::string::npos) << out;
  EXPECT_EQ(Stats().PostsReceived, 2u);  // statistics survive a restart
}

TEST_F(HttpProxyTest, ControlPlaneStartsAndStopsWithoutBlockingTheLoop) {
  Collector col;
  HttpProxyConfig cfg = Cfg(col.Port());
  cfg.Address = "";  // every local address
  cfg.Port = FreePort();
  Make(cfg, false);
  const uint16_t p = static_cast<uint16_t>(cfg.Port);
  auto waitFor = [&](auto cond) {
    auto deadline = std::chrono::steady_clock::now() + 20s;
    while (!cond()) {
      if (std::chrono::steady_clock::now() > deadline) return false;
      std::this_thread::sleep_for(5ms);
    }
    return true;
  };
  auto update = [&](bool on) {
    OnLoop([&] {
      proxy->UpdateControlPlaneConfig(std::make_shared<const TenantsInfoMap>(),
                                      ControlPlaneHttpProxyConfig{on});
      return 0;
    });
  };
  testing::internal::CaptureStdout();
  update(true);
  ASSERT_TRUE(waitFor([&] { return proxy->ListenPort() != 0; }));
  const std::string out = testing::internal::GetCapturedStdout();
  EXPECT_EQ(out, fmt::format("Http proxy server listening on :{}\n", cfg.Port));
  EXPECT_EQ(Send(p, DeviceReq{}).status, 200);
  update(false);
  ASSERT_TRUE(waitFor([&] { return !proxy->Started(); }));
  EXPECT_EQ(Send(p, DeviceReq{}).rc, CURLE_COULDNT_CONNECT);
  update(true);
  ASSERT_TRUE(waitFor([&] { return proxy->ListenPort() != 0; }));
  EXPECT_EQ(Send(p, DeviceReq{}).status, 200);
}

// A TCP connection to the proxy on the loopback address: its descriptor, or -1.
int ConnectToProxy(uint16_t port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(port);
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// A device written by hand: sends `bytes` on a new connection and reads until the proxy closes it
// or `limit` passes. `closed` tells which.
std::string RawDevice(uint16_t port, const std::string& bytes, bool* closed,
                      std::chrono::milliseconds limit = 10s) {
  *closed = false;
  const int fd = ConnectToProxy(port);
  std::string got;
  if (fd >= 0 && ::write(fd, bytes.data(), bytes.size()) == static_cast<ssize_t>(bytes.size())) {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    char buf[4096];
    while (std::chrono::steady_clock::now() < deadline) {
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n <= 0) {
        *closed = true;
        break;
      }
      got.append(buf, static_cast<size_t>(n));
    }
  }
  ::close(fd);
  return got;
}

size_t CountOf(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t at = s.find(what); at != std::string::npos; at = s.find(what, at + 1)) n++;
  return n;
}

// An upstream that accepts one connection, reads whatever comes and never answers. It notes what
// it received and when the proxy closed the connection.
class SilentUpstream {
 public:
  SilentUpstream() {
    lfd_ = ListenOnLoopback(&port_);
    if (lfd_ < 0) return;
    th_ = std::jthread([this](std::stop_token st) {
      int c = ::accept(lfd_, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      while (!st.stop_requested()) {
        pollfd p{c, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) {
          closed_ = true;
          break;
        }
        std::lock_guard g(mu_);
        got_.append(buf, static_cast<size_t>(n));
      }
      ::close(c);
    });
  }
  ~SilentUpstream() {
    th_.request_stop();
    ::shutdown(lfd_, SHUT_RDWR);
    if (th_.joinable()) th_.join();
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }
  bool Closed() const { return closed_.load(); }
  std::string Got() {
    std::lock_guard g(mu_);
    return got_;
  }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> closed_{false};
  std::mutex mu_;
  std::string got_;
  std::jthread th_;
};

bool WaitFor(const std::function<bool()>& cond, std::chrono::milliseconds limit = 10s) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (!cond()) {
    if (std::chrono::steady_clock::now() > deadline) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// A Transfer-Encoding whose final coding is not chunked leaves the body's end unknown: a request
// hidden in the body must never reach the collector. The device gets 400 and its connection is
// closed; a properly chunked body still goes through.
TEST_F(HttpProxyTest, TransferEncodingNotEndingInChunkedIsRefusedAndClosed) {
  Collector col;
  Make(Cfg(col.Port()));
  const std::string smuggled = "GET /smuggled HTTP/1.1\r\nHost: d\r\nContent-Length: 0\r\n\r\n";
  for (const char* te : {"identity", "xchunked", "chunked, identity"}) {
    SCOPED_TRACE(te);
    bool closed = false;
    const std::string got = RawDevice(
        port,
        fmt::format("POST /a HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: {}\r\n\r\n{}", te, smuggled),
        &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 400 ", 0), 0u) << got;
    EXPECT_EQ(CountOf(got, "HTTP/1.1 "), 1u) << got;
    EXPECT_TRUE(closed);
  }
  EXPECT_TRUE(col.Requests().empty());
  EXPECT_EQ(Tree()["Proxy"]["BadRequests"], 3);

  bool closed = false;
  const std::string ok = RawDevice(
      port,
      "POST /a HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: chunked\r\nConnection: close\r\n\r\n"
      "5\r\nhello\r\n0\r\n\r\n",
      &closed);
  EXPECT_EQ(ok.rfind("HTTP/1.1 200 ", 0), 0u) << ok;
  auto seen = col.Requests();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].bodyLen, 5u);
}

// A collector that accepts and never answers: the device gets 504 once the (configured) limit for
// the whole exchange has passed, and it is counted.
TEST_F(HttpProxyTest, SilentUpstreamGets504AfterTheTotalLimit) {
  SilentUpstream up;
  ASSERT_NE(up.Port(), 0);
  HttpProxyConfig cfg = Cfg(up.Port());
  cfg.UpstreamTimeoutSec = 1;
  Make(cfg);
  DeviceReq rq;
  rq.body = "data";
  DeviceReply rep = Send(port, rq);
  ASSERT_EQ(rep.rc, CURLE_OK) << curl_easy_strerror(rep.rc);
  EXPECT_EQ(rep.status, 504);
  EXPECT_EQ(rep.bodyLen, 0u);
  EXPECT_NE(up.Got().find("data"), std::string::npos) << "the request reached the upstream";
  HttpProxyStatsJson st = Stats();
  EXPECT_EQ(st.ServiceUnavailableError, 1u);
  EXPECT_EQ(st.Tenants["t1"].Devices["dev-a"].Counters.ServiceUnavailableError, 1u);
  EXPECT_EQ(Tree()["Proxy"]["UpstreamTimeouts"], 1);

  HttpProxyConfig zero = Cfg(up.Port());
  zero.UpstreamTimeoutSec = 0;
  HttpProxyS other(ctx.get(), "D1", &filter, nullptr);
  EXPECT_EQ(OnLoop([&] { return other.Init(zero).What(); }),
            "http_proxy.upstream_timeout_sec must be at least 1");
}

// A device that hangs up while the collector is silent: the upstream connection is closed at
// once, long before the 60-second limit.
TEST_F(HttpProxyTest, DeviceHangingUpEndsTheUpstreamTransfer) {
  SilentUpstream up;
  ASSERT_NE(up.Port(), 0);
  Make(Cfg(up.Port()));
  const int fd = ConnectToProxy(port);
  ASSERT_GE(fd, 0);
  const std::string rq = "POST /a HTTP/1.1\r\nHost: d\r\nContent-Length: 4\r\n\r\ndata";
  ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
  ASSERT_TRUE(WaitFor([&] { return up.Got().find("data") != std::string::npos; }));
  EXPECT_FALSE(up.Closed());
  ::close(fd);
  EXPECT_TRUE(WaitFor([&] { return up.Closed(); }, 10s))
      << "the upstream transfer outlived the device";
  EXPECT_EQ(Stats().ServiceUnavailableError, 0u);
}

// A small body that arrives with its head goes upstream with its own length and type, and no
// type the device did not send.
TEST_F(HttpProxyTest, SmallBodiesKeepTheirLengthAndType) {
  Collector col;
  Make(Cfg(col.Port()));
  struct Case {
    const char* typeLine;  // the device's Content-Type line, or ""
    std::vector<std::string> wantType;
  };
  for (const Case& c : {Case{"", {}}, Case{"Content-Type: application/octet-stream\r\n",
                                           {"application/octet-stream"}}}) {
    SCOPED_TRACE(c.typeLine);
    bool closed = false;
    const std::string got =
        RawDevice(port,
                  fmt::format("POST /a HTTP/1.1\r\nHost: d\r\n{}Content-Length: 5\r\nConnection: "
                              "close\r\n\r\nhello",
                              c.typeLine),
                  &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    auto seen = col.Requests();
    ASSERT_FALSE(seen.empty());
    EXPECT_EQ(seen.back().method, "POST");
    EXPECT_EQ(seen.back().bodyLen, 5u);
    EXPECT_EQ(seen.back().All("Content-Length"), std::vector<std::string>{"5"});
    EXPECT_EQ(seen.back().All("Content-Type"), c.wantType);
  }
}

// A kept-alive connection may stay idle up to the idle limit; once the first bytes of its next
// request are there, the head must be complete within the head limit, as the first one's.
TEST_F(HttpProxyTest, NextHeadOnAKeptAliveConnectionIsDueWithinTheHeadLimit) {
  Collector col;
  Make(Cfg(col.Port()), false);
  emu::HttpServerLimits l;
  l.head_timeout = 300ms;
  l.idle_timeout = 60s;
  proxy->SetListenerLimits(l);
  proxy->Start();
  port = proxy->ListenPort();
  ASSERT_NE(port, 0);

  const int fd = ConnectToProxy(port);
  ASSERT_GE(fd, 0);
  auto request = [&] {
    const std::string rq = "POST /a HTTP/1.1\r\nHost: d\r\nContent-Length: 2\r\n\r\nhi";
    ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
    std::string got;
    char b[4096];
    while (got.find("\r\n\r\nok") == std::string::npos) {
      const ssize_t n = ::read(fd, b, sizeof b);
      ASSERT_GT(n, 0) << got;
      got.append(b, static_cast<size_t>(n));
    }
    EXPECT_EQ(got.rfind("HTTP/1.1 200", 0), 0u) << got;
  };
  request();
  // Idle for longer than the head limit: still open, and it serves the next request.
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 800), 0) << "an idle kept-alive connection was closed";
  request();
  // A head begun and never finished: closed long before the idle limit.
  const std::string part = "POST /a HTTP/1.1\r\nHost:";
  ASSERT_EQ(::write(fd, part.data(), part.size()), static_cast<ssize_t>(part.size()));
  EXPECT_TRUE(WaitFor([&] {
    char b[256];
    return ::recv(fd, b, sizeof b, MSG_DONTWAIT) == 0;
  }));
  ::close(fd);
  EXPECT_EQ(col.Requests().size(), 2u);
}

// An upstream that answers as soon as it has a request's head and reads nothing more for a while,
// then reads what is left until the proxy closes the connection. Serves any number of connections,
// one at a time, and notes the bytes each connection carried after its head.
class EarlyUpstream {
 public:
  explicit EarlyUpstream(std::string answer) {
    lfd_ = ListenOnLoopback(&port_);
    if (lfd_ < 0) return;
    th_ = std::jthread([this, answer = std::move(answer)](std::stop_token st) {
      while (!st.stop_requested()) {
        pollfd lp{lfd_, POLLIN, 0};
        if (::poll(&lp, 1, 20) <= 0) continue;
        int c = ::accept(lfd_, nullptr, nullptr);
        if (c < 0) return;
        timeval limit{30, 0};  // a proxy that never closes fails the test instead of hanging it
        ::setsockopt(c, SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
        const std::string got = ReadUntil(c, "\r\n\r\n");
        const size_t end = got.find("\r\n\r\n");
        uint64_t after = end == std::string::npos ? 0 : got.size() - end - 4;
        char buf[64 * 1024];
        (void)!::write(c, answer.data(), answer.size());
        std::this_thread::sleep_for(300ms);  // the proxy's sending stalls meanwhile
        for (;;) {
          ssize_t n = ::read(c, buf, sizeof buf);
          if (n <= 0) break;
          after += static_cast<uint64_t>(n);
        }
        ::close(c);
        std::lock_guard g(mu_);
        bodies_.push_back(after);
      }
    });
  }
  ~EarlyUpstream() {
    th_.request_stop();
    if (th_.joinable()) th_.join();
    ::close(lfd_);
  }
  uint16_t Port() const { return port_; }
  std::vector<uint64_t> Bodies() {
    std::lock_guard g(mu_);
    return bodies_;
  }

 private:
  int lfd_ = -1;
  uint16_t port_ = 0;
  std::mutex mu_;
  std::vector<uint64_t> bodies_;
  std::jthread th_;
};

// An upstream that answers whole before the body is all sent has no use for the rest: its
// transfer ends there, and the device gets the answer, is read to the end of its body without an
// error and goes on with its next request on the same connection. A closing upstream (as one
// that reached its request limit) or an answer without body ends the same way.
TEST_F(HttpProxyTest, AnUpstreamThatAnswersEarlyGetsNoMoreOfTheBody) {
  constexpr uint64_t kBody = 32 << 20;
  struct Case {
    const char* answer;
    long status;
    bool chunked;  // the device's body
  };
  for (const Case& c : {
           Case{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", 200, false},
           Case{"HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok", 200, true},
           Case{"HTTP/1.1 204 No Content\r\n\r\n", 204, false},
       }) {
    SCOPED_TRACE(c.answer);
    EarlyUpstream up(c.answer);
    ASSERT_NE(up.Port(), 0);
    Make(Cfg(up.Port()));
    const std::string body(kBody, 'b');
    CURL* h = curl_easy_init();
    const std::string url = fmt::format("http://127.0.0.1:{}/a", port);
    curl_slist* hl = curl_slist_append(nullptr, "Expect:");
    if (c.chunked) hl = curl_slist_append(hl, "Transfer-Encoding: chunked");
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_PROXY, "");
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT, 20L);
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
    curl_easy_setopt(h, CURLOPT_POSTFIELDS, body.data());
    curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(body.size()));
    std::string got;
    curl_easy_setopt(
        h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
          static_cast<std::string*>(u)->append(d, s * n);
          return s * n;
        });
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &got);
    for (int round = 0; round < 2; ++round) {
      got.clear();
      ASSERT_EQ(curl_easy_perform(h), CURLE_OK) << "round " << round;
      long status = 0, connects = -1;
      curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
      curl_easy_getinfo(h, CURLINFO_NUM_CONNECTS, &connects);
      EXPECT_EQ(status, c.status);
      EXPECT_EQ(got, c.status == 200 ? "ok" : "");
      EXPECT_EQ(connects, round == 0 ? 1 : 0) << "round " << round << ": the connection was closed";
    }
    curl_slist_free_all(hl);
    curl_easy_cleanup(h);
    ASSERT_TRUE(WaitFor([&] { return up.Bodies().size() == 2; }));
    for (uint64_t n : up.Bodies())
      EXPECT_LT(n, kBody / 2) << "the upstream got the rest of the body";
    EXPECT_EQ(Stats().ServiceUnavailableError, 0u);
  }
}

// Upstream handles are used again without being cleared: each request goes out as its own kind,
// whatever the request before it on the same handle was.
TEST_F(HttpProxyTest, EachRequestGoesOutAsItsOwnKindOnAReusedHandle) {
  Collector col;
  Make(Cfg(col.Port()));
  struct Case {
    std::string method, framing, body;  // framing: "" none, "length", "chunked"
  };
  const std::vector<Case> cases = {
      {"POST", "chunked", "hello"},
      {"GET", "", ""},
      {"HEAD", "", ""},
      {"GET", "", ""},
      {"POST", "length", "hi"},
      {"DELETE", "", ""},
      {"PUT", "length", ""},
      {"POST", "chunked", "x"},
      {"GET", "", ""},
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    const Case& c = cases[i];
    SCOPED_TRACE(fmt::format("request {}: {} {}", i, c.method, c.framing));
    std::string rq = c.method + " /a HTTP/1.1\r\nHost: d\r\nConnection: close\r\n";
    if (c.framing == "length")
      rq += fmt::format("Content-Length: {}\r\n\r\n{}", c.body.size(), c.body);
    if (c.framing == "chunked")
      rq += fmt::format("Transfer-Encoding: chunked\r\n\r\n{:x}\r\n{}\r\n0\r\n\r\n", c.body.size(),
                        c.body);
    if (c.framing.empty()) rq += "\r\n";
    bool closed = false;
    const std::string got = RawDevice(port, rq, &closed);
    EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
    EXPECT_EQ(got.size() >= 6 && got.compare(got.size() - 6, 6, "\r\n\r\nok") == 0,
              c.method != "HEAD")
        << got;
    auto seen = col.Requests();
    ASSERT_EQ(seen.size(), i + 1);
    EXPECT_EQ(seen.back().method, c.method);
    EXPECT_EQ(seen.back().bodyLen, c.body.size());
    EXPECT_EQ(seen.back().chunked, c.framing == "chunked");
    EXPECT_EQ(seen.back().All("Content-Length"),
              c.framing == "length" ? std::vector<std::string>{std::to_string(c.body.size())}
                                    : std::vector<std::string>{});
  }
}

// A device that reads its answer slowly holds the upstream back: the proxy keeps a bounded part
// of the answer and the rest waits at the collector, then all of it arrives intact.
TEST_F(HttpProxyTest, ADeviceThatDoesNotReadHoldsTheUpstreamBack) {
  constexpr uint64_t kSize = 64ull << 20;
  Collector col;
  Make(Cfg(col.Port()));
  struct Reader {
    Collector* col;
    uint64_t heldAt = 0;  // what the collector had written when it stopped, the device not reading
    bool held = false;
    uint64_t len = 0, bad = 0;
  } r{&col};
  CURL* h = curl_easy_init();
  const std::string url = fmt::format("http://127.0.0.1:{}/a", port);
  curl_slist* hl = curl_slist_append(nullptr, fmt::format("X-Want-Bytes: {}", kSize).c_str());
  curl_easy_setopt(h, CURLOPT_URL, url.c_str());
  curl_easy_setopt(h, CURLOPT_PROXY, "");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_TIMEOUT, 60L);
  curl_easy_setopt(h, CURLOPT_HTTPHEADER, hl);
  curl_easy_setopt(h, CURLOPT_WRITEDATA, &r);
  curl_easy_setopt(
      h, CURLOPT_WRITEFUNCTION, +[](char* d, size_t s, size_t n, void* u) {
        auto& r = *static_cast<Reader*>(u);
        if (!r.held) {
          // The device stops reading at its first piece: the collector writes until every buffer on
          // the way is full, then waits.
          r.held = WaitFor([&] {
            std::this_thread::sleep_for(200ms);
            const uint64_t now = r.col->Written();
            const bool still = now == r.heldAt;
            r.heldAt = now;
            return still;
          });
        }
        r.bad += CountBad(d, s * n, r.len);
        r.len += s * n;
        return s * n;
      });
  const CURLcode rc = curl_easy_perform(h);
  long status = 0;
  curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
  curl_slist_free_all(hl);
  curl_easy_cleanup(h);
  ASSERT_EQ(rc, CURLE_OK) << curl_easy_strerror(rc);
  EXPECT_EQ(status, 200);
  EXPECT_TRUE(r.held) << "the collector never stopped writing";
  // Socket buffers on the way and the proxy's bounded queue: far less than the answer.
  EXPECT_LT(r.heldAt, 24ull << 20) << "the proxy took the answer faster than the device reads it";
  EXPECT_EQ(r.len, kSize);
  EXPECT_EQ(r.bad, 0u);
}

// A decision waiting for a busy main loop holds up no other device: the proxy keeps serving what
// it can decide on its own meanwhile.
TEST_F(HttpProxyTest, ABusyMainLoopHoldsUpOnlyTheRequestsItDecides) {
  Collector col;
  Make(Cfg(col.Port()));
  std::mutex mu;
  std::condition_variable cv;
  bool held = false, released = false;
  std::thread holder([&] {
    OnLoop([&] {
      std::unique_lock lk(mu);
      held = true;
      cv.notify_all();
      cv.wait_for(lk, 10s, [&] { return released; });
      return 0;
    });
  });
  {
    std::unique_lock lk(mu);
    ASSERT_TRUE(cv.wait_for(lk, 10s, [&] { return held; }));
  }
  // A first request from an address: its decision waits for the main loop.
  const int fd = ConnectToProxy(port);
  ASSERT_GE(fd, 0);
  const std::string rq = "POST /a HTTP/1.1\r\nHost: d\r\nContent-Length: 2\r\n\r\nhi";
  ASSERT_EQ(::write(fd, rq.data(), rq.size()), static_cast<ssize_t>(rq.size()));
  std::this_thread::sleep_for(200ms);  // its head is read and its decision asked for
  // Another device's request that the proxy refuses by its own rules is answered meanwhile.
  bool closed = false;
  const std::string refused = RawDevice(
      port, "POST /a HTTP/1.1\r\nHost: d\r\nTransfer-Encoding: gzip\r\n\r\n", &closed, 5s);
  bool stillHeld = false;
  {
    std::lock_guard lk(mu);
    stillHeld = !released;
    released = true;
  }
  cv.notify_all();
  holder.join();
  EXPECT_EQ(refused.rfind("HTTP/1.1 400 ", 0), 0u) << refused;
  EXPECT_TRUE(stillHeld);
  // Once the main loop is free, the first request goes through.
  const std::string got = ReadUntil(fd, "\r\n\r\nok");
  ::close(fd);
  EXPECT_EQ(got.rfind("HTTP/1.1 200 ", 0), 0u) << got;
  EXPECT_EQ(col.Requests().size(), 1u);
}

}  // namespace
}  // namespace vexa
