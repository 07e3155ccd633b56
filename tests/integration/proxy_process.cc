/*
 * Takes one vexa-proxy from its configuration to its exit. The JSON from ProxyConfig, with a
 * test's changes merged in, goes to StartProxy, which writes it to disk, launches the program and
 * pings it through VexaCtl. Readiness, operator requests and shutdown all use that client, so the
 * port passed to VexaCtl and ShutdownProxy must be the "rpc_port" of the configuration.
 */
#include "tests/integration/proxy_process.h"

namespace vexatest {

using Json = nlohmann::json;

Json ProxyConfig(uint16_t rpcPort, uint16_t udpPort, const std::string& log,
                 uint16_t collectorPort) {
  return {
      {"device_id", "it-proxy"},
      {"rpc_port", rpcPort},
      {"logger", log},
      {"udp_proxy",
       {{"rx_udp_port", udpPort}, {"tx_http_addr", "127.0.0.1"}, {"tx_http_port", collectorPort}}},
      {"control_cfg", {{"enabled", false}, {"agent_config_file_name", ""}}},
  };
}

testing::AssertionResult StartProxy(const TempDir& dir, const Json& cfg,
                                    std::unique_ptr<BackgroundProcess>* proc,
                                    const std::vector<std::string>& env) {
  const std::string path = dir.Write("c.json", cfg.dump());
  *proc = std::make_unique<BackgroundProcess>(
      std::vector<std::string>{VEXA_PROXY_BIN, "-config-file", path}, dir.path() + "/out",
      dir.path() + "/err", env);
  BackgroundProcess& p = **proc;
  const uint16_t rpcPort = cfg.at("rpc_port").get<uint16_t>();
  // The wait also ends when the process has died, which saves the rest of the 10 s. A true result
  // can thus mean either case, and the Running check below tells them apart.
  const bool answered =
      WaitUntil([&] { return VexaCtl(rpcPort, {"ping"}).status == 0 || !p.Running(); },
                std::chrono::seconds(10));
  if (!answered) return testing::AssertionFailure() << "no answer to ping\n" << p.Out() << p.Err();
  if (!p.Running()) return testing::AssertionFailure() << "exited\n" << p.Out() << p.Err();
  return testing::AssertionSuccess();
}

ProcessResult VexaCtl(uint16_t rpcPort, std::vector<std::string> args) {
  std::vector<std::string> argv{VEXA_CTL_BIN, "--port", std::to_string(rpcPort), "--json"};
  argv.insert(argv.end(), args.begin(), args.end());
  return RunProcess(argv);
}

testing::AssertionResult ShutdownProxy(uint16_t rpcPort, BackgroundProcess& proc,
                                       std::chrono::milliseconds limit) {
  // Status 0 means only that the request was accepted; the process ends later, hence the Wait.
  const ProcessResult r = VexaCtl(rpcPort, {"shutdown"});
  if (r.status != 0) return testing::AssertionFailure() << "shutdown refused: " << r.out << r.err;
  if (!proc.Wait(limit)) return testing::AssertionFailure() << "shutdown did not complete";
  // A proxy ended by a signal has exit status -1 and fails here too.
  if (proc.ExitStatus() != 0) {
    return testing::AssertionFailure() << "exit status " << proc.ExitStatus() << "\n" << proc.Err();
  }
  return testing::AssertionSuccess();
}

}  // namespace vexatest
