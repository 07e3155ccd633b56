// The header rules of the device proxy, as plain functions of a parsed head: which of a device's
// headers go upstream and how its body is framed, and which of the collector's headers go back.
//
// Request (RFC 9112 section 6):
//   - Transfer-Encoding: the codings of every such header, in order, must be exactly "chunked".
//     A final coding other than chunked (identity, xchunked, "chunked, identity", an empty list)
//     leaves the body's end unknown: a request hidden in the body would be taken for the next
//     one. Other codings before chunked are not supported. Transfer-Encoding together with
//     Content-Length, or in an HTTP/1.0 request, is a framing conflict. All of these refuse the
//     request (400; the listener closes the connection after the answer).
//   - Content-Length: every value (also comma lists) plain decimal digits, within 64 bits, and all
//     equal; anything else refuses the request.
//   - A header name or value holding CR, LF or NUL, or an empty name, refuses the request.
//   - Hop-by-hop headers are not forwarded: Connection and the headers it names, Proxy-Connection,
//     Keep-Alive, Proxy-Authenticate, Proxy-Authorization, TE, Trailer, Transfer-Encoding,
//     Upgrade; nor Content-Length and Expect (the upstream request carries its own framing), nor
//     the device's "x-exporter-metadata".
//   - Added: "X-Exporter-Metadata", "Authorization: Bearer <token>" when the tenant has a token
//     (replacing the device's own), "X-Forwarded-For" with the device's address appended.
// Answer: the same hop-by-hop headers and Content-Length are dropped; the length is passed on only
// when the answer is not chunked; a Content-Length that is not plain digits within 64 bits, two
// different lengths, or NUL in a header make the answer unusable.
//
// Thread-safe: pure functions.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/http_server.h"
#include "emu/util/error.h"

namespace vexa {

// A Content-Length value: decimal digits only, no sign or blank, within 64 bits.
std::optional<uint64_t> ParseContentLength(std::string_view v);

// The parts of a device's request head the rules look at.
struct DeviceRequestHead {
  std::string method;
  int version = 11;  // 10 or 11
  std::vector<emu::HttpHeader> headers;
};

// Who the request is forwarded for.
struct ForwardIdentity {
  std::string token;     // the tenant's bearer token; empty: the device's own Authorization stays
  std::string metadata;  // the "x-exporter-metadata" value
  std::string clientIp;  // the device's address text
};

enum class BodyFraming { kNone, kLength, kChunked };

// What goes upstream.
struct UpstreamRequestHead {
  std::vector<emu::HttpHeader> headers;  // in order; values may be empty
  BodyFraming framing = BodyFraming::kNone;
  uint64_t contentLength = 0;  // with kLength
  bool hasAccept = false;      // the device sent an Accept header
};

// The request head's framing and header texts by the rules above; the error says why it is
// refused.
emu::Error CheckRequestHead(const DeviceRequestHead& head);

// The request to send upstream (CheckRequestHead first), or why it is refused.
emu::Result<UpstreamRequestHead> PlanUpstreamRequest(const DeviceRequestHead& head,
                                                     const ForwardIdentity& who);

// The collector's answer head as received.
struct UpstreamAnswerHead {
  int status = 0;
  std::vector<emu::HttpHeader> headers;
};

// The head to relay to the device, or why the answer cannot be relayed. `isHead`: the request
// was HEAD, so no length is promised.
emu::Result<emu::HttpResponseHead> PlanDeviceAnswer(const UpstreamAnswerHead& answer, bool isHead);

}  // namespace vexa
