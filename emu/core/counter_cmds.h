// The counters commands' body: their parameters, their decoder and the answer built from a tree.
#pragma once

#include <functional>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/counters.h"
#include "emu/util/error.h"

namespace emu {

// Body of every counters request: "meta", "zero", "mask", "clear"; all optional.
struct ApiCntParams {
  bool Meta = false;              // "meta"
  bool Zero = false;              // "zero"
  std::vector<std::string> Mask;  // "mask"
  bool Clear = false;             // "clear"
};

// Decodes `params` over the defaults in `p`: absent keys keep their value, unknown keys are
// ignored, wrong types are errors. Empty or absent params leave `p` unchanged.
Error DecodeApiCntParams(std::string_view params, ApiCntParams& p);

// The answer of a counters command: a result (none for "clear"), or a JSON-RPC error.
struct CntCmdAnswer {
  std::optional<nlohmann::ordered_json> result;
  int code = 0;  // 0 when no error; -32600 for the command's failures
  std::string message;
  bool failed() const { return code != 0; }
};

// The decoder the thread context supplies (decode and validate); `DecodeApiCntParams` by default.
using CntParamsDecoder = std::function<Error(std::string_view params, ApiCntParams& p)>;

// The body of the counters commands. `err`: a failure met before (answered as -32600 with its
// text). `params`: the request's raw parameters (nothing when absent; absent or null params are
// the defaults). Then, in this order of precedence: "clear" clears the tree's own groups and
// answers no result; "meta" answers the own groups' metadata; a non-empty "mask" answers
// MarshalValuesMask; otherwise MarshalValues.
CntCmdAnswer GeneralCounters(const Error& err, CCounterDbVec& tree,
                             std::optional<std::string_view> params, ApiCntParams& p,
                             const CntParamsDecoder& decode = DecodeApiCntParams);

}  // namespace emu
