// Request framing with Boost.Beast's parser, fed through a small synchronous stream over an
// HttpByteSource. Beast stays inside this file and http_server.cc.
#include "emu/core/http_request.h"

// clang-format off
#include <utility>  // before asio: Boost 1.74 needs it
#include <boost/asio/buffer.hpp>
#include <boost/asio/error.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
// clang-format on

#include <sys/socket.h>
#include <sys/types.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <limits>

namespace emu {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = boost::beast::http;

namespace {

// Room of a connection's read buffer. Beast reads at most the buffer's free room per call (512
// bytes at least): without it, a big body would be read a few hundred bytes per system call.
constexpr size_t kReadRoom = 64 * 1024;
// The first piece of room a body read whole gets, whatever length the client announced.
constexpr size_t kFirstBodyRoom = 64 * 1024;

// Beast's synchronous read stream over an HttpByteSource. A failure of the source shows as
// `connection_aborted`, with the source's message kept.
class SourceStream {
 public:
  explicit SourceStream(HttpByteSource& src) : src_(src) {}

  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers, beast::error_code& ec) {
    ec = {};
    for (auto it = asio::buffer_sequence_begin(buffers); it != asio::buffer_sequence_end(buffers);
         ++it) {
      asio::mutable_buffer b = *it;
      // A zero-length read would return 0 and be mistaken for the end of the stream.
      if (b.size() == 0) continue;
      auto r = src_.Read(static_cast<char*>(b.data()), b.size());
      if (!r.ok()) {
        error_ = r.error().What();
        ec = asio::error::connection_aborted;
        return 0;
      }
      // The source reports a closed peer as 0 bytes; Beast needs that as eof to tell a clean end
      // from a message cut short.
      if (*r == 0) ec = asio::error::eof;
      return *r;
    }
    return 0;
  }
  // The throwing form that Beast's synchronous stream concept requires next to the error_code one.
  template <class MutableBufferSequence>
  size_t read_some(const MutableBufferSequence& buffers) {
    beast::error_code ec;
    size_t n = read_some(buffers, ec);
    if (ec) throw beast::system_error(ec);
    return n;
  }

  // The source's message of its last failure.
  const std::string& error() const { return error_; }

 private:
  // Not owned: the source must outlive the stream.
  HttpByteSource& src_;
  std::string error_;
};

// Compares categories, not values, so any code of Beast's HTTP parser matches while errors set by
// SourceStream do not. Callers use this to choose between the parser's message and the source's.
bool IsHttpError(const beast::error_code& ec) {
  return ec.category() == beast::error_code(http::error::end_of_stream).category();
}

// Bytes a head may never hold, whatever the parser lets through: NUL, the other controls but
// tab, and DEL.
bool HasControlByte(std::string_view s) {
  return std::any_of(s.begin(), s.end(), [](char ch) {
    // Where char is signed, bytes from 0x80 up would be negative and count as below 0x20; the cast
    // lets them pass.
    auto c = static_cast<unsigned char>(ch);
    return (c < 0x20 && c != '\t') || c == 0x7f;
  });
}

std::string_view TrimOws(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

}  // namespace

// The checks the parser does not make.
int CheckHttpRequestHead(const HttpRequest& req, std::string* cause) {
  if (HasControlByte(req.method) || HasControlByte(req.target)) {
    *cause = "control byte in the request line";
    return 400;
  }
  int lengths = 0, encodings = 0;
  std::string_view encoding;
  for (const auto& h : req.headers) {
    if (HasControlByte(h.name) || HasControlByte(h.value)) {
      *cause = "control byte in a header";
      return 400;
    }
    if (EqualFold(h.name, "Content-Length")) {
      uint64_t v = 0;
      // Counting comes first, so a second Content-Length is refused even when it repeats the same
      // number.
      if (++lengths > 1 || !ParseHttpDecimal(TrimOws(h.value), &v)) {
        *cause = "bad Content-Length";
        return 400;
      }
    } else if (EqualFold(h.name, "Transfer-Encoding")) {
      encodings++;
      encoding = TrimOws(h.value);
    }
  }
  if (encodings > 0) {
    if (lengths > 0) {
      *cause = "Content-Length with Transfer-Encoding";
      return 400;
    }
    if (encodings > 1 || !EqualFold(encoding, "chunked")) {
      // Only a body whose last coding is chunked has a known end; codings before it are not
      // implemented.
      auto last = encoding.substr(encoding.find_last_of(',') == std::string_view::npos
                                      ? 0
                                      : encoding.find_last_of(',') + 1);
      // A single "gzip, chunked" field ends in chunked and gives 501. "chunked, gzip" gives 400,
      // and so do two separate Transfer-Encoding fields, whatever they hold.
      bool chunked_last = encodings == 1 && EqualFold(TrimOws(last), "chunked");
      *cause = "unsupported Transfer-Encoding";
      return chunked_last ? 501 : 400;
    }
  }
  return 0;
}

bool ParseHttpDecimal(std::string_view value, uint64_t* out) {
  if (value.empty()) return false;
  uint64_t v = 0;
  for (char c : value) {
    if (c < '0' || c > '9') return false;
    auto d = static_cast<uint64_t>(c - '0');
    // Tests for overflow before multiplying. With v = 1844674407370955161, a next digit of 5
    // reaches exactly 2^64-1 and passes, while 6 is refused. `out` is written only on success.
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = v;
  return true;
}

std::string_view HttpReasonPhrase(int status) {
  auto r = http::obsolete_reason(static_cast<http::status>(status));
  std::string_view s(r.data(), r.size());
  // Beast answers an unknown status with this placeholder text, which must not reach a status
  // line.
  return s == "<unknown-status>" ? std::string_view() : s;
}

// ---- HttpRequest ---------------------------------------------------------------------------

std::string HttpRequest::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (EqualFold(h.name, name)) return h.value;
  }
  return {};
}

// Tells a header sent with an empty value from an absent one, which Header cannot do.
bool HttpRequest::HasHeader(std::string_view name) const {
  return std::any_of(headers.begin(), headers.end(),
                     [&](const HttpHeader& h) { return EqualFold(h.name, name); });
}

bool HttpRequest::PeerClosed() const {
  if (peer_fd_ < 0) return false;
  char b = 0;
  // MSG_PEEK leaves the byte for the request reader, and MSG_DONTWAIT keeps the call from
  // blocking. A waiting byte, perhaps of a further request, means the connection is not reported
  // as closed.
  const ssize_t n = ::recv(peer_fd_, &b, 1, MSG_PEEK | MSG_DONTWAIT);
  if (n > 0) return false;
  // 0 is an orderly close. The three excluded errors only say that nothing could be read right
  // now; any other error counts as a lost connection.
  return n == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR);
}

Result<size_t> HttpRequest::ReadBody(char* buf, size_t n) {
  if (body_ == nullptr) return size_t{0};
  return body_->Read(buf, n);
}

Error HttpRequest::ReadAll(std::string* out, uint64_t limit) {
  // Text already in `out` is kept; offsets below count from here.
  const size_t start = out->size();
  uint64_t have = 0;
  for (;;) {
    if (start + have == out->size()) {
      // Room grows with what arrived (doubling), never beyond the announced length or the limit
      // (one byte more, to see a longer body).
      uint64_t room = std::max<uint64_t>(have, kFirstBodyRoom);
      for (uint64_t bound : {content_length.value_or(UINT64_MAX), limit}) {
        // For an announced length of 10, room is 11: the spare byte lets the read that finds the
        // end run without growing again. With no length and no near limit, the buffer goes from
        // 65536 to 131072 bytes. The `bound >= have` test keeps the unsigned subtraction from
        // wrapping.
        if (bound >= have && bound - have < room) room = bound - have + 1;
      }
      out->resize(start + have + static_cast<size_t>(room));
    }
    auto r = ReadBody(out->data() + start + have, out->size() - start - have);
    if (!r.ok()) {
      // Cuts off the unused room; the bytes that did arrive stay in `out`.
      out->resize(start + have);
      return r.error();
    }
    if (*r == 0) break;
    have += *r;
    // Room stops one byte past the limit, so a limit of 100 is exceeded at 101 bytes and no more
    // is read.
    if (have > limit) {
      out->resize(start + have);
      return Error("http: request body too large");
    }
  }
  out->resize(start + have);
  return {};
}

// ---- HttpRequestReader ---------------------------------------------------------------------

struct HttpRequestReader::Impl {
  Impl(HttpByteSource& src, const HttpServerLimits& l) : stream(src), limits(l) {
    buf.reserve(kReadRoom);
  }
  SourceStream stream;
  HttpServerLimits limits;
  // Outlives each parser: bytes read beyond one request wait here for the next ReadHead.
  beast::flat_buffer buf;
  // Made anew for each head, since a Beast parser handles a single message. With buffer_body, the
  // body goes straight into the caller's memory.
  std::optional<http::request_parser<http::buffer_body>> p;
};

HttpRequestReader::HttpRequestReader(HttpByteSource& src, const HttpServerLimits& limits)
    : impl_(std::make_unique<Impl>(src, limits)) {}

HttpRequestReader::~HttpRequestReader() = default;

bool HttpRequestReader::HasBuffered() const {
  return impl_->buf.size() > 0;
}

// Also true before the first head, when there is no parser and so no body to read.
bool HttpRequestReader::Done() const {
  return !impl_->p || impl_->p->is_done();
}

HttpHeadResult HttpRequestReader::ReadHead(HttpRequest* req) {
  auto& p = impl_->p;
  // Discards the previous parser but not `buf`, so a pipelined request is parsed from the bytes
  // already there.
  p.emplace();
  p->header_limit(static_cast<uint32_t>(
      std::min<size_t>(impl_->limits.max_head_bytes, std::numeric_limits<uint32_t>::max())));
  p->body_limit(impl_->limits.max_body_bytes);
  failed_ = too_large_ = false;
  // Drops a hook left from the previous request, so BeforeFirstBodyRead has to be called after
  // ReadHead, not before it.
  before_read_ = nullptr;

  HttpHeadResult res;
  beast::error_code ec;
  http::read_header(impl_->stream, impl_->buf, *p, ec);
  if (ec) {
    // Nothing of a head arrived: the client left between requests, quietly.
    bool started = p->got_some() || impl_->buf.size() > 0;
    // A timeout or reset before any byte of a head ends the connection as quietly as a normal
    // close. A parser error other than end_of_stream falls through to the cases below.
    if (ec == http::error::end_of_stream || (!started && !IsHttpError(ec))) {
      res.kind = HttpHeadResult::kEnd;
      return res;
    }
    // The stream stopped inside the head: partial_message for a close, otherwise a failure of the
    // source, whose own message is reported.
    if (ec == http::error::partial_message || !IsHttpError(ec)) {
      res.kind = HttpHeadResult::kBroken;
      res.cause = ec == http::error::partial_message ? "unexpected EOF" : impl_->stream.error();
      return res;
    }
    res.kind = HttpHeadResult::kBad;
    res.cause = ec.message();
    // body_limit can already show here, because an announced Content-Length above the limit is
    // refused as soon as the head is complete.
    res.status = ec == http::error::header_limit ? 431 : ec == http::error::body_limit ? 413 : 400;
    return res;
  }

  auto& m = p->get();
  // Copies are needed: the parser's views point into storage that the next ReadHead destroys.
  req->method = std::string(m.method_string());
  req->target = std::string(m.target());
  auto q = req->target.find('?');
  // "/rpc?x=1" splits into "/rpc" and "x=1". Without "?", `q` is npos and substr takes the whole
  // target.
  req->path = req->target.substr(0, q);
  req->query = q == std::string::npos ? std::string() : req->target.substr(q + 1);
  req->version = static_cast<int>(m.version());
  req->headers.clear();
  for (const auto& f : m)
    req->headers.push_back({std::string(f.name_string()), std::string(f.value())});
  req->content_length.reset();
  if (auto cl = p->content_length()) req->content_length = *cl;
  req->chunked = p->chunked();
  req->keep_alive = p->keep_alive();

  // `req` is already filled when this check refuses it, so its fields may be set even though the
  // result is kBad.
  if (int status = CheckHttpRequestHead(*req, &res.cause)) {
    res.kind = HttpHeadResult::kBad;
    res.status = status;
    return res;
  }
  res.kind = HttpHeadResult::kRequest;
  return res;
}

Result<size_t> HttpRequestReader::Read(char* out, size_t n) {
  auto& p = impl_->p;
  // A failure is final for this request: later calls fail here without touching the stream, until
  // ReadHead clears the flag.
  if (failed_) return Error("http: body read after an earlier failure");
  // Comes before the hook, so a request without a body, or a read of zero bytes, never triggers
  // "100 Continue".
  if (!p || p->is_done() || n == 0) return size_t{0};
  if (before_read_) {
    // Moved out and cleared before the call, so the hook runs at most once whatever it returns.
    auto f = std::move(before_read_);
    before_read_ = nullptr;
    if (!f()) {
      failed_ = true;
      return Error("http: could not send 100 Continue");
    }
  }
  // One pass may consume only chunk framing and yield no body bytes. Returning 0 then would look
  // like the end of the body, so the loop goes on until bytes arrive or the message is done.
  for (;;) {
    p->get().body().data = out;
    p->get().body().size = n;
    beast::error_code ec;
    http::read_some(impl_->stream, impl_->buf, *p, ec);
    // need_buffer only says that `out` is full, which is a normal end of a piece.
    if (ec == http::error::need_buffer) ec = {};
    // Beast leaves the unused room in `size`: with n = 4096 and 4000 left, 96 bytes were written.
    size_t got = n - p->get().body().size;
    // The caller's buffer is only lent for this call, so the parser must not keep the pointer.
    p->get().body().data = nullptr;
    if (ec) {
      failed_ = true;
      if (ec == http::error::body_limit) {
        too_large_ = true;
        return Error("http: request body too large");
      }
      if (ec == http::error::partial_message || ec == asio::error::eof)
        return Error("unexpected EOF");
      return Error(IsHttpError(ec) ? ec.message() : impl_->stream.error());
    }
    // 0 is returned here only when the message is done, which is the end-of-body signal ReadAll
    // relies on.
    if (got > 0 || p->is_done()) return got;
  }
}

// ---- Framing over a buffer -----------------------------------------------------------------

namespace {

// Plays a peer that sends `bytes` and then closes: once the view is used up, Read returns 0. It
// holds a view, so the bytes must outlive it.
class BufferSource : public HttpByteSource {
 public:
  explicit BufferSource(std::string_view bytes) : rest_(bytes) {}
  Result<size_t> Read(char* buf, size_t n) override {
    size_t k = std::min(n, rest_.size());
    std::copy_n(rest_.data(), k, buf);
    rest_.remove_prefix(k);
    return k;
  }

 private:
  std::string_view rest_;
};

}  // namespace

HttpFraming FrameHttpRequests(std::string_view bytes, const HttpServerLimits& limits) {
  HttpFraming out;
  BufferSource src(bytes);
  // One reader serves the whole loop, as it may have buffered the start of the next request along
  // with the current one.
  HttpRequestReader reader(src, limits);
  for (;;) {
    HttpFramedRequest fr;
    HttpHeadResult h = reader.ReadHead(&fr.head);
    if (h.kind != HttpHeadResult::kRequest) {
      // A clean end and a head cut short both leave status 0; only the latter sets a cause.
      if (h.kind == HttpHeadResult::kBad) out.status = h.status;
      out.cause = h.cause;
      break;
    }
    fr.head.SetBody(&reader);
    Error e = fr.head.ReadAll(&fr.body);
    // The framed request outlives the local reader once it is moved into `out`, so a pointer left
    // here would dangle.
    fr.head.SetBody(nullptr);
    if (!e.ok()) {
      // A connection answers a broken body the handler could not read with 400.
      out.status = reader.TooLarge() ? 413 : 400;
      out.cause = e.What();
      break;
    }
    bool more = fr.head.keep_alive;
    out.requests.push_back(std::move(fr));
    // After a request that ends the connection, remaining bytes are ignored, with status 0 and an
    // empty cause.
    if (!more) break;
  }
  return out;
}

}  // namespace emu
