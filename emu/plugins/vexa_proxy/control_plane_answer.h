// The control plane's configuration answer: its record, its decoder with the bounds one answer may
// reach, and the check of the tenants' tokens that every later request would carry.
#pragma once

#include <cstddef>
#include <cstdint>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "emu/plugins/vexa_proxy/config.h"
#include "emu/plugins/vexa_proxy/control_plane_types.h"
#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace vexa {

// The configuration answer of the control plane. A fresh record (as constructed) is what absent
// keys leave: no jwt, allow-list mode with no entries, UDP and HTTP proxies off, no tenants.
struct ControlPlaneResponseJSON {
  std::string JwtToken;
  IpsFilterList IpFilterList;
  ControlPlaneUDPProxyConfig UdpProxy;
  ControlPlaneHttpProxyConfig HttpProxy;
  TenantsInfoMap TenantsInfo;

  template <class V>
  void JsonFields(V& v) {
    v("jwt", JwtToken);
    v("traffic_filter", IpFilterList);
    v("udp_proxy", UdpProxy);
    v("http_proxy", HttpProxy);
    v("tenants", TenantsInfo);
  }
};

// Nesting depth (arrays and objects) a control-plane answer may reach.
inline constexpr size_t kControlPlaneMaxDepth = emu::kJsonMaxDocumentDepth;

// What one control-plane answer may hold.
struct ControlPlaneAnswerLimits {
  uint64_t MaxTenants = kControlPlaneMaxTenants;
  size_t MaxDepth = kControlPlaneMaxDepth;
};

// Decodes the first JSON value of `body` over a fresh ControlPlaneResponseJSON; anything after that
// value is not read. Time and memory are linear in the size of `body`: objects are built without a
// search per key (a duplicate key is resolved afterwards, the last value winning in the first
// one's place), so an answer naming a million tenants costs no more per tenant than one naming
// ten. Refused: more than `limits.MaxTenants` entries under "tenants" (found while parsing, before
// they are built), nesting deeper than `limits.MaxDepth`. Gives up with an error when `stop` is
// requested. Thread-safe.
emu::Result<ControlPlaneResponseJSON> DecodeControlPlaneResponse(
    std::string_view body, const ControlPlaneAnswerLimits& limits = {}, std::stop_token stop = {});

// The longest token (the control plane's jwt, a tenant's token) that is sent on: libcurl refuses a
// request whose head passes its own limit, so a longer one would fail every request that carries
// it. 8 KiB is several times the largest bearer token seen.
inline constexpr size_t kMaxTokenBytes = 8192;

// Why `token` cannot be sent in a header ("" when it can): CR, LF or NUL, or longer than
// kMaxTokenBytes. Thread-safe.
std::string UnsendableTokenReason(std::string_view token);

// Drops from `tenants` every tenant whose token cannot be sent (UnsendableTokenReason): such a
// token would break every request that carries it. The tenant keeps the token it had in `previous`
// (when it had one) and is left out otherwise. Returns the names of the tenants whose token was
// refused, and their reasons in `reasons` when given. Thread-safe.
std::vector<std::string> RefuseUnsafeTenantTokens(TenantsInfoMap& tenants,
                                                  const TenantsInfoMap* previous,
                                                  std::vector<std::string>* reasons = nullptr);

}  // namespace vexa
