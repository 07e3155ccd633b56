// The JSON-RPC error object and the error codes of the envelope. Thread-safe as values.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

namespace jsonrpc {

// Values of "result", "data" and parameters built by methods. Object keys keep their insertion
// order on output (records are written in their declared key order).
using Json = nlohmann::ordered_json;

using ErrorCode = int64_t;

inline constexpr ErrorCode ErrorCodeParse = -32700;
inline constexpr ErrorCode ErrorCodeInvalidRequest = -32600;
inline constexpr ErrorCode ErrorCodeMethodNotFound = -32601;
inline constexpr ErrorCode ErrorCodeInvalidParams = -32602;
inline constexpr ErrorCode ErrorCodeInternal = -32603;

// The error member of a response: {"code":..,"message":..,"data":..}, "data" left out when absent.
struct Error {
  ErrorCode Code = 0;
  std::string Message;
  std::optional<Json> Data;

  // "jsonrpc: code: %d, message: %s, data: %+v"; an absent Data prints "<nil>", a present one its
  // compact JSON text.
  std::string String() const;

  bool operator==(const Error&) const = default;
};

// The errors of the envelope, with their exact messages.
Error ErrParse(const std::string& readerMessage);  // -32700 "Parse error: " + reader's message
Error ErrInvalidRequest();                         // -32600 "Invalid Request"
Error ErrMethodNotFound();                         // -32601 "Method not found"
Error ErrInvalidParams();                          // -32602 "Invalid params"
Error ErrInvalidApi();                             // -32602 "Method with not a valid API "
Error ErrInternal();                               // -32603 "Internal error"

}  // namespace jsonrpc
