// The device proxy's upstream side: one device request sent on to the collector through libcurl,
// the body streamed both ways, the collector's answer relayed as it arrives.
#include <curl/curl.h>
#include <fmt/format.h>
#include <poll.h>

#include <string_view>
#include <utility>
#include <vector>

#include "emu/plugins/vexa_proxy/exporter_metadata.h"
#include "emu/plugins/vexa_proxy/http_proxy.h"
#include "emu/util/http_client.h"

namespace vexa {
namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr size_t kMaxIdleHandles = 100;
constexpr std::chrono::milliseconds kUpstreamConnectTimeout{30000};
// Longest wait between looks at the device's socket while the upstream is busy (a hang-up that
// comes with bytes of a next request is seen only by looking).
constexpr long kDeviceCheckMs = 200;

std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() &&
         (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n'))
    s.remove_suffix(1);
  return s;
}

// A header line for libcurl; "Name;" sends a header with an empty value.
std::string CurlHeader(std::string_view name, std::string_view value) {
  if (value.empty()) return fmt::format("{};", name);
  return fmt::format("{}: {}", name, value);
}

// True when the device has hung up: its side of the connection is shut (a FIN, or a reset).
// Asked only once its body has been read, when nothing more is expected from it.
bool PeerGone(int fd) {
  if (fd < 0) return false;
  pollfd p{fd, POLLRDHUP, 0};
  return ::poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR | POLLNVAL)) != 0;
}

// One forwarded exchange: what the libcurl callbacks share.
struct Exchange {
  HttpProxyS* proxy = nullptr;
  emu::HttpRequest* req = nullptr;
  emu::HttpResponseWriter* w = nullptr;
  const ClientInfo* ci = nullptr;
  HttpProxyStats* stats = nullptr;
  bool isHead = false;
  // The answer head being read.
  UpstreamAnswerHead answer;
  bool headDone = false;
  bool deviceGone = false;  // writing to the device failed
  bool bodyFailed = false;  // reading the device's body failed
  std::string badAnswer;    // why the answer head cannot be relayed
};

// Relays the answer head; false when it cannot be relayed (nothing was written then).
bool RelayHead(Exchange& x) {
  x.headDone = true;
  auto head = PlanDeviceAnswer(x.answer, x.isHead);
  if (!head.ok()) {
    x.badAnswer = head.error().What();
    return false;
  }
  // The answer is relayed unchanged; only its status class is counted.
  x.stats->CountStatus(x.answer.status);
  if (x.ci != nullptr && x.ci->Stats != nullptr) x.ci->Stats->CountStatus(x.answer.status);
  if (!x.w->WriteHead(*head).ok()) x.deviceGone = true;
  return true;
}

size_t OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (x.headDone) return len;  // trailers
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    x.answer = {};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int s = 0;
      for (char c : code) {
        if (c < '0' || c > '9') break;
        s = s * 10 + (c - '0');
      }
      x.answer.status = s;
    }
    return len;
  }
  std::string_view t = TrimWs(line);
  if (t.empty()) {
    const int s = x.answer.status;
    if (s >= 100 && s < 200) return len;  // an interim answer: the real one follows
    if (!RelayHead(x)) return 0;
    return x.deviceGone ? 0 : len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !x.answer.headers.empty()) {
    x.answer.headers.back().value += " ";
    x.answer.headers.back().value += t;
    return len;
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  x.answer.headers.push_back(
      {std::string(TrimWs(t.substr(0, colon))), std::string(TrimWs(t.substr(colon + 1)))});
  return len;
}

size_t OnBody(char* data, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  const size_t len = size * n;
  if (!x.headDone && !RelayHead(x)) return 0;
  if (x.deviceGone) return 0;
  if (!x.w->Write(std::string_view(data, len)).ok()) {
    x.deviceGone = true;
    return 0;
  }
  return len;
}

size_t OnRead(char* buf, size_t size, size_t n, void* ud) {
  auto& x = *static_cast<Exchange*>(ud);
  auto r = x.req->ReadBody(buf, size * n);
  if (!r.ok()) {
    x.bodyFailed = true;
    return CURL_READFUNC_ABORT;
  }
  return *r;
}

}  // namespace

HttpProxyS::UpstreamHandle::~UpstreamHandle() {
  if (multi != nullptr) curl_multi_cleanup(multi);
}

std::unique_ptr<HttpProxyS::UpstreamHandle> HttpProxyS::TakeUpstream() {
  {
    emu::MutexLock lk(curlMu_);
    if (!idleUpstreams_.empty()) {
      auto u = std::move(idleUpstreams_.back());
      idleUpstreams_.pop_back();
      u->easy.Reset();
      return u;
    }
  }
  auto u = std::make_unique<UpstreamHandle>();
  emu::HttpClientOptions o;
  o.Timeout = upstreamTimeout_;
  o.ConnectTimeout = kUpstreamConnectTimeout;
  o.Redirects = emu::RedirectPolicy::kNone;  // a 3xx answer is relayed to the device
  o.KeepAliveIdle = std::chrono::seconds(30);
  o.KeepAliveInterval = std::chrono::seconds(30);
  o.MaxConnectionAge = std::chrono::seconds(90);
  if (!u->easy.Init(o).ok()) return nullptr;
  u->multi = curl_multi_init();
  if (u->multi == nullptr) return nullptr;
  return u;
}

void HttpProxyS::ReturnUpstream(std::unique_ptr<UpstreamHandle> u) {
  emu::MutexLock lk(curlMu_);
  if (idleUpstreams_.size() < kMaxIdleHandles) idleUpstreams_.push_back(std::move(u));
}

void HttpProxyS::Forward(emu::HttpRequest& req, emu::HttpResponseWriter& w, const ClientInfo& ci,
                         const std::string& targetUrl) {
  ForwardIdentity who{ci.TenantInfo.JwtToken,
                      ExporterMetadata{ci.ClientName, ci.ClientIPText, ci.OpaqueInfo}.ToString(),
                      ci.ClientIPText};
  auto plan = PlanUpstreamRequest(DeviceHead(req), who);
  if (!plan.ok()) {
    RefuseBadRequest(req, w, plan.error().What());
    return;
  }
  emu::CurlHeaders hl;
  std::vector<std::string> lines;
  for (const auto& h : plan->headers) lines.push_back(CurlHeader(h.name, h.value));
  if (!plan->hasAccept) lines.emplace_back("Accept:");  // libcurl's own "*/*" is not sent
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    if (emu::Error e = hl.Add(line); !e.ok()) {
      RefuseBadRequest(req, w, e.What());
      return;
    }
  }
  std::unique_ptr<UpstreamHandle> u = TakeUpstream();
  if (!u) {
    ErrorHandler(w, &ci, "cannot create the HTTP client");
    return;
  }
  CURL* c = u->easy.get();
  Exchange x;
  x.proxy = this;
  x.req = &req;
  x.w = &w;
  x.ci = &ci;
  x.stats = &stats_;
  x.isHead = emu::EqualFold(req.method, "HEAD");

  // The body: streamed as it arrives, with its length when the device gave one.
  const bool hasBody = (plan->framing == BodyFraming::kLength && plan->contentLength > 0) ||
                       plan->framing == BodyFraming::kChunked;
  const bool emptyBody = !hasBody && plan->framing == BodyFraming::kLength &&
                         (emu::EqualFold(req.method, "POST") || emu::EqualFold(req.method, "PUT") ||
                          emu::EqualFold(req.method, "PATCH"));
  if (x.isHead) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (hasBody || emptyBody) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READFUNCTION, OnRead);
      curl_easy_setopt(c, CURLOPT_READDATA, &x);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                       plan->framing == BodyFraming::kLength
                           ? static_cast<curl_off_t>(plan->contentLength)
                           : static_cast<curl_off_t>(-1));
    }
  }
  curl_easy_setopt(c, CURLOPT_URL, targetUrl.c_str());
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, hl.get());
  // The whole exchange: connecting, sending the body, waiting for and reading the answer.
  u->easy.SetTimeouts(upstreamTimeout_, kUpstreamConnectTimeout);
  u->easy.SetProxy(env_.ProxyFor(targetUrl), env_.NoProxy);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, &x);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, OnBody);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, &x);

  // The transfer is ended by Run (server stop, device hang-up), not by the progress callback.
  u->easy.Arm();
  const Outcome out = Run(*u, req);
  const auto rc = static_cast<CURLcode>(out.rc);
  if (out.end == Outcome::kHungUp) {
    // Nobody is left to answer: the upstream transfer was dropped with its connection.
    w.Abort();
    EMU_LOG_DEBUG(*log_, "http proxy device hung up", {"device", ci.ClientIPText});
  } else if (out.end == Outcome::kStopped && !w.HeadWritten()) {
    ErrorHandler(w, &ci, "server stopping");
  } else if (rc == CURLE_OK && !x.headDone && !RelayHead(x)) {
    ErrorHandler(w, &ci, x.badAnswer);  // an answer without body bytes nor blank line
  } else if (rc != CURLE_OK && !w.HeadWritten()) {
    if (!x.badAnswer.empty()) {
      ErrorHandler(w, &ci, x.badAnswer);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      stats_.UpstreamTimeouts.fetch_add(1, kRelaxed);
      ErrorHandler(w, &ci, u->easy.ErrorText(rc), 504);
    } else {
      ErrorHandler(w, &ci, u->easy.ErrorText(rc));
    }
  } else if (rc != CURLE_OK && !x.deviceGone) {
    // The collector's answer broke off after its head was relayed: the device must not take what
    // it got for the whole answer (a chunked answer would otherwise be ended properly).
    w.Abort();
    EMU_LOG_WARN(*log_, "http proxy answer cut", {"error", std::string(curl_easy_strerror(rc))});
  }
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, nullptr);
  ReturnUpstream(std::move(u));
}

HttpProxyS::Outcome HttpProxyS::Run(UpstreamHandle& u, emu::HttpRequest& req) {
  Outcome out;
  if (curl_multi_add_handle(u.multi, u.easy.get()) != CURLM_OK) {
    out.rc = CURLE_FAILED_INIT;
    return out;
  }
  bool watchReadable = true;  // until bytes of a next request keep the socket readable
  for (;;) {
    int running = 0;
    if (curl_multi_perform(u.multi, &running) != CURLM_OK) {
      out.rc = CURLE_FAILED_INIT;
      break;
    }
    bool done = false;
    int left = 0;
    while (CURLMsg* m = curl_multi_info_read(u.multi, &left)) {
      if (m->msg != CURLMSG_DONE) continue;
      done = true;
      out.rc = m->data.result;
    }
    if (done) break;
    if (req.StopToken().stop_requested()) {
      out.end = Outcome::kStopped;
      out.rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    // Once its body is read the device has nothing more to say: a readable socket is its
    // hang-up (or the start of a next request, which stays unread). The wait below watches the
    // socket; one that stays readable with a next request is looked at before each wait instead.
    const bool bodyRead = req.BodyDone();
    const bool watch = bodyRead && watchReadable && req.peer_fd >= 0;
    if (bodyRead && !watch && PeerGone(req.peer_fd)) {
      out.end = Outcome::kHungUp;
      out.rc = CURLE_ABORTED_BY_CALLBACK;
      break;
    }
    curl_waitfd dev{req.peer_fd, CURL_WAIT_POLLIN, 0};
    if (curl_multi_poll(u.multi, watch ? &dev : nullptr, watch ? 1 : 0, kDeviceCheckMs, nullptr) !=
        CURLM_OK) {
      out.rc = CURLE_FAILED_INIT;
      break;
    }
    if (watch && (dev.revents & CURL_WAIT_POLLIN) != 0) {
      if (PeerGone(req.peer_fd)) {
        out.end = Outcome::kHungUp;
        out.rc = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      watchReadable = false;
    }
  }
  // Removing a transfer in progress closes its connection.
  curl_multi_remove_handle(u.multi, u.easy.get());
  return out;
}

}  // namespace vexa
