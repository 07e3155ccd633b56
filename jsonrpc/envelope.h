// The JSON-RPC 2.0 envelope: request and response records, parsing a body into requests, encoding
// answers, and decoding a method's parameters. Thread-safe (pure functions over values).
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/error.h"
#include "jsonrpc/error.h"
#include "jsonrpc/handler.h"

namespace jsonrpc {

// One request. Keys "jsonrpc", "method", "params", "id"; others are ignored.
struct Request {
  std::string Version;  // "jsonrpc"; must be "2.0"
  std::string Method;   // "method"
  RawParams Params;     // "params": raw JSON text; no value when absent or null
  // "id": raw JSON text (compacted), copied verbatim into the response; no value when absent or
  // null.
  std::optional<std::string> ID;
};

// One response, written with its keys in this order: "jsonrpc" (always), "result", "error", "id"
// (each left out when absent).
struct Response {
  std::string Version;
  std::optional<Json> Result;
  std::optional<jsonrpc::Error> Error;
  std::optional<std::string> ID;  // raw JSON text
};

// The result of api_sync_v2 and the shape in which ordinary requests' parameters are inspected for
// the API handle: {"api_h": text}.
struct ApiSyncResult {
  std::string Api;
};
void to_json(nlohmann::json& j, const ApiSyncResult& r);
void to_json(nlohmann::ordered_json& j, const ApiSyncResult& r);

// Calls one batch may hold by default; a larger batch is refused as a whole.
inline constexpr size_t kDefaultMaxBatchCalls = 1000;

struct ParsedRequests {
  std::vector<Request> requests;
  bool batch = false;
  std::optional<Error> error;  // set on failure; `requests` is then empty
};

// Parses one body. Empty: -32600 "Invalid Request". A body whose first byte is '[' is a batch (no
// white space is skipped before it); anything else is one request. Any syntax error, a wrong type
// of a known key, or a bad element of a batch fails the whole body with -32700 "Parse error: ...".
// A batch of more than `maxCalls` elements fails as a whole with -32600 "Invalid Request: batch of
// N calls, the limit is M"; its elements are counted, never decoded.
ParsedRequests ParseRequestBytes(std::string_view body, size_t maxCalls = kDefaultMaxBatchCalls);

// Encodes the answers: a batch, or more than one response, as a JSON array ("[]" when empty);
// exactly one response of a non-batch as a single object. Fails when a value cannot be encoded
// (NaN or infinite numbers).
emu::Result<std::string> GetResponseBytes(const std::vector<Response>& responses, bool batch);

// Encodes one response object.
emu::Result<std::string> EncodeResponse(const Response& r);

// Decodes one response object (used by callers that run requests through the server and want the
// answer back as a record). A batch answer or any malformed text fails.
emu::Result<Response> DecodeResponse(std::string_view text);

// Decodes raw parameters as generic JSON. Absent parameters or a syntax error: no value.
std::optional<nlohmann::json> ParseParamsJson(const RawParams& params);

// Decodes raw parameters into `target` with its nlohmann from_json. Absent parameters or any
// decoding failure give -32602 "Invalid params".
template <class T>
std::optional<Error> Unmarshal(const RawParams& params, T& target) {
  std::optional<nlohmann::json> j = ParseParamsJson(params);
  if (!j) return ErrInvalidParams();
  try {
    j->get_to(target);
  } catch (const nlohmann::json::exception&) {
    return ErrInvalidParams();
  }
  return std::nullopt;
}

}  // namespace jsonrpc
