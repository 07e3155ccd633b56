/*
 * Builds the envelope's fixed errors and renders an error as one line of text.
 */
#include "jsonrpc/error.h"

#include <fmt/format.h>

#include "jsonrpc/json_text.h"

namespace jsonrpc {

std::string Error::String() const {
  std::string data = "<nil>";
  if (Data) {
    // AppendJson adds to the string, so the placeholder must go first. Data that cannot be
    // encoded, such as NaN, still yields a line.
    data.clear();
    if (!AppendJson(data, *Data).ok()) data = "<unprintable>";
  }
  return fmt::format("jsonrpc: code: {}, message: {}, data: {}", Code, Message, data);
}

Error ErrParse(const std::string& readerMessage) {
  return Error{ErrorCodeParse, "Parse error: " + readerMessage, std::nullopt};
}
Error ErrInvalidRequest() {
  return Error{ErrorCodeInvalidRequest, "Invalid Request", std::nullopt};
}
Error ErrMethodNotFound() {
  return Error{ErrorCodeMethodNotFound, "Method not found", std::nullopt};
}
Error ErrInvalidParams() {
  return Error{ErrorCodeInvalidParams, "Invalid params", std::nullopt};
}
Error ErrInvalidApi() {
  // Shares its code with ErrInvalidParams, so only the message tells them apart; the trailing
  // space belongs to it.
  return Error{ErrorCodeInvalidParams, "Method with not a valid API ", std::nullopt};
}
Error ErrInternal() {
  return Error{ErrorCodeInternal, "Internal error", std::nullopt};
}

}  // namespace jsonrpc
