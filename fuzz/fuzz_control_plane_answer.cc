// fuzz-libs: vexa_proxy_plugin
// fuzz-dict: config.dict

// The control plane's configuration answer, decoded as the control-plane client does, its tenants'
// tokens checked, then the exporter filter built from it and made current as the main loop does.
// An answer that decodes must survive being written out and decoded again, no token that could
// break a header may be kept, and the filter must decide any address.
#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "emu/plugins/vexa_proxy/proxy_control.h"
#include "emu/plugins/vexa_proxy/traffic_filter.h"
#include "emu/util/json_text.h"
#include "fuzz/fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  auto resp = vexa::DecodeControlPlaneResponse(fuzz::AsText(data, size));
  if (!resp.ok()) return 0;

  const std::string written = emu::JsonMarshal(emu::ToJson(*resp));
  auto again = vexa::DecodeControlPlaneResponse(written);
  if (!again.ok()) fuzz::Fail("a written answer does not decode", again.error().What());
  fuzz::Check(emu::JsonMarshal(emu::ToJson(*again)) == written,
              "an answer changed through writing and decoding", written);

  // Tenants whose token could not stand in a header are dropped before the answer is applied.
  vexa::TenantsInfoMap tenants = resp->TenantsInfo;
  const std::vector<std::string> refused = vexa::RefuseUnsafeTenantTokens(tenants, nullptr);
  fuzz::Check(tenants.size() + refused.size() == resp->TenantsInfo.size(),
              "a tenant lost or invented by the token check");
  for (const auto& [name, t] : tenants) {
    fuzz::Check(emu::IsSafeHeaderValue(t.JwtToken), "an unsafe token kept", name);
  }

  vexa::TrafficFilterManagerS manager;
  manager.Init(vexa::IpsFilterList{}, &fuzz::QuietLogger("Proxy"));
  manager.SetTrafficFilter(vexa::ToTrafficFilter(resp->IpFilterList, &fuzz::QuietLogger("Proxy")));
  const uint8_t v4[4] = {10, 1, 2, 3};
  const uint8_t v6[16] = {0x20, 0x01, 0x0d, 0xb8};
  (void)manager.ProcessIp(v4, vexa::TrafficTypeUdp);
  (void)manager.ProcessIp(v6, vexa::TrafficTypeHttp);
  vexa::ExportersList list;
  manager.GetExportersList(list, false);
  fuzz::Check(list.Exporters.size() == 2, "the exporters list lost a decided address");
  return 0;
}
