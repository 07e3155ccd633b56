// fuzz-sources: vexa-proxy/config_params.cc emu/plugins/vexa_proxy/config.cc
// fuzz-libs: emu_util fmt::fmt
// fuzz-dict: config.dict

// The configuration file, read, decoded over the defaults and validated as the program does at
// start. A configuration that loads must survive being written out and read back over the defaults
// unchanged (every key the program reads is also written), and its copy without secrets must have
// no token left.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emu/util/json_text.h"
#include "fuzz/fuzz_support.h"
#include "vexa-proxy/config_params.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto cfg = vexaproxy::ReadConfiguration(fuzz::InputFile(fuzz::AsText(data, size)));
  if (!cfg.ok()) {
    fuzz::Check(cfg.error().Message().rfind("Error parsing config file", 0) == 0,
                "a bad file must end with the parsing message", cfg.error().Message());
    return 0;
  }
  (void)cfg->Validate();

  const std::string written = emu::JsonMarshal(emu::ToJson(*cfg));
  auto again = vexaproxy::ReadConfiguration(fuzz::InputFile(written));
  if (!again.ok()) fuzz::Fail("a written configuration does not load", again.error().What());
  fuzz::Check(*again == *cfg, "a configuration changed through writing and reading", written);

  const vexa::VexaProxyConfigParams bare = vexa::WithoutSecrets(cfg->Plugin);
  fuzz::Check(
      bare.UdpProxy.RegistrationToken.empty() && bare.ControlCfg.DefaultConfig.AgentToken.empty(),
      "a token survived the copy without secrets");
  for (const auto& [name, t] : bare.Tenants) {
    fuzz::Check(t.JwtToken.empty(), "a tenant's token survived the copy without secrets", name);
  }
  return 0;
}
