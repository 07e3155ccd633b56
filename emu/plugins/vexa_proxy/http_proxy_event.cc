// The device proxy's event loop (see http_proxy_event.h): device connections with Beast's
// asynchronous parser, upstream transfers with libcurl's multi interface, both on one io_context.
#include "emu/plugins/vexa_proxy/http_proxy_event.h"

// clang-format off
#include <utility>  // before asio: Boost 1.74 needs it
#include <boost/asio/bind_executor.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <curl/curl.h>
#include <fmt/format.h>
#include <sys/epoll.h>
#include <unistd.h>

#include <any>
#include <condition_variable>
#include <cstring>
#include <iterator>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "emu/core/http_server.h"
#include "emu/core/tasks_mgr.h"
#include "emu/core/thread_ctx.h"
#include "emu/plugins/vexa_proxy/exporter_metadata.h"
#include "emu/plugins/vexa_proxy/http_proxy.h"
#include "emu/util/http_client.h"

namespace vexa {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;
using Clock = std::chrono::steady_clock;

namespace {

constexpr auto kRelaxed = std::memory_order_relaxed;
constexpr std::chrono::milliseconds kUpstreamConnectTimeout{30000};
// An answer made without forwarding the request leaves the unread rest of its body when it is
// at most this long; the connection then serves its next request. The rest of a body whose
// upstream answered before it was all sent is read whatever its length (within the listener's
// body limit): the device was told it could send it.
constexpr uint64_t kDrainLimit = 256 * 1024;
// After refusing a request the connection stops sending, then reads and drops what the device
// still sends, within these bounds, so that it sees the answer rather than a reset.
constexpr size_t kLingerBytes = 256 * 1024;
constexpr std::chrono::milliseconds kLingerTime{500};
// Room of a device's read buffer for each read.
constexpr size_t kDeviceReadRoom = 64 * 1024;
// A device's read buffer at most: a head (within the head limit) and what came with it.
constexpr size_t kDeviceReadBufferBytes = emu::kHttpDefaultMaxHeadBytes + 64 * 1024;
// Marks of a curl descriptor's registration.
constexpr uint32_t kCurlFdRegistered = 1u << 31;
constexpr uint32_t kCurlFdUnwanted = kCurlFdRegistered | (1u << 30);
// Rounds of curl socket events handled before other work gets its turn.
constexpr int kCurlRoundsPerTurn = 16;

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

bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

// Where the main loop's decisions go back to: open while the loop runs. Shared with the tasks.
struct DecisionGate {
  std::mutex mu;
  bool open = true;
  HttpProxyS* proxy = nullptr;
  asio::io_context* io = nullptr;
};

}  // namespace

struct DeviceConn;

// A decision asked of the main loop, on its way there.
struct DecisionAsk {
  emu::Task task;
  std::weak_ptr<DeviceConn> conn;  // told "no decision" when the task cannot be handed over
};

// Event thread only, except where noted.
struct DeviceProxyLoop::Impl {
  explicit Impl(HttpProxyS* p) : proxy(p) {}
  ~Impl();

  // ---- curl's side ----
  static int OnCurlSocket(CURL* easy, curl_socket_t s, int what, void* userp, void* socketp);
  static int OnCurlTimer(CURLM* multi, long timeoutMs, void* userp);
  void WatchCurl();
  void WaitCurlTimer();
  void PumpCurl();
  void CurlAction(curl_socket_t s, int ev);
  void CheckDone();
  // Writes what curl's callbacks queued for the devices.
  void FlushQueued();
  std::unique_ptr<emu::CurlEasy> TakeEasy();
  void ReturnEasy(std::unique_ptr<emu::CurlEasy> e);

  void Accept();
  void Forget(DeviceConn* c);
  void Cut();

  HttpProxyS* proxy;
  CURLM* multi = nullptr;
  int epfd = -1;
  bool closing = false;  // the loop is being torn down: timers are no longer set
  // curl's next timeout, and what the asio timer waits for.
  Clock::time_point curlDue = Clock::time_point::max();
  Clock::time_point curlTimerAt = Clock::time_point::max();
  bool curlTimerWaiting = false;
  bool curlNowPosted = false;
  // What each curl descriptor is registered for in `epfd` (0: not registered).
  std::vector<uint32_t> curlFds;
  std::vector<std::shared_ptr<DeviceConn>> toFlush;
  std::vector<std::unique_ptr<emu::CurlEasy>> idleEasies;
  std::unordered_map<DeviceConn*, std::shared_ptr<DeviceConn>> conns;
  std::shared_ptr<DecisionGate> gate = std::make_shared<DecisionGate>();
  // Any thread: open connections, for Stop's wait.
  std::mutex openMu;
  std::condition_variable openCv;
  size_t open = 0;
  bool stopping = false;      // event thread: connections end after their answer
  std::stop_source taskStop;  // ends a hand-over to the main loop that waits
  // The decisions for the main loop. A connection asks one at a time, so the queue never holds
  // more than the connections; the forwarding thread (started by Start, joined by Stop) waits for
  // the main loop to take each, the event thread never does.
  emu::Chan<DecisionAsk> decisions{kHttpProxyMaxConnections};
  std::thread forwarder;
  void ForwardDecisions();
  std::atomic<uint16_t> port{0};

  // Last, so that they go first; connections still held by handlers go with the io_context.
  asio::io_context io{1};
  tcp::acceptor acceptor{io};
  asio::steady_timer curlTimer{io};
  asio::posix::stream_descriptor curlWatch{io};
  std::thread th;
};

// One device connection. Event thread only.
struct DeviceConn : std::enable_shared_from_this<DeviceConn> {
  DeviceConn(DeviceProxyLoop::Impl& l, tcp::socket s)
      : L(l), sock(std::move(s)), buf(kDeviceReadBufferBytes), deadline(l.io) {
    // Beast reads at most the buffer's free room per call: without room a body would be read a
    // few kilobytes per system call.
    buf.reserve(kDeviceReadRoom);
  }
  ~DeviceConn();

  void ReadHead();
  void OnHead(beast::error_code ec);
  void Decide();
  void Decided(std::shared_ptr<const ClientInfo> ci);
  void Forward();
  bool TakeWholeBody();
  void ReadPiece();
  void OnPiece(beast::error_code ec);
  void Watch();
  void WatchSoon();
  void WriteText(int status, std::string_view text);
  void ErrorAnswer(const std::string& err, int status = 503);
  void RefuseBadRequest(const std::string& why);
  void WriteHead(const emu::HttpResponseHead& h);
  void Flush();
  // From curl's callbacks: the answer goes out once curl's call returns, all it gave in one write.
  void FlushSoon();
  void TransferDone(CURLcode rc);
  void AnswerEnd();
  void Linger();
  void LingerRead();
  void RefuseAndClose(int status);
  void Close();
  void Arm(std::chrono::milliseconds d);
  void Disarm() { deadlineAt = Clock::time_point::max(); }
  void WaitDeadline();
  bool RelayHead();
  void EndTransfer();
  void EndEarly();
  // The device has the whole answer: its declared length is relayed (or it has no body).
  bool AnswerWhole() const { return headWritten && framing.length_known && framing.remaining == 0; }
  void EndEarlySoon();

  static size_t OnHeader(char* data, size_t size, size_t n, void* ud);
  static size_t OnBody(char* data, size_t size, size_t n, void* ud);
  static size_t OnRead(char* out, size_t size, size_t n, void* ud);

  DeviceProxyLoop::Impl& L;
  tcp::socket sock;
  beast::flat_buffer buf;
  std::optional<http::request_parser<http::buffer_body>> parser;
  std::string remoteIp;
  uint16_t remotePort = 0;
  bool closed = false;
  bool first = true;
  // The connection's one deadline: a head, a body piece or an answer write that makes no
  // progress until it ends the connection.
  asio::steady_timer deadline;
  Clock::time_point deadlineAt = Clock::time_point::max();
  Clock::time_point timerAt = Clock::time_point::max();
  bool timerWaiting = false;

  // The request in progress.
  emu::HttpRequest req;
  bool busy = false;
  uint64_t requestSeq = 0;
  bool deciding = false;
  std::shared_ptr<const ClientInfo> ci;
  bool bodyDone = false;
  bool bodyFailed = false;
  bool tooLarge = false;
  bool reading = false;
  bool watching = false;
  bool continueAfterWatch = false;
  std::vector<char> piece = std::vector<char>(kDeviceBodyPieceBytes);
  size_t pieceLen = 0, pieceOff = 0;
  uint64_t drained = 0;
  bool draining = false;
  bool refused = false;  // refused by the server's own rules: the connection lingers and ends
  size_t lingered = 0;

  // The upstream transfer.
  std::unique_ptr<emu::CurlEasy> easy;
  std::optional<emu::CurlHeaders> curlHeaders;
  std::string url;
  bool inMulti = false;
  bool readPaused = false, writePaused = false;
  bool isHead = false;
  UpstreamAnswerHead answer;
  bool headDone = false;
  std::string badAnswer;
  int badAnswerStatus = 503;   // what the device gets for badAnswer
  bool transferEnded = false;  // the request went upstream and its transfer is over

  // The answer.
  bool headWritten = false;
  bool finished = false;
  bool cut = false;  // the answer broke off: the connection closes without ending it
  emu::HttpAnswerFraming framing;
  int status = 200;
  std::string outQ, outW;
  bool writing = false;
  bool flushSoon = false;
};

namespace {

HttpProxyStats& StatsOf(DeviceProxyLoop::Impl& L) {
  return L.proxy->Stats();
}

}  // namespace

// ---- connection ---------------------------------------------------------------------------

DeviceConn::~DeviceConn() = default;

void DeviceConn::Arm(std::chrono::milliseconds d) {
  deadlineAt = Clock::now() + d;
  if (!timerWaiting || timerAt > deadlineAt) {
    timerAt = deadlineAt;
    deadline.expires_at(timerAt);
    WaitDeadline();
  }
}

void DeviceConn::WaitDeadline() {
  timerWaiting = true;
  deadline.async_wait([self = shared_from_this(), at = timerAt](beast::error_code ec) {
    if (ec || self->closed || at != self->timerAt) return;  // replaced by a nearer one
    self->timerWaiting = false;
    if (self->deadlineAt == Clock::time_point::max()) return;
    if (Clock::now() < self->deadlineAt) {
      self->timerAt = self->deadlineAt;
      self->deadline.expires_at(self->timerAt);
      self->WaitDeadline();
      return;
    }
    self->Close();  // no progress in time
  });
}

void DeviceConn::ReadHead() {
  // A kept-alive connection may wait idle longer for its next request; once its first bytes are
  // there, the head is due within the head limit, as the first one is.
  if (!first && buf.size() == 0) {
    Arm(L.proxy->limits_.idle_timeout);
    sock.async_read_some(buf.prepare(kDeviceReadRoom),
                         [self = shared_from_this()](beast::error_code ec, size_t n) {
                           if (self->closed) return;
                           self->Disarm();
                           if (ec) {
                             self->Close();  // the device left between requests
                             return;
                           }
                           self->buf.commit(n);
                           self->ReadHead();
                         });
    return;
  }
  parser.emplace();
  parser->header_limit(static_cast<uint32_t>(
      std::min(L.proxy->limits_.max_head_bytes, emu::kHttpDefaultMaxHeadBytes)));
  parser->body_limit(L.proxy->limits_.max_body_bytes);
  Arm(L.proxy->limits_.head_timeout);
  first = false;
  http::async_read_header(
      sock, buf, *parser,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnHead(ec); });
}

void DeviceConn::RefuseAndClose(int status) {
  // The server's own refusal of a head it cannot serve, counted as a bad request of a device.
  StatsOf(L).BadRequests.fetch_add(1, kRelaxed);
  outQ += emu::FormatHttpErrorAnswer(status);
  finished = true;
  refused = true;
  busy = true;
  Flush();
}

void DeviceConn::OnHead(beast::error_code ec) {
  if (closed) return;
  Disarm();
  if (ec) {
    // A device that leaves between requests, or inside a head, ends quietly.
    if (ec == http::error::end_of_stream || ec == http::error::partial_message ||
        !IsHttpError(ec)) {
      Close();
      return;
    }
    RefuseAndClose(ec == http::error::header_limit ? 431
                   : ec == http::error::body_limit ? 413
                                                   : 400);
    return;
  }
  auto& m = parser->get();
  req = emu::HttpRequest();
  req.method = std::string(m.method_string());
  req.target = std::string(m.target());
  const size_t q = req.target.find('?');
  req.path = req.target.substr(0, q);
  req.query = q == std::string::npos ? std::string() : req.target.substr(q + 1);
  req.version = static_cast<int>(m.version());
  for (const auto& f : m)
    req.headers.push_back({std::string(f.name_string()), std::string(f.value())});
  if (auto cl = parser->content_length()) req.content_length = *cl;
  req.chunked = parser->chunked();
  req.keep_alive = parser->keep_alive();
  req.remote_ip = remoteIp;
  req.remote_port = remotePort;
  std::string cause;
  if (int st = emu::CheckHttpRequestHead(req, &cause)) {
    RefuseAndClose(st);
    return;
  }
  // A fresh request.
  busy = true;
  requestSeq++;
  ci.reset();
  bodyDone = parser->is_done();
  bodyFailed = tooLarge = false;
  pieceLen = pieceOff = 0;
  drained = 0;
  headWritten = finished = cut = false;
  headDone = false;
  transferEnded = false;
  badAnswer.clear();
  badAnswerStatus = 503;
  answer = {};
  status = 200;
  isHead = emu::EqualFold(req.method, "HEAD");
  // Framing first: a request whose body's end is unknown may carry a second request in its body,
  // which must reach neither the main loop nor the collector.
  if (emu::Error e = CheckRequestHead(DeviceHead(req)); !e.ok()) {
    StatsOf(L).PostsReceived.fetch_add(1, kRelaxed);
    RefuseBadRequest(e.What());
    return;
  }
  Decide();
}

void DeviceConn::Decide() {
  if (auto repeated = L.proxy->RepeatDecision(remoteIp)) {
    Decided(std::move(repeated));
    return;
  }
  // The main loop decides; its answer comes back through the io_context.
  deciding = true;
  auto handler = std::make_shared<emu::BasicTaskHandler>(
      [gate = L.gate, weak = weak_from_this(), ip = remoteIp](std::any) -> std::any {
        std::lock_guard lk(gate->mu);
        if (!gate->open) return {};
        auto info = std::make_shared<const ClientInfo>(gate->proxy->GetClientInfo(ip));
        asio::post(*gate->io, [weak, info] {
          if (auto c = weak.lock()) c->Decided(info);
        });
        return {};
      });
  if (!L.decisions.Offer(DecisionAsk{emu::Task{handler, std::any(), nullptr}, weak_from_this()})) {
    Decided(nullptr);  // the proxy is stopping
  }
}

void DeviceConn::Decided(std::shared_ptr<const ClientInfo> info) {
  deciding = false;
  if (closed) return;
  ci = std::move(info);
  HttpProxyStats& st = StatsOf(L);
  st.PostsReceived.fetch_add(1, kRelaxed);
  if (!ci || !ci->Allow) {
    st.PostsBlocked.fetch_add(1, kRelaxed);
    WriteText(401, "Unauthorized\n");
    return;
  }
  ci->Stats->Counters.PostsReceived.fetch_add(1, kRelaxed);
  ci->Stats->LastPostTime.store(currentUnixTime.load(kRelaxed), kRelaxed);
  auto u = L.proxy->GetTargetUrl(*ci);
  if (!u.ok()) {
    st.UrlForamtError.fetch_add(1, kRelaxed);
    ci->Stats->Counters.UrlForamtError.fetch_add(1, kRelaxed);
    EMU_LOG_DEBUG(*L.proxy->log_, "http proxy target url", {"error", u.error().What()});
    WriteText(500, "Internal Server Error\n");
    return;
  }
  url = std::move(*u);
  Forward();
}

void DeviceConn::RefuseBadRequest(const std::string& why) {
  StatsOf(L).BadRequests.fetch_add(1, kRelaxed);
  EMU_LOG_DEBUG(*L.proxy->log_, "http proxy request refused", {"error", why}, {"device", remoteIp});
  // The rest of the connection cannot be trusted: it is closed after the answer, unread.
  req.keep_alive = false;
  WriteText(400, "Bad Request\n");
}

void DeviceConn::WriteHead(const emu::HttpResponseHead& h) {
  headWritten = true;
  status = h.status;
  outQ += emu::FormatHttpAnswerHead(h, req.keep_alive, req.version < 11, L.stopping, &framing);
}

void DeviceConn::WriteText(int st, std::string_view text) {
  emu::HttpResponseHead h;
  h.status = st;
  h.headers = {{"Content-Type", "text/plain; charset=utf-8"},
               {"X-Content-Type-Options", "nosniff"}};
  h.content_length = text.size();
  WriteHead(h);
  if (!isHead && !emu::HttpBodylessStatus(st)) outQ += text;
  finished = true;
  Flush();
}

void DeviceConn::ErrorAnswer(const std::string& err, int st) {
  // Counted before the answer leaves, so that a device that saw the answer sees it counted too.
  StatsOf(L).ServiceUnavailableError.fetch_add(1, kRelaxed);
  if (ci && ci->Stats != nullptr)
    ci->Stats->Counters.ServiceUnavailableError.fetch_add(1, kRelaxed);
  emu::HttpResponseHead h;
  h.status = st;
  h.content_length = 0;
  WriteHead(h);
  finished = true;
  EMU_LOG_DEBUG(*L.proxy->log_, "http proxy forwarding failed", {"error", err});
  Flush();
}

void DeviceConn::Forward() {
  ForwardIdentity who{ci->TenantInfo.JwtToken,
                      ExporterMetadata{ci->ClientName, ci->ClientIPText, ci->OpaqueInfo}.ToString(),
                      ci->ClientIPText};
  auto plan = PlanUpstreamRequest(DeviceHead(req), who);
  if (!plan.ok()) {
    RefuseBadRequest(plan.error().What());
    return;
  }
  // A small body that came whole with its head goes upstream in one piece with the head.
  const bool whole = !isHead && plan->framing == BodyFraming::kLength && plan->contentLength > 0 &&
                     plan->contentLength <= piece.size() && TakeWholeBody();
  curlHeaders.emplace();
  std::vector<std::string> lines;
  bool hasType = false;
  for (const auto& h : plan->headers) {
    lines.push_back(CurlHeader(h.name, h.value));
    hasType = hasType || emu::EqualFold(h.name, "Content-Type");
  }
  if (!plan->hasAccept) lines.emplace_back("Accept:");         // libcurl's own "*/*" is not sent
  if (whole && !hasType) lines.emplace_back("Content-Type:");  // nor its form type for a post
  lines.emplace_back("Expect:");
  for (const std::string& line : lines) {
    if (emu::Error e = curlHeaders->Add(line); !e.ok()) {
      RefuseBadRequest(e.What());
      return;
    }
  }
  easy = L.TakeEasy();
  if (!easy) {
    ErrorAnswer("cannot create the HTTP client");
    return;
  }
  CURL* c = easy->get();
  // A handle comes back with what its last request set: the request's kind is set again whole.
  curl_easy_setopt(c, CURLOPT_POSTFIELDS, static_cast<const char*>(nullptr));
  curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE, static_cast<curl_off_t>(-1));
  curl_easy_setopt(c, CURLOPT_UPLOAD, 0L);
  curl_easy_setopt(c, CURLOPT_NOBODY, 0L);
  curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, static_cast<const char*>(nullptr));
  // The body: streamed as it arrives, with its length when the device gave one.
  const bool hasBody = (plan->framing == BodyFraming::kLength && plan->contentLength > 0) ||
                       plan->framing == BodyFraming::kChunked;
  const bool emptyBody = !hasBody && plan->framing == BodyFraming::kLength &&
                         (emu::EqualFold(req.method, "POST") || emu::EqualFold(req.method, "PUT") ||
                          emu::EqualFold(req.method, "PATCH"));
  if (isHead) {
    curl_easy_setopt(c, CURLOPT_NOBODY, 1L);
  } else {
    curl_easy_setopt(c, CURLOPT_CUSTOMREQUEST, req.method.c_str());
    if (whole) {
      curl_easy_setopt(c, CURLOPT_POSTFIELDS, piece.data());
      curl_easy_setopt(c, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(pieceLen));
      pieceLen = 0;  // curl reads it from the piece; the read callback has nothing
    } else if (hasBody || emptyBody) {
      curl_easy_setopt(c, CURLOPT_UPLOAD, 1L);
      curl_easy_setopt(c, CURLOPT_READDATA, this);
      curl_easy_setopt(c, CURLOPT_INFILESIZE_LARGE,
                       plan->framing == BodyFraming::kLength
                           ? static_cast<curl_off_t>(plan->contentLength)
                           : static_cast<curl_off_t>(-1));
    }
  }
  curl_easy_setopt(c, CURLOPT_URL, url.c_str());
  curl_easy_setopt(c, CURLOPT_HTTPHEADER, curlHeaders->get());
  easy->SetProxy(L.proxy->env_.ProxyFor(url), L.proxy->env_.NoProxy);
  curl_easy_setopt(c, CURLOPT_HEADERDATA, this);
  curl_easy_setopt(c, CURLOPT_WRITEDATA, this);
  curl_easy_setopt(c, CURLOPT_PRIVATE, this);
  easy->Arm();
  readPaused = writePaused = false;
  if (hasBody && !whole && req.version >= 11 &&
      emu::EqualFold(req.Header("Expect"), "100-continue")) {
    outQ += "HTTP/1.1 100 Continue\r\n\r\n";
    Flush();
  }
  if (curl_multi_add_handle(L.multi, c) != CURLM_OK) {
    L.ReturnEasy(std::move(easy));
    ErrorAnswer("cannot start the upstream transfer");
    return;
  }
  inMulti = true;
  if (bodyDone) {
    WatchSoon();
  } else {
    ReadPiece();
  }
}

bool DeviceConn::TakeWholeBody() {
  // Parses what the read buffer already holds of the body into the piece; true when that is all
  // of it.
  if (bodyDone || buf.size() == 0) return false;
  parser->get().body().data = piece.data();
  parser->get().body().size = piece.size();
  beast::error_code ec;
  while (!ec && !parser->is_done() && buf.size() > 0) {
    const size_t used = parser->put(buf.data(), ec);
    buf.consume(used);
    if (ec == http::error::need_buffer) ec = {};
    if (used == 0) break;
  }
  const size_t got = piece.size() - parser->get().body().size;
  parser->get().body().data = nullptr;
  if (ec) {
    bodyFailed = true;
    return false;
  }
  pieceLen = got;
  pieceOff = 0;
  bodyDone = parser->is_done();
  return bodyDone;
}

void DeviceConn::ReadPiece() {
  if (reading || bodyDone || bodyFailed || closed || pieceOff < pieceLen) return;
  reading = true;
  pieceLen = pieceOff = 0;
  parser->get().body().data = piece.data();
  parser->get().body().size = piece.size();
  Arm(L.proxy->limits_.io_timeout);
  http::async_read_some(
      sock, buf, *parser,
      [self = shared_from_this()](beast::error_code ec, size_t) { self->OnPiece(ec); });
}

void DeviceConn::OnPiece(beast::error_code ec) {
  reading = false;
  if (closed) return;
  Disarm();
  if (ec == http::error::need_buffer) ec = {};
  const size_t got = piece.size() - parser->get().body().size;
  parser->get().body().data = nullptr;
  if (ec) {
    bodyFailed = true;
    tooLarge = ec == http::error::body_limit;
    if (draining) {
      Close();
      return;
    }
  } else {
    bodyDone = parser->is_done();
    if (draining) {
      drained += got;
      if (bodyDone) {
        draining = false;
        AnswerEnd();
      } else if (!transferEnded && drained > kDrainLimit) {
        Close();
      } else {
        ReadPiece();
      }
      return;
    }
    if (transferEnded) return;  // nobody takes it: the rest of the body is dropped after the answer
    pieceLen = got;
    pieceOff = 0;
  }
  if (inMulti && readPaused) {
    readPaused = false;
    curl_easy_pause(easy->get(), CURLPAUSE_CONT);
    L.FlushQueued();
  }
  if (!ec && pieceLen == 0 && !bodyDone) ReadPiece();
  if (bodyDone && inMulti) WatchSoon();
}

size_t DeviceConn::OnRead(char* out, size_t size, size_t n, void* ud) {
  auto& c = *static_cast<DeviceConn*>(ud);
  if (c.bodyFailed) return CURL_READFUNC_ABORT;
  if (c.pieceOff < c.pieceLen) {
    const size_t k = std::min(size * n, c.pieceLen - c.pieceOff);
    std::memcpy(out, c.piece.data() + c.pieceOff, k);
    c.pieceOff += k;
    if (c.pieceOff == c.pieceLen) c.ReadPiece();
    return k;
  }
  if (c.bodyDone) return 0;
  c.readPaused = true;
  c.ReadPiece();
  return CURL_READFUNC_PAUSE;
}

void DeviceConn::WatchSoon() {
  // A turn later: an upstream that answers at once ends the transfer before, and the device's
  // socket is not looked at for nothing.
  asio::post(L.io, [self = shared_from_this(), seq = requestSeq] {
    if (self->requestSeq == seq && self->inMulti) self->Watch();
  });
}

void DeviceConn::Watch() {
  // Once its body is read the device has nothing more to say while the upstream works: a read
  // that ends is its hang-up, and bytes of a next request stay in the buffer for later.
  if (watching || closed || transferEnded) return;
  watching = true;
  auto b = buf.prepare(std::min<size_t>(4096, buf.max_size() - buf.size()));
  sock.async_read_some(b, [self = shared_from_this()](beast::error_code ec, size_t n) {
    self->watching = false;
    if (self->closed) return;
    if (!ec) {
      self->buf.commit(n);
    } else if (ec != asio::error::operation_aborted) {
      // Nobody is left to answer: the upstream transfer goes with its connection.
      EMU_LOG_DEBUG(*self->L.proxy->log_, "http proxy device hung up", {"device", self->remoteIp});
      self->Close();
      return;
    }
    if (self->continueAfterWatch) {
      self->continueAfterWatch = false;
      self->AnswerEnd();
    }
  });
}

bool DeviceConn::RelayHead() {
  headDone = true;
  if (answer.status == 101) {
    // Upgrade is a hop-by-hop header that never goes upstream, so no switch was asked: what
    // follows a 101 is not an HTTP answer the device can take.
    badAnswer = "upstream answered 101 Switching Protocols to a request without Upgrade";
    badAnswerStatus = 502;
    return false;
  }
  auto head = PlanDeviceAnswer(answer, isHead);
  if (!head.ok()) {
    badAnswer = head.error().What();
    return false;
  }
  // The answer is relayed unchanged; only its status class is counted.
  StatsOf(L).CountStatus(answer.status);
  if (ci && ci->Stats != nullptr) ci->Stats->CountStatus(answer.status);
  WriteHead(*head);
  FlushSoon();
  EndEarlySoon();
  return true;
}

size_t DeviceConn::OnHeader(char* data, size_t size, size_t n, void* ud) {
  auto& c = *static_cast<DeviceConn*>(ud);
  const size_t len = size * n;
  if (c.headDone) return len;  // trailers
  std::string_view line(data, len);
  if (line.substr(0, 5) == "HTTP/") {
    c.answer = {};
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view code = line.substr(sp + 1, 3);
      int s = 0;
      for (char ch : code) {
        if (ch < '0' || ch > '9') break;
        s = s * 10 + (ch - '0');
      }
      c.answer.status = s;
    }
    return len;
  }
  std::string_view t = TrimWs(line);
  if (t.empty()) {
    const int s = c.answer.status;
    if (s >= 100 && s < 200 && s != 101) return len;  // an interim answer: the real one follows
    if (!c.RelayHead()) return 0;
    return c.closed ? 0 : len;
  }
  if ((line.front() == ' ' || line.front() == '\t') && !c.answer.headers.empty()) {
    c.answer.headers.back().value += " ";
    c.answer.headers.back().value += t;
    return len;
  }
  size_t colon = t.find(':');
  if (colon == std::string_view::npos) return len;
  c.answer.headers.push_back(
      {std::string(TrimWs(t.substr(0, colon))), std::string(TrimWs(t.substr(colon + 1)))});
  return len;
}

size_t DeviceConn::OnBody(char* data, size_t size, size_t n, void* ud) {
  auto& c = *static_cast<DeviceConn*>(ud);
  const size_t len = size * n;
  if (!c.headDone && !c.RelayHead()) return 0;
  if (c.closed) return 0;
  if (c.outQ.size() >= kAnswerQueueBytes) {
    c.writePaused = true;  // the device is slower: the rest waits in the collector's socket
    return CURL_WRITEFUNC_PAUSE;
  }
  if (len == 0) return 0;
  if (c.framing.length_known) {
    if (len > c.framing.remaining) {
      c.cut = true;  // more than the declared length
      return 0;
    }
    c.framing.remaining -= len;
    c.EndEarlySoon();
  }
  if (!c.isHead && !emu::HttpBodylessStatus(c.status)) {
    if (c.framing.chunked) {
      fmt::format_to(std::back_inserter(c.outQ), "{:x}\r\n", len);
      c.outQ.append(data, len);
      c.outQ += "\r\n";
    } else {
      c.outQ.append(data, len);
    }
  }
  c.FlushSoon();
  return len;
}

void DeviceConn::FlushSoon() {
  if (flushSoon) return;
  flushSoon = true;
  L.toFlush.push_back(shared_from_this());
}

void DeviceConn::Flush() {
  if (writing || closed) return;
  if (outQ.empty()) {
    if (finished && !inMulti) AnswerEnd();
    return;
  }
  outW.swap(outQ);
  outQ.clear();
  writing = true;
  Arm(L.proxy->limits_.io_timeout);
  asio::async_write(
      sock, asio::buffer(outW), [self = shared_from_this()](beast::error_code ec, size_t) {
        self->writing = false;
        self->outW.clear();
        if (self->closed) return;
        if (ec) {
          self->Close();  // the device is gone: so is its upstream transfer
          return;
        }
        if (!self->reading) self->Disarm();
        if (self->writePaused && self->inMulti && self->outQ.size() < kAnswerQueueBytes) {
          self->writePaused = false;
          curl_easy_pause(self->easy->get(), CURLPAUSE_CONT);
          self->L.FlushQueued();
        }
        self->Flush();
      });
}

void DeviceConn::EndTransfer() {
  if (!easy) return;
  if (inMulti) curl_multi_remove_handle(L.multi, easy->get());
  inMulti = false;
  curl_easy_setopt(easy->get(), CURLOPT_HTTPHEADER, nullptr);
  L.ReturnEasy(std::move(easy));
}

void DeviceConn::EndEarlySoon() {
  if (!AnswerWhole() || isHead || bodyDone || bodyFailed) return;
  // Not from within curl's callback: a turn later.
  asio::post(L.io, [self = shared_from_this(), seq = requestSeq] {
    if (self->requestSeq == seq) self->EndEarly();
  });
}

void DeviceConn::EndEarly() {
  // The upstream has answered whole while the device's body is still coming: it would only drop
  // the rest. The transfer ends here (curl closes that connection, its request being unfinished),
  // the device gets the end of its answer and the rest of its body is read and dropped, so that
  // its connection serves the next request.
  if (closed || !inMulti || transferEnded || bodyDone || bodyFailed || !AnswerWhole()) return;
  transferEnded = true;
  EndTransfer();
  readPaused = writePaused = false;
  finished = true;
  Flush();
}

void DeviceConn::TransferDone(CURLcode rc) {
  transferEnded = true;
  std::string errText = easy ? easy->ErrorText(rc) : std::string(curl_easy_strerror(rc));
  EndTransfer();
  if (closed) return;
  if (cut) {
    // Written past its declared length: the device must not take it for a whole answer.
  } else if (rc == CURLE_OK && !headDone && !RelayHead()) {
    ErrorAnswer(badAnswer, badAnswerStatus);  // an answer without body bytes nor blank line
    return;
  } else if (rc != CURLE_OK && !headWritten) {
    if (!badAnswer.empty()) {
      ErrorAnswer(badAnswer, badAnswerStatus);
    } else if (rc == CURLE_OPERATION_TIMEDOUT) {
      StatsOf(L).UpstreamTimeouts.fetch_add(1, kRelaxed);
      ErrorAnswer(errText, 504);
    } else {
      ErrorAnswer(errText);
    }
    return;
  } else if (rc != CURLE_OK && !AnswerWhole()) {
    // The collector's answer broke off after its head was relayed: the device must not take what
    // it got for the whole answer (a chunked answer would otherwise be ended properly).
    cut = true;
    EMU_LOG_WARN(*L.proxy->log_, "http proxy answer cut",
                 {"error", std::string(curl_easy_strerror(rc))});
  }
  if (!cut) {
    if (framing.chunked && !isHead) outQ += "0\r\n\r\n";
    if (framing.length_known && framing.remaining > 0) framing.close_after = true;
  }
  finished = true;
  Flush();
}

void DeviceConn::AnswerEnd() {
  if (closed || writing || !outQ.empty()) return;
  if (watching) {
    // The hang-up watch ends first; its bytes, if any, belong to the next request.
    continueAfterWatch = true;
    sock.cancel();
    return;
  }
  busy = false;
  finished = false;
  if (refused) {
    Linger();
    return;
  }
  if (cut || framing.close_after || bodyFailed || !req.keep_alive || L.stopping) {
    if (!cut && (tooLarge || !bodyDone)) {
      Linger();  // the device may still be sending
    } else {
      Close();
    }
    return;
  }
  if (!bodyDone) {
    // Read what the answer left of the body to reach the next request.
    if (!transferEnded && req.content_length && *req.content_length > kDrainLimit) {
      Close();
      return;
    }
    draining = true;
    busy = true;
    pieceLen = pieceOff = 0;  // what the upstream did not take goes with the rest
    ReadPiece();
    return;
  }
  ReadHead();
}

void DeviceConn::Linger() {
  beast::error_code ec;
  sock.shutdown(tcp::socket::shutdown_send, ec);
  Arm(kLingerTime);
  lingered = 0;
  LingerRead();
}

void DeviceConn::LingerRead() {
  sock.async_read_some(asio::buffer(piece),
                       [self = shared_from_this()](beast::error_code ec, size_t n) {
                         if (self->closed) return;
                         self->lingered += n;
                         if (ec || self->lingered >= kLingerBytes) {
                           self->Close();
                           return;
                         }
                         self->LingerRead();
                       });
}

void DeviceConn::Close() {
  if (closed) return;
  closed = true;
  auto self = shared_from_this();
  if (easy) EndTransfer();
  beast::error_code ec;
  deadline.cancel();
  sock.close(ec);
  L.Forget(this);
}

// ---- the loop -----------------------------------------------------------------------------

DeviceProxyLoop::Impl::~Impl() {
  closing = true;
  {
    std::lock_guard lk(gate->mu);
    gate->open = false;
  }
  for (auto& [raw, c] : std::unordered_map<DeviceConn*, std::shared_ptr<DeviceConn>>(conns))
    c->Close();
  conns.clear();
  toFlush.clear();
  idleEasies.clear();
  if (multi != nullptr) curl_multi_cleanup(multi);
  if (epfd >= 0 && !curlWatch.is_open()) ::close(epfd);
}

void DeviceProxyLoop::Impl::ForwardDecisions() {
  emu::TasksMgr* tm = proxy->Tctx->GetTasksMgr();
  while (std::optional<DecisionAsk> a = decisions.Recv()) {
    if (!tm->TasksChannel().Send(std::move(a->task), taskStop.get_token())) {
      // The main loop has ended, or the proxy is stopping: no decision comes.
      asio::post(io, [conn = std::move(a->conn)] {
        if (auto c = conn.lock()) c->Decided(nullptr);
      });
    }
  }
}

void DeviceProxyLoop::Impl::Forget(DeviceConn* c) {
  auto it = conns.find(c);
  if (it == conns.end()) return;
  // Dropped after this call returns: the caller holds its own reference.
  auto keep = std::move(it->second);
  conns.erase(it);
  asio::post(io, [keep] {});
  {
    std::lock_guard lk(openMu);
    open--;
  }
  openCv.notify_all();
}

void DeviceProxyLoop::Impl::Accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec == asio::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      if (conns.size() >= kHttpProxyMaxConnections) {
        // At the cap: the connection costs a descriptor for a moment, never more.
        beast::error_code ignored;
        s.close(ignored);
      } else {
        s.set_option(tcp::no_delay(true), ec);
        sockaddr_storage ss{};
        socklen_t sl = sizeof ss;
        ::getpeername(s.native_handle(), reinterpret_cast<sockaddr*>(&ss), &sl);
        auto c = std::make_shared<DeviceConn>(*this, std::move(s));
        c->remoteIp = emu::HttpPeerText(ss, &c->remotePort);
        conns.emplace(c.get(), c);
        {
          std::lock_guard lk(openMu);
          open++;
        }
        c->ReadHead();
      }
    }
    Accept();
  });
}

void DeviceProxyLoop::Impl::Cut() {
  // What the requests still in progress come to when they are cut, counted as the blocking
  // proxy counted them: a decision not made yet is a refusal, a transfer without answer head a
  // failed one.
  HttpProxyStats& st = proxy->Stats();
  for (auto& [raw, c] : std::unordered_map<DeviceConn*, std::shared_ptr<DeviceConn>>(conns)) {
    if (c->busy && c->deciding) {
      st.PostsReceived.fetch_add(1, kRelaxed);
      st.PostsBlocked.fetch_add(1, kRelaxed);
    } else if (c->busy && c->inMulti && !c->headWritten) {
      st.ServiceUnavailableError.fetch_add(1, kRelaxed);
      if (c->ci && c->ci->Stats != nullptr)
        c->ci->Stats->Counters.ServiceUnavailableError.fetch_add(1, kRelaxed);
    }
    c->Close();
  }
}

std::unique_ptr<emu::CurlEasy> DeviceProxyLoop::Impl::TakeEasy() {
  if (!idleEasies.empty()) {
    auto e = std::move(idleEasies.back());
    idleEasies.pop_back();
    return e;  // the request's own options are set again by Forward
  }
  auto e = std::make_unique<emu::CurlEasy>();
  emu::HttpClientOptions o;
  o.Timeout = proxy->upstreamTimeout_;
  o.ConnectTimeout = kUpstreamConnectTimeout;
  o.Redirects = emu::RedirectPolicy::kNone;  // a 3xx answer is relayed to the device
  o.KeepAliveIdle = std::chrono::seconds(30);
  o.KeepAliveInterval = std::chrono::seconds(30);
  o.MaxConnectionAge = std::chrono::seconds(90);
  if (!e->Init(o).ok()) return nullptr;
  // What every transfer sets alike, once per handle.
  CURL* c = e->get();
  curl_easy_setopt(c, CURLOPT_PATH_AS_IS, 1L);
  curl_easy_setopt(c, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
  curl_easy_setopt(c, CURLOPT_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(c, CURLOPT_UPLOAD_BUFFERSIZE, 64L * 1024);
  curl_easy_setopt(c, CURLOPT_HEADERFUNCTION, &DeviceConn::OnHeader);
  curl_easy_setopt(c, CURLOPT_WRITEFUNCTION, &DeviceConn::OnBody);
  curl_easy_setopt(c, CURLOPT_READFUNCTION, &DeviceConn::OnRead);
  return e;
}

void DeviceProxyLoop::Impl::ReturnEasy(std::unique_ptr<emu::CurlEasy> e) {
  if (idleEasies.size() < kUpstreamIdleHandles) idleEasies.push_back(std::move(e));
}

int DeviceProxyLoop::Impl::OnCurlSocket(CURL*, curl_socket_t s, int what, void* userp, void*) {
  auto* L = static_cast<Impl*>(userp);
  if (s < 0) return 0;
  const auto fd = static_cast<size_t>(s);
  if (fd >= L->curlFds.size()) L->curlFds.resize(fd + 1, 0);
  uint32_t& known = L->curlFds[fd];
  if (what == CURL_POLL_REMOVE) {
    // A connection going back to curl's cache usually serves the next transfer at once: its
    // registration stays, marked unwanted, and goes when it reports anything meanwhile.
    if (known != 0) known = kCurlFdUnwanted;
    return 0;
  }
  epoll_event ev{};
  ev.events =
      ((what & CURL_POLL_IN) != 0 ? EPOLLIN : 0u) | ((what & CURL_POLL_OUT) != 0 ? EPOLLOUT : 0u);
  ev.data.fd = s;
  const uint32_t want = ev.events | kCurlFdRegistered;
  if (known == want) return 0;
  // A descriptor curl closed left the epoll set by itself; its number may be a new socket's.
  const int op = known != 0 ? EPOLL_CTL_MOD : EPOLL_CTL_ADD;
  if (::epoll_ctl(L->epfd, op, s, &ev) != 0) {
    ::epoll_ctl(L->epfd, op == EPOLL_CTL_MOD ? EPOLL_CTL_ADD : EPOLL_CTL_MOD, s, &ev);
  }
  known = want;
  return 0;
}

int DeviceProxyLoop::Impl::OnCurlTimer(CURLM*, long timeoutMs, void* userp) {
  auto* L = static_cast<Impl*>(userp);
  if (L->closing) return 0;
  if (timeoutMs < 0) {
    L->curlDue = Clock::time_point::max();  // a timer already waiting finds nothing due
    return 0;
  }
  if (timeoutMs == 0) {
    // Due now: one turn of the loop later, never from inside curl's own call.
    L->curlDue = Clock::time_point::max();
    if (!L->curlNowPosted) {
      L->curlNowPosted = true;
      asio::post(L->io, [L] {
        L->curlNowPosted = false;
        L->CurlAction(CURL_SOCKET_TIMEOUT, 0);
      });
    }
    return 0;
  }
  // The asio timer moves only when curl's next time comes earlier than the one it waits for;
  // one that fires early waits again.
  L->curlDue = Clock::now() + std::chrono::milliseconds(timeoutMs);
  if (!L->curlTimerWaiting || L->curlTimerAt > L->curlDue) L->WaitCurlTimer();
  return 0;
}

void DeviceProxyLoop::Impl::WaitCurlTimer() {
  curlTimerAt = curlDue;
  curlTimerWaiting = true;
  curlTimer.expires_at(curlTimerAt);
  curlTimer.async_wait([this, at = curlTimerAt](beast::error_code ec) {
    if (ec || at != curlTimerAt) return;  // replaced by a nearer one
    curlTimerWaiting = false;
    if (curlDue == Clock::time_point::max()) return;
    if (Clock::now() < curlDue) {
      WaitCurlTimer();
      return;
    }
    curlDue = Clock::time_point::max();
    CurlAction(CURL_SOCKET_TIMEOUT, 0);
  });
}

void DeviceProxyLoop::Impl::WatchCurl() {
  curlWatch.async_wait(asio::posix::stream_descriptor::wait_read, [this](beast::error_code ec) {
    if (ec) return;
    PumpCurl();
  });
}

void DeviceProxyLoop::Impl::PumpCurl() {
  // curl's sockets are level-triggered: each round hands every ready one to curl, until none is
  // ready; the descriptor's next readiness then wakes the loop again.
  epoll_event evs[64];
  for (int round = 0; round < kCurlRoundsPerTurn; round++) {
    const int n = ::epoll_wait(epfd, evs, 64, 0);
    if (n <= 0) {
      WatchCurl();
      return;
    }
    for (int i = 0; i < n; i++) {
      const int fd = evs[i].data.fd;
      if (static_cast<size_t>(fd) < curlFds.size() && curlFds[fd] == kCurlFdUnwanted) {
        ::epoll_ctl(epfd, EPOLL_CTL_DEL, fd, nullptr);
        curlFds[fd] = 0;
        continue;
      }
      int ev = 0;
      if ((evs[i].events & (EPOLLIN | EPOLLHUP | EPOLLERR)) != 0) ev |= CURL_CSELECT_IN;
      if ((evs[i].events & EPOLLOUT) != 0) ev |= CURL_CSELECT_OUT;
      if ((evs[i].events & EPOLLERR) != 0) ev |= CURL_CSELECT_ERR;
      CurlAction(fd, ev);
    }
  }
  asio::post(io, [this] { PumpCurl(); });  // other work first
}

void DeviceProxyLoop::Impl::CurlAction(curl_socket_t s, int ev) {
  int running = 0;
  curl_multi_socket_action(multi, s, ev, &running);
  CheckDone();
  FlushQueued();
}

void DeviceProxyLoop::Impl::FlushQueued() {
  while (!toFlush.empty()) {
    std::vector<std::shared_ptr<DeviceConn>> now;
    now.swap(toFlush);
    for (auto& c : now) {
      c->flushSoon = false;
      c->Flush();
    }
  }
}

void DeviceProxyLoop::Impl::CheckDone() {
  int left = 0;
  while (CURLMsg* m = curl_multi_info_read(multi, &left)) {
    if (m->msg != CURLMSG_DONE) continue;
    DeviceConn* raw = nullptr;
    curl_easy_getinfo(m->easy_handle, CURLINFO_PRIVATE, reinterpret_cast<char**>(&raw));
    const CURLcode rc = m->data.result;
    auto it = conns.find(raw);
    if (it == conns.end()) {
      curl_multi_remove_handle(multi, m->easy_handle);
      continue;
    }
    std::shared_ptr<DeviceConn> c = it->second;
    c->TransferDone(rc);
  }
}

// ---- DeviceProxyLoop ----------------------------------------------------------------------

DeviceProxyLoop::DeviceProxyLoop(HttpProxyS* proxy) : proxy_(proxy) {}

DeviceProxyLoop::~DeviceProxyLoop() {
  Stop(std::chrono::seconds(5));
}

emu::Error DeviceProxyLoop::Start(const std::string& host, uint16_t port) {
  if (impl_) return emu::Error("http proxy: already started");
  auto ls = emu::HttpListen(host, port);
  if (!ls.ok()) return ls.error();
  emu::CurlGlobalInit();
  auto L = std::make_unique<Impl>(proxy_);
  L->gate->proxy = proxy_;
  L->gate->io = &L->io;
  L->multi = curl_multi_init();
  L->epfd = ::epoll_create1(EPOLL_CLOEXEC);
  if (L->multi == nullptr || L->epfd < 0) {
    ::close(ls->fd);  // the loop's own resources go with it
    return emu::Error("http proxy: cannot create the upstream client");
  }
  curl_multi_setopt(L->multi, CURLMOPT_SOCKETFUNCTION, &Impl::OnCurlSocket);
  curl_multi_setopt(L->multi, CURLMOPT_SOCKETDATA, L.get());
  curl_multi_setopt(L->multi, CURLMOPT_TIMERFUNCTION, &Impl::OnCurlTimer);
  curl_multi_setopt(L->multi, CURLMOPT_TIMERDATA, L.get());
  curl_multi_setopt(L->multi, CURLMOPT_MAXCONNECTS, kUpstreamIdleConnections);
  beast::error_code ec;
  L->acceptor.assign(ls->ipv6 ? tcp::v6() : tcp::v4(), ls->fd, ec);
  if (!ec) L->curlWatch.assign(L->epfd, ec);
  if (ec) {
    if (!L->acceptor.is_open()) ::close(ls->fd);
    return emu::Error("http proxy: " + ec.message());
  }
  L->port.store(ls->port);
  L->Accept();
  L->WatchCurl();
  Impl* raw = L.get();
  L->th = std::thread([raw] { raw->io.run(); });
  L->forwarder = std::thread([raw] { raw->ForwardDecisions(); });
  impl_ = std::move(L);
  return {};
}

bool DeviceProxyLoop::Stop(std::chrono::milliseconds limit) {
  if (!impl_) return true;
  Impl& L = *impl_;
  const auto deadline = Clock::now() + limit;
  asio::post(L.io, [&L] {
    L.stopping = true;
    beast::error_code ec;
    L.acceptor.close(ec);
    // Idle connections go at once; the others finish the request they are serving.
    for (auto& [raw, c] : std::unordered_map<DeviceConn*, std::shared_ptr<DeviceConn>>(L.conns)) {
      if (!c->busy) c->Close();
    }
  });
  bool forced = false;
  {
    std::unique_lock lk(L.openMu);
    forced = !L.openCv.wait_until(lk, deadline, [&] { return L.open == 0; });
  }
  // A hand-over to the main loop still waiting gives up; a decision not back yet is lost.
  L.taskStop.request_stop();
  L.decisions.Close();
  L.forwarder.join();
  asio::post(L.io, [&L] {
    L.Cut();
    L.io.stop();
  });
  L.th.join();
  L.port.store(0);
  const bool ok = !forced;
  impl_.reset();
  return ok;
}

uint16_t DeviceProxyLoop::Port() const {
  return impl_ ? impl_->port.load() : 0;
}

}  // namespace vexa
