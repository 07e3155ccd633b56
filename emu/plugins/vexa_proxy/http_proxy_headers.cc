/*
 * Decides, from a parsed message head alone, which headers cross the proxy in each direction and
 * how a request body is delimited. Both entry points for requests go through one framing routine,
 * so a head that passes the check is not refused for its framing when the upstream request is
 * built. That routine combines the transfer codings with the single length agreed by the
 * Content-Length values. The answer path uses the same length agreement and the same hop-by-hop
 * filter. No state outlives a call, and refusals come back as error results.
 */
#include "emu/plugins/vexa_proxy/http_proxy_headers.h"

#include <algorithm>
#include <cctype>
#include <limits>
#include <utility>

#include "emu/util/http_client.h"

namespace vexa {
namespace {

// Returns a view into the caller's text, so it lives no longer than that text; input of blanks
// only becomes empty.
std::string_view TrimWs(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

// Calls f(element) for each non-empty element of a comma-separated list.
template <class F>
void ForEachListElement(std::string_view v, F f) {
  for (;;) {
    const size_t comma = v.find(',');
    // Without a comma, find gives npos and substr takes the whole rest, so the last element is
    // handled before the loop returns.
    const std::string_view e = TrimWs(v.substr(0, comma));
    if (!e.empty()) f(e);
    if (comma == std::string_view::npos) return;
    v.remove_prefix(comma + 1);
  }
}

// The hop-by-hop headers of one message: the fixed set, and the names its Connection headers
// list.
class HopHeaders {
 public:
  explicit HopHeaders(const std::vector<emu::HttpHeader>& headers) {
    for (const auto& h : headers) {
      if (emu::EqualFold(h.name, "Connection")) {
        ForEachListElement(h.value, [&](std::string_view t) { named_.emplace_back(t); });
      }
    }
  }
  bool Is(std::string_view name) const {
    static constexpr std::string_view kFixed[] = {"Connection",
                                                  "Proxy-Connection",
                                                  "Keep-Alive",
                                                  "Proxy-Authenticate",
                                                  "Proxy-Authorization",
                                                  "Te",
                                                  "Trailer",
                                                  "Transfer-Encoding",
                                                  "Upgrade"};
    for (auto f : kFixed) {
      if (emu::EqualFold(name, f)) return true;
    }
    for (const auto& n : named_) {
      if (emu::EqualFold(name, n)) return true;
    }
    return false;
  }

 private:
  // Owned copies of the names listed in Connection: "close, X-Foo" stores "close" and "X-Foo", and
  // a header called x-foo is then dropped too.
  std::vector<std::string> named_;
};

// The one length all Content-Length values agree on; nullopt without any; an error when one is
// not a plain number or two differ.
emu::Result<std::optional<uint64_t>> AgreedLength(const std::vector<emu::HttpHeader>& headers) {
  std::optional<uint64_t> length;
  bool bad = false;
  for (const auto& h : headers) {
    if (!emu::EqualFold(h.name, "Content-Length")) continue;
    bool any = false;
    // The lambda can only leave its own call, so a failure is recorded in the outer flag and
    // reported after the loop. "5, 5" agrees on 5, while "5, 6" sets the flag.
    ForEachListElement(h.value, [&](std::string_view e) {
      any = true;
      auto n = ParseContentLength(e);
      if (!n || (length && *length != *n)) {
        bad = true;
        return;
      }
      length = n;
    });
    // A Content-Length that is empty or holds only commas is refused, not treated as absent.
    if (!any) bad = true;
  }
  if (bad) return emu::Error("invalid Content-Length");
  return length;
}

}  // namespace

std::optional<uint64_t> ParseContentLength(std::string_view v) {
  if (v.empty()) return std::nullopt;
  uint64_t n = 0;
  for (char c : v) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto d = static_cast<uint64_t>(c - '0');
    // Tests before multiplying, since unsigned arithmetic would wrap silently. With n at
    // 1844674407370955161, a next digit of 5 gives exactly the 64-bit maximum and passes; a 6
    // lowers the bound to 1844674407370955160 and is refused.
    if (n > (std::numeric_limits<uint64_t>::max() - d) / 10) return std::nullopt;
    n = n * 10 + d;
  }
  return n;
}

namespace {

// The body's framing and length, or why the head is refused.
emu::Result<std::pair<BodyFraming, uint64_t>> Framing(const DeviceRequestHead& head) {
  // Views into the head's header values, valid because the head outlives this call.
  std::vector<std::string_view> codings;
  bool hasTe = false;
  for (const auto& h : head.headers) {
    if (h.name.empty() || !emu::IsSafeHeaderValue(h.name) ||
        h.name.find(':') != std::string::npos || !emu::IsSafeHeaderValue(h.value)) {
      return emu::Error("header with CR, LF, NUL or a bad name");
    }
    if (emu::EqualFold(h.name, "Transfer-Encoding")) {
      hasTe = true;
      ForEachListElement(h.value, [&](std::string_view c) { codings.push_back(c); });
    }
  }
  // Runs even when Transfer-Encoding is present, because the conflict test below needs to know
  // whether a length was given.
  auto length = AgreedLength(head.headers);
  if (!length.ok()) return length.error();
  if (hasTe) {
    if (head.version < 11) return emu::Error("Transfer-Encoding in an HTTP/1.0 request");
    if (*length) return emu::Error("both Transfer-Encoding and Content-Length");
    // "chunked, identity" and an empty list stop here; "gzip, chunked" and "chunked, chunked" pass
    // and are refused by the count below.
    if (codings.empty() || !emu::EqualFold(codings.back(), "chunked")) {
      return emu::Error("the final transfer coding is not chunked");
    }
    if (codings.size() > 1) {
      return emu::Error("transfer codings other than one chunked are not supported");
    }
    return std::make_pair(BodyFraming::kChunked, uint64_t{0});
  }
  // The outer dereference opens the result, the inner one the optional. An explicit length of 0
  // therefore stays kLength with 0, distinct from kNone.
  if (*length) return std::make_pair(BodyFraming::kLength, **length);
  return std::make_pair(BodyFraming::kNone, uint64_t{0});
}

}  // namespace

emu::Error CheckRequestHead(const DeviceRequestHead& head) {
  auto f = Framing(head);
  return f.ok() ? emu::Error() : f.error();
}

emu::Result<UpstreamRequestHead> PlanUpstreamRequest(const DeviceRequestHead& head,
                                                     const ForwardIdentity& who) {
  auto framing = Framing(head);
  if (!framing.ok()) return framing.error();
  UpstreamRequestHead out;
  out.framing = framing->first;
  out.contentLength = framing->second;

  // A token that cannot stand in a header is never sent, nor is the device's own in its place.
  const bool replaceAuth = !who.token.empty();
  const bool sendToken = replaceAuth && emu::IsSafeHeaderValue(who.token);
  // Built from the complete head before the copy loop, so a Connection header also removes headers
  // that came before it.
  HopHeaders hop(head.headers);
  std::string forwardedFor;
  for (const auto& h : head.headers) {
    if (hop.Is(h.name) || emu::EqualFold(h.name, "Content-Length") ||
        emu::EqualFold(h.name, "Expect") || emu::EqualFold(h.name, "x-exporter-metadata"))
      continue;
    if (emu::EqualFold(h.name, "Authorization") && replaceAuth) continue;
    // Several such headers are folded into one, in order: "a" and "b" from a client at "c" go out
    // as "a, b, c".
    if (emu::EqualFold(h.name, "X-Forwarded-For")) {
      if (!forwardedFor.empty()) forwardedFor += ", ";
      forwardedFor += h.value;
      continue;
    }
    // Reached only by headers that survive the filters, so an Accept named in Connection is
    // dropped and leaves this false.
    if (emu::EqualFold(h.name, "Accept")) out.hasAccept = true;
    out.headers.push_back(h);
  }
  // Added after the filtering loop, so a device cannot strip these headers by naming them in its
  // Connection header.
  out.headers.push_back({"X-Exporter-Metadata", who.metadata});
  if (sendToken) out.headers.push_back({"Authorization", "Bearer " + who.token});
  forwardedFor = forwardedFor.empty() ? who.clientIp : forwardedFor + ", " + who.clientIp;
  out.headers.push_back({"X-Forwarded-For", forwardedFor});
  return out;
}

emu::Result<emu::HttpResponseHead> PlanDeviceAnswer(const UpstreamAnswerHead& answer, bool isHead) {
  emu::HttpResponseHead out;
  out.status = answer.status;
  bool chunked = false;
  for (const auto& h : answer.headers) {
    if (!emu::IsSafeHeaderValue(h.name) || !emu::IsSafeHeaderValue(h.value)) {
      return emu::Error("answer header with CR, LF or NUL");
    }
    // The mere presence of the header counts, whatever coding it names.
    if (emu::EqualFold(h.name, "Transfer-Encoding")) chunked = true;
  }
  std::optional<uint64_t> length;
  if (!chunked) {
    // A chunked answer's own framing wins; its Content-Length is dropped unread.
    auto l = AgreedLength(answer.headers);
    if (!l.ok()) return emu::Error("answer with an invalid Content-Length");
    length = *l;
  }
  HopHeaders hop(answer.headers);
  for (const auto& h : answer.headers) {
    // Content-Length is not copied as a header; the agreed value travels in content_length
    // instead, so it cannot appear twice.
    if (emu::EqualFold(h.name, "Content-Length") || hop.Is(h.name)) continue;
    out.headers.push_back(h);
  }
  // A known length is kept, so that the device can tell a cut answer from a whole one.
  if (length && !isHead) out.content_length = length;
  return out;
}

}  // namespace vexa
