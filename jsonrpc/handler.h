// The interface every JSON-RPC method implements, and what a method answers.
#pragma once

#include <optional>
#include <string>
#include <utility>

#include "jsonrpc/error.h"

namespace jsonrpc {

// Raw JSON text of a request's "params", kept undecoded; no value when "params" was absent or JSON
// null. Decode it with Unmarshal (envelope.h) or your own decoder.
using RawParams = std::optional<std::string>;

// What a method answers: a result (none means the JSON value true), or an error. When an error is
// set the result is dropped.
struct Reply {
  std::optional<Json> result;
  std::optional<Error> error;

  // Success without a result: the answer is true.
  static Reply Ok() { return Reply{}; }
  static Reply Ok(Json v) { return Reply{std::move(v), std::nullopt}; }
  static Reply Fail(Error e) { return Reply{std::nullopt, std::move(e)}; }
  static Reply Fail(ErrorCode code, std::string message) {
    return Reply{std::nullopt, Error{code, std::move(message), std::nullopt}};
  }
};

// Main loop only. One JSON-RPC method. `ctx` is the context object given to the repository with
// SetCtx (the thread context in this program; opaque here). Methods must not block.
class Handler {
 public:
  virtual ~Handler() = default;
  virtual Reply ServeJSONRPC(void* ctx, const RawParams& params) = 0;
};

}  // namespace jsonrpc
