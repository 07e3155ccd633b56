// fuzz-libs: vexa_proxy_plugin
// fuzz-dict: config.dict

// The agent configuration file, read over the configuration's "default_config" as the control-plane
// client does at start, and the control-plane URLs rendered from the templates it may carry. A
// record that loads must survive being written out and read back over the same defaults.
#include <cstddef>
#include <cstdint>
#include <string>

#include "emu/plugins/vexa_proxy/proxy_control.h"
#include "emu/plugins/vexa_proxy/url_template.h"
#include "emu/util/json_text.h"
#include "fuzz/fuzz_support.h"

namespace {

vexa::KivAgentProxyConfig Defaults() {
  return vexa::ProxyControlConfig{}.DefaultConfig;
}

void CheckRendered(const emu::Result<std::string>& url) {
  if (!url.ok()) {
    fuzz::Check(url.error().Message().rfind("template: ", 0) == 0,
                "a URL template error does not name the template", url.error().Message());
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  vexa::KivAgentProxyConfig cfg = Defaults();
  if (!vexa::ReadAgentConfigFile(fuzz::InputFile(fuzz::AsText(data, size)), cfg).ok()) return 0;
  CheckRendered(vexa::GetConfigUrl(cfg.ControlPlane));
  CheckRendered(vexa::GetStatsUrl(cfg.ControlPlane));

  const std::string written = emu::JsonMarshal(emu::ToJson(cfg));
  vexa::KivAgentProxyConfig again = Defaults();
  if (emu::Error e = vexa::ReadAgentConfigFile(fuzz::InputFile(written), again); !e.ok()) {
    fuzz::Fail("a written agent file does not load", e.What());
  }
  fuzz::Check(again == cfg, "an agent file changed through writing and reading", written);
  return 0;
}
