// The plugin's JSON-RPC methods: start and stop the UDP proxy, read the configuration, the
// counters, the exporters list and the statistics. They run on the main loop and find the plugin
// at call time.
#pragma once

#include <string>

#include "jsonrpc/error.h"
#include "jsonrpc/handler.h"

namespace vexa {

// Start-up only, once: registers the six methods (none is NoApi).
void registerRpcMethods();

// A parameter error as the JSON-RPC error -32600 "Could not parse params: <text>".
jsonrpc::Reply invalidParams(const std::string& text);

}  // namespace vexa
