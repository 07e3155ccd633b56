// The vexa-proxy process of a process test: the configuration every such test starts from, the
// start that waits until the program answers, the operator's client and the shutdown. Main thread
// only.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "tests/integration/process.h"

namespace vexatest {

// The device "it-proxy" with its RPC port and UDP receive port, its log at `log`, batches posted
// to 127.0.0.1:`collectorPort`, the control plane off. Tests merge their own parts over it.
nlohmann::json ProxyConfig(uint16_t rpcPort, uint16_t udpPort, const std::string& log,
                           uint16_t collectorPort);

// Writes `cfg` to "c.json" in `dir`, starts vexa-proxy on it with the extra environment entries
// `env` (output in "out" and "err" in `dir`) and waits up to 10 s until it answers a ping on the
// configuration's "rpc_port". The process is in `*proc` either way; a failure carries its output.
testing::AssertionResult StartProxy(const TempDir& dir, const nlohmann::json& cfg,
                                    std::unique_ptr<BackgroundProcess>* proc,
                                    const std::vector<std::string>& env = {});

// vexa-ctl with JSON output against the RPC port `rpcPort`.
ProcessResult VexaCtl(uint16_t rpcPort, std::vector<std::string> args);

// Asks the proxy to shut down and waits up to `limit` for it to exit with status 0.
testing::AssertionResult ShutdownProxy(uint16_t rpcPort, BackgroundProcess& proc,
                                       std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace vexatest
