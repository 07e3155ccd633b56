// fuzz-sources: emu/plugins/vexa_proxy/http_proxy_headers.cc

// The device proxy's header rules. The first input byte holds flags: bit 0 an HTTP/1.0 request,
// bit 1 a HEAD request, bit 2 the collector's answer instead of the device's request, bits 3-4 the
// tenant token (none, plain, one holding a line break). The rest is the head: lines split at "\n"
// (a trailing "\r" dropped), each "name:value" split at its first colon (blanks around the value
// trimmed), a line without colon a name with an empty value. Properties:
//   - Content-Length: a value is accepted exactly when it is decimal digits within 64 bits.
//   - Request: the framing check and the plan agree; a Transfer-Encoding whose final coding is not
//     chunked, or one in an HTTP/1.0 request, is refused; an accepted plan forwards no hop-by-hop
//     or framing header and no device header named by Connection (the proxy's own identity
//     headers are added after them), no CR, LF or NUL anywhere, exactly one
//     X-Exporter-Metadata and X-Forwarded-For (ending with the device's address), the bearer
//     token only when it is sendable, chunked framing exactly when a Transfer-Encoding was sent,
//     and a length equal to every Content-Length value.
//   - Answer: refused when a header holds NUL; an accepted head carries no framing or hop-by-hop
//     header, and a length only for a HEAD-less, unchunked answer whose every Content-Length
//     value equals it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "emu/plugins/vexa_proxy/http_proxy_headers.h"
#include "emu/util/ascii.h"
#include "fuzz/fuzz_support.h"

namespace {

std::string_view Trim(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool Unsafe(std::string_view s) {
  return s.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos;
}

// The non-empty elements of a comma-separated list.
std::vector<std::string_view> List(std::string_view v) {
  std::vector<std::string_view> out;
  for (;;) {
    const size_t comma = v.find(',');
    const std::string_view e = Trim(v.substr(0, comma));
    if (!e.empty()) out.push_back(e);
    if (comma == std::string_view::npos) return out;
    v.remove_prefix(comma + 1);
  }
}

std::vector<emu::HttpHeader> ParseHead(std::string_view text) {
  std::vector<emu::HttpHeader> h;
  while (!text.empty()) {
    const size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    text.remove_prefix(nl == std::string_view::npos ? text.size() : nl + 1);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    const size_t colon = line.find(':');
    if (colon == std::string_view::npos) {
      h.push_back({std::string(line), ""});
    } else {
      h.push_back({std::string(line.substr(0, colon)), std::string(Trim(line.substr(colon + 1)))});
    }
  }
  return h;
}

// What ParseContentLength must say, by another road: digits only, compared as text with 2^64-1.
void CheckLength(std::string_view v) {
  bool digits = !v.empty();
  for (char c : v) digits = digits && c >= '0' && c <= '9';
  std::string_view sig = v;
  while (sig.size() > 1 && sig.front() == '0') sig.remove_prefix(1);
  constexpr std::string_view kMax = "18446744073709551615";
  const bool fits =
      digits && (sig.size() < kMax.size() || (sig.size() == kMax.size() && sig <= kMax));
  auto n = vexa::ParseContentLength(v);
  fuzz::Check(n.has_value() == fits, "Content-Length accepted or refused wrongly", v);
  if (n && sig.size() < 19) fuzz::Check(std::to_string(*n) == sig, "Content-Length misread", v);
}

bool IsHopOrFraming(std::string_view n) {
  for (std::string_view h :
       {"Connection", "Proxy-Connection", "Keep-Alive", "Proxy-Authenticate", "Proxy-Authorization",
        "TE", "Trailer", "Transfer-Encoding", "Upgrade", "Content-Length"}) {
    if (emu::EqualFold(n, h)) return true;
  }
  return false;
}

std::vector<std::string_view> NamedByConnection(const std::vector<emu::HttpHeader>& h) {
  std::vector<std::string_view> out;
  for (const auto& x : h) {
    if (!emu::EqualFold(x.name, "Connection")) continue;
    for (auto e : List(x.value)) out.push_back(e);
  }
  return out;
}

bool Named(const std::vector<std::string_view>& hop, std::string_view name) {
  for (auto n : hop) {
    if (emu::EqualFold(name, n)) return true;
  }
  return false;
}

void Request(const vexa::DeviceRequestHead& head, const vexa::ForwardIdentity& who) {
  bool hasTe = false, hasLength = false;
  std::vector<std::string_view> codings, lengths;
  for (const auto& h : head.headers) {
    if (emu::EqualFold(h.name, "Transfer-Encoding")) {
      hasTe = true;
      for (auto c : List(h.value)) codings.push_back(c);
    }
    if (emu::EqualFold(h.name, "Content-Length")) {
      hasLength = true;
      for (auto l : List(h.value)) lengths.push_back(l);
    }
  }
  const bool checked = vexa::CheckRequestHead(head).ok();
  auto plan = vexa::PlanUpstreamRequest(head, who);
  fuzz::Check(checked == plan.ok(), "the framing check and the plan disagree");
  if (hasTe &&
      (codings.empty() || !emu::EqualFold(codings.back(), "chunked") || head.version < 11)) {
    fuzz::Check(!plan.ok(), "a Transfer-Encoding not ending in chunked was accepted");
  }
  if (!plan.ok()) return;

  const auto hop = NamedByConnection(head.headers);
  size_t meta = 0, xff = 0, auth = 0;
  for (const auto& h : plan->headers) {
    fuzz::Check(!Unsafe(h.name) && !Unsafe(h.value), "CR, LF or NUL goes upstream", h.name);
    fuzz::Check(!IsHopOrFraming(h.name) && !emu::EqualFold(h.name, "Expect"),
                "a hop-by-hop or framing header goes upstream", h.name);
    const bool named = Named(hop, h.name);
    if (emu::EqualFold(h.name, "X-Exporter-Metadata")) {
      meta++;
      fuzz::Check(h.value == who.metadata, "the device's own metadata goes upstream");
    } else if (emu::EqualFold(h.name, "X-Forwarded-For")) {
      // The proxy's own header; a device's list named by Connection is not carried in it.
      xff++;
      fuzz::Check(h.value.ends_with(who.clientIp), "X-Forwarded-For lacks the device", h.value);
      fuzz::Check(!named || h.value == who.clientIp, "a Connection-named X-Forwarded-For kept");
    } else if (emu::EqualFold(h.name, "Authorization")) {
      auth++;
      if (!who.token.empty()) {
        fuzz::Check(h.value == "Bearer " + who.token, "the device's Authorization replaced badly");
      } else {
        fuzz::Check(!named, "a header named by Connection goes upstream", h.name);
      }
    } else {
      fuzz::Check(!named, "a header named by Connection goes upstream", h.name);
    }
  }
  fuzz::Check(meta == 1 && xff == 1, "X-Exporter-Metadata or X-Forwarded-For not sent once");
  if (!who.token.empty()) {
    fuzz::Check(auth == (Unsafe(who.token) ? 0u : 1u), "the tenant's token sent wrongly");
  }
  fuzz::Check((plan->framing == vexa::BodyFraming::kChunked) == hasTe,
              "chunked framing without Transfer-Encoding, or the reverse");
  if (plan->framing == vexa::BodyFraming::kLength) {
    for (auto l : lengths) {
      fuzz::Check(vexa::ParseContentLength(l) == plan->contentLength, "length disagrees", l);
    }
  } else if (!hasTe) {
    fuzz::Check(!hasLength, "a Content-Length was dropped");
  }
}

void Answer(int status, const std::vector<emu::HttpHeader>& headers, bool isHead) {
  bool nul = false, chunked = false;
  std::vector<std::string_view> lengths;
  for (const auto& h : headers) {
    nul = nul || h.name.find('\0') != std::string::npos || h.value.find('\0') != std::string::npos;
    chunked = chunked || emu::EqualFold(h.name, "Transfer-Encoding");
    if (emu::EqualFold(h.name, "Content-Length")) {
      for (auto l : List(h.value)) lengths.push_back(l);
    }
  }
  auto head = vexa::PlanDeviceAnswer({status, headers}, isHead);
  if (nul) fuzz::Check(!head.ok(), "an answer header with NUL was relayed");
  if (!head.ok()) return;
  fuzz::Check(head->status == status, "the status changed");
  const auto hop = NamedByConnection(headers);
  for (const auto& h : head->headers) {
    fuzz::Check(!IsHopOrFraming(h.name), "a hop-by-hop or framing header relayed", h.name);
    for (auto n : hop)
      fuzz::Check(!emu::EqualFold(h.name, n), "a header named by Connection relayed", h.name);
  }
  if (head->content_length) {
    fuzz::Check(!chunked && !isHead, "a length promised for a chunked or HEAD answer");
    fuzz::Check(!lengths.empty(), "a length invented");
    for (auto l : lengths) {
      fuzz::Check(vexa::ParseContentLength(l) == head->content_length, "length disagrees", l);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const uint8_t flags = data[0];
  const std::vector<emu::HttpHeader> headers = ParseHead(fuzz::AsText(data + 1, size - 1));
  for (const auto& h : headers) {
    if (emu::EqualFold(h.name, "Content-Length")) {
      for (auto l : List(h.value)) CheckLength(l);
    }
  }
  const bool isHead = (flags & 2) != 0;
  if ((flags & 4) != 0) {
    Answer(100 + flags % 500, headers, isHead);
    return 0;
  }
  static const char* const kTokens[] = {"", "tok-1", "bad\r\nX-Injected: 1", "tok-2"};
  vexa::DeviceRequestHead head{isHead ? "HEAD" : "POST", (flags & 1) != 0 ? 10 : 11, headers};
  Request(head, {kTokens[(flags >> 3) & 3], R"({"name":"dev","ip":"10.0.0.5"})", "10.0.0.5"});
  return 0;
}
