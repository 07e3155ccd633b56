// fuzz-sources: emu/core/http_request.cc
// fuzz-dict: http.dict

// The HTTP server's request framing: the bytes of one connection, framed as the server frames them
// (heads checked strictly, bodies by Content-Length or chunks), with small bounds. Every request
// that comes out keeps within the bounds, carries no control byte in its head and has the body its
// length announced; the answer the server would send is one of its own; and a framed request,
// written out again with a Content-Length, frames back to the same request.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "emu/core/http_request.h"
#include "fuzz/fuzz_support.h"

namespace {

emu::HttpServerLimits Limits() {
  emu::HttpServerLimits l;
  l.max_head_bytes = 4096;
  l.max_body_bytes = 64 * 1024;
  return l;
}

bool HasControlByte(std::string_view s) {
  for (char ch : s) {
    auto c = static_cast<unsigned char>(ch);
    if ((c < 0x20 && c != '\t') || c == 0x7f) return true;
  }
  return false;
}

bool IsFraming(const std::string& name) {
  return emu::EqualFold(name, "Content-Length") || emu::EqualFold(name, "Transfer-Encoding");
}

// The request as a client would write it, its body delimited by Content-Length.
std::string Serialize(const emu::HttpFramedRequest& r) {
  std::string s = r.head.method + " " + r.head.target +
                  (r.head.version == 10 ? " HTTP/1.0" : " HTTP/1.1") + "\r\n";
  for (const auto& h : r.head.headers) {
    if (!IsFraming(h.name)) s += h.name + ": " + h.value + "\r\n";
  }
  s += "Content-Length: " + std::to_string(r.body.size()) + "\r\n\r\n";
  return s + r.body;
}

void CheckRequest(const emu::HttpFramedRequest& r, const emu::HttpServerLimits& l) {
  fuzz::Check(r.body.size() <= l.max_body_bytes, "a body beyond the limit came through");
  fuzz::Check(!HasControlByte(r.head.method) && !HasControlByte(r.head.target),
              "a control byte in the request line came through", r.head.target);
  for (const auto& h : r.head.headers) {
    fuzz::Check(!HasControlByte(h.name) && !HasControlByte(h.value),
                "a control byte in a header came through", h.value);
  }
  if (r.head.content_length) {
    fuzz::Check(*r.head.content_length == r.body.size(), "the body is not its announced length");
  }
  fuzz::Check(r.head.version == 10 || r.head.version == 11, "a version other than 1.0 or 1.1");
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const emu::HttpServerLimits l = Limits();
  emu::HttpFraming f = emu::FrameHttpRequests(fuzz::AsText(data, size), l);
  fuzz::Check(
      f.status == 0 || f.status == 400 || f.status == 413 || f.status == 431 || f.status == 501,
      "an answer the server never sends", f.cause);
  for (const auto& r : f.requests) {
    CheckRequest(r, l);
    const std::string again = Serialize(r);
    // Trailers come back as headers of the head: the head may now be longer than the bound.
    emu::HttpServerLimits roomy = l;
    roomy.max_head_bytes = again.size();
    emu::HttpFraming g = emu::FrameHttpRequests(again, roomy);
    fuzz::Check(g.status == 0 && g.requests.size() == 1, "a framed request does not frame again",
                again);
    const auto& b = g.requests[0];
    fuzz::Check(
        b.head.method == r.head.method && b.head.target == r.head.target && b.body == r.body,
        "a framed request frames back differently", again);
    size_t n = 0;
    for (const auto& h : r.head.headers) n += IsFraming(h.name) ? 0 : 1;
    fuzz::Check(b.head.headers.size() == n + 1, "the headers changed on the way back", again);
  }
  return 0;
}
