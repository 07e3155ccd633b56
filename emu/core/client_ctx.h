// The emulated client: one host inside a namespace, with a MAC address, optional IPv4 and IPv6
// addresses, default gateways and a plugin context at client level in which protocol plugins live.
//
// This unit holds the client record and its JSON forms (the command record of ctx_client_add, the
// information record of ctx_client_get_info and the parameter records that carry MACs), the
// derivation of the IPv6 link-local and SLAAC addresses, the choice of source address and default
// gateway, the Ethernet header of the client's frames, and the short periodic check that tells the
// client's plugins when its default gateways are resolved:
//
//   AttemptResolve: check now; then, while a gateway is unresolved, once every 100 ticks (1 s),
//   at most 5 more times. A check that finds a gateway newly resolved sends "dg_mac_resolved"
//   (resolution bit mask as uint8_t: bit 0 IPv4, bit 1 IPv6; and the int 0) to the plugins.
//
// The gateway and router records (DGW, Ipv6DGW, Ipv6Router) are filled by client-level plugins;
// without them a gateway counts as resolved only when the command forces its MAC.
#pragma once

#include <any>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "emu/core/addr_keys.h"
#include "emu/core/dlist.h"
#include "emu/core/plugin_ctx.h"
#include "emu/core/timer_ctx.h"
#include "emu/core/timer_wheel.h"
#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace emu {

class CNSCtx;
class CClient;

// Resolution state of one default gateway.
struct CClientDg {
  bool IpdgResolved = false;
  MACKey IpdgMac{};

  template <class V>
  void JsonFields(V& v) {
    v("resolve", IpdgResolved);
    v("rmac", IpdgMac);
  }
};

// A router learned by IPv6 neighbour discovery.
struct CClientIpv6Nd {
  uint16_t MTU = 0;
  MACKey DgMac{};
  Ipv6Key PrefixIpv6{};
  uint8_t PrefixLen = 0;
  Ipv6Key IPv6{};

  template <class V>
  void JsonFields(V& v) {
    v("mtu", MTU);
    v("dgmac", DgMac);
    v("prefix", PrefixIpv6);
    v("prefix_len", PrefixLen);
    v("ipv6", IPv6);
  }
};

// One client of ctx_client_add. Every key may be absent (zero / false). "plugs" absent or null:
// the namespace's default client plugins.
struct CClientCmd {
  MACKey Mac{};
  Ipv4Key Ipv4{};
  Ipv4Key DgIpv4{};
  uint16_t MTU = 0;
  Ipv6Key Ipv6{};
  Ipv6Key DgIpv6{};
  bool Ipv6ForceDGW = false;
  MACKey Ipv6ForcedgMac{};
  bool Ipv4ForceDGW = false;
  MACKey Ipv4ForcedgMac{};
  std::optional<MapJsonPlugs> Plugs;

  template <class V>
  void JsonFields(V& v) {
    v("mac", Mac);
    v("ipv4", Ipv4);
    v("ipv4_dg", DgIpv4);
    v("ipv4_mtu", MTU);
    v("ipv6", Ipv6);
    v("dg_ipv6", DgIpv6);
    v("ipv6_force_dg", Ipv6ForceDGW);
    v("ipv6_force_mac", Ipv6ForcedgMac);
    v("ipv4_force_dg", Ipv4ForceDGW);
    v("ipv4_force_mac", Ipv4ForcedgMac);
    v("plugs", Plugs);
  }
};

// The information record of ctx_client_get_info.
struct CClientInfo {
  MACKey Mac{};
  Ipv4Key Ipv4{};
  Ipv4Key DgIpv4{};
  uint16_t MTU = 0;
  Ipv6Key Ipv6Local{};
  Ipv6Key Ipv6Slaac{};
  Ipv6Key Ipv6{};
  Ipv6Key DgIpv6{};
  Ipv6Key DhcpIpv6{};
  bool Ipv6ForceDGW = false;
  MACKey Ipv6ForcedgMac{};
  bool Ipv4ForceDGW = false;
  MACKey Ipv4ForcedgMac{};
  std::optional<CClientDg> DGW;
  std::optional<CClientIpv6Nd> Ipv6Router;
  std::optional<CClientDg> Ipv6DGW;
  std::vector<std::string> PlugNames;

  template <class V>
  void JsonFields(V& v) {
    v("mac", Mac);
    v("ipv4", Ipv4);
    v("ipv4_dg", DgIpv4);
    v("ipv4_mtu", MTU);
    v("ipv6_local", Ipv6Local);
    v("ipv6_slaac", Ipv6Slaac);
    v("ipv6", Ipv6);
    v("dg_ipv6", DgIpv6);
    v("dhcp_ipv6", DhcpIpv6);
    v("ipv6_force_dg", Ipv6ForceDGW);
    v("ipv6_force_mac", Ipv6ForcedgMac);
    v("ipv4_force_dg", Ipv4ForceDGW);
    v("ipv4_force_mac", Ipv4ForcedgMac);
    v("dgw", DGW);
    v("ipv6_router", Ipv6Router);
    v("ipv6_dgw", Ipv6DGW);
    v("plug_names", PlugNames);
  }
};

// JSON-RPC parameter records that carry clients and MACs.
struct CClientCmds {
  std::optional<std::vector<CClientCmd>> Clients;
  template <class V>
  void JsonFields(V& v) {
    v("clients", Clients, JsonRule().Required());
  }
};

struct RpcCmdMac {
  MACKey Mac{};
  template <class V>
  void JsonFields(V& v) {
    v("mac", Mac, JsonRule().Required());
  }
};

struct RpcCmdMacs {
  std::optional<std::vector<MACKey>> Macs;
  template <class V>
  void JsonFields(V& v) {
    v("macs", Macs, JsonRule().Required());
  }
};

// Decode a request's raw parameters (unknown keys such as "tun" and "api_h" are ignored) and check
// the rule "required": "clients" / "macs" must be present (a list; null counts as absent); "mac"
// must not be all zero. The elements of the lists are not checked.
Result<std::vector<CClientCmd>> UnmarshalClientCmds(std::string_view params);
Result<std::vector<MACKey>> UnmarshalMacs(std::string_view params);
Result<MACKey> UnmarshalMac(std::string_view params);

// The namespace's list node of a client, with the way back to the client.
struct CClientListNode : DList {
  CClient* client = nullptr;
};

// A default gateway's IPv6 address with its MAC.
struct CClientDgV6 {
  Ipv6Key Ipv6{};
  MACKey Mac{};
};

// Main loop only. One client. Created by NewClient / NewClientCmd, owned by its namespace from
// CNSCtx::AddClient to CNSCtx::RemoveClient. The resolution timer runs on the main loop; the
// client is its callback.
class CClient : public CHTimerOnEvent {
 public:
  // Fills Ns, Mac, Ipv4, Ipv6, DgIpv4; Maskv4 255.255.255.255, MTU 1500; a client-level plugin
  // context. Everything else zero or none.
  CClient(CNSCtx* ns, const MACKey& mac, const Ipv4Key& ipv4, const Ipv6Key& ipv6,
          const Ipv4Key& dgIpv4);
  // Stops the resolution timer if it runs.
  ~CClient() override;
  CClient(const CClient&) = delete;
  CClient& operator=(const CClient&) = delete;

  // ---- Resolution check ----
  // Sets maxResolveAttempts to 5, makes the client its timer's callback and checks once at once.
  void AttemptResolve();
  // One check (see the file comment). The timer's callback.
  void OnEvent(void* a, void* b) override;
  // Called by the namespace on removal: stops the timer, tells every plugin, empties the bus.
  void OnRemove();

  // ---- IPv6 addresses ----
  // fe80::/64 with the modified EUI-64 identifier of the MAC. Always true.
  bool GetIpv6LocalLink(Ipv6Key& out) const;
  // The router's /64 prefix with the same identifier; false (out untouched) without a router,
  // with a prefix length other than 64 or an all-zero prefix.
  bool GetIpv6Slaac(Ipv6Key& out) const;
  // First 8 bytes link-local (fe80::/64), or those of a known /64 router prefix.
  bool IsValidPrefix(const Ipv6Key& ipv6) const;
  // The DHCPv6, static, SLAAC or link-local address.
  bool OwnsIPv6(const Ipv6Key& ipv6) const;
  // The configured gateway address, or the known router's address.
  bool IsDGIpv6(const Ipv6Key& ipv6) const;
  // DHCPv6, else static, else SLAAC; " No IPv6 found for this client! client %v " otherwise.
  Result<Ipv6Key> GetSourceIPv6() const;
  // The same choice; a client without an address is a fatal error "No IPv6 found for this client!".
  Ipv6Key ResolveSourceIPv6() const;
  // The known router's address, else the configured gateway address, else nothing.
  std::optional<Ipv6Key> ResolveDGIPv6() const;
  // Gateway address and MAC (forced, or from the resolved record); without a configured address
  // the router's address and MAC; else nothing.
  std::optional<CClientDgV6> ResolveDGv6() const;
  std::optional<MACKey> ResolveIPv4DGMac() const;
  std::optional<MACKey> ResolveIPv6DGMac() const;
  // The router's non-zero MTU, else 1500.
  uint16_t GetIPv6MTU() const;

  // ---- Address updates (the namespace's Update* for this client) ----
  Error UpdateIPv4(const Ipv4Key& ipv4);
  Error UpdateIPv6(const Ipv6Key& ipv6);
  Error UpdateDIPv6(const Ipv6Key& ipv6);
  // Stores the gateway address and sends "update_dgipv4" (old, new), also when unchanged.
  Error UpdateDgIPv4(const Ipv4Key& ipv4);

  // ---- Other ----
  CClientInfo GetInfo() const;
  // The namespace's header with the client's MAC as source.
  std::string GetL2Header(bool broadcast, uint16_t etherType) const;
  // Longer than 6 bytes and addressed to the client's MAC.
  bool IsUnicastToMe(std::string_view frame) const;
  const std::any& GetTransportCtx() const { return transport; }
  void SetTransportCtx(std::any t) { transport = std::move(t); }

  // ---- Members ----
  CClientListNode dlist;  // its node in the namespace's client list
  CNSCtx* Ns;
  Ipv4Key Ipv4{};
  Ipv4Key Maskv4{};
  Ipv4Key DgIpv4{};
  MACKey Mac{};
  uint16_t MTU = 1500;
  std::shared_ptr<CClientDg> DGW;             // set by a plugin
  std::shared_ptr<CClientIpv6Nd> Ipv6Router;  // set by a plugin that learned a router
  std::shared_ptr<CClientDg> Ipv6DGW;         // set by a plugin
  Ipv6Key Ipv6{};
  Ipv6Key DgIpv6{};
  Ipv6Key Dhcpv6{};
  bool Ipv6ForceDGW = false;
  MACKey Ipv6ForcedgMac{};
  bool ForceDGW = false;
  MACKey Ipv4ForcedgMac{};
  std::unique_ptr<emu::PluginCtx> PluginCtx;  // level 16
  std::any transport;
  TimerCtx* timerw = nullptr;
  CHTimerObj timer;
  uint8_t bitMask = 0;
  uint8_t resolveAttempts = 0;
  uint8_t maxResolveAttempts = 0;

  static constexpr uint8_t kMaxResolveAttempts = 5;
  static constexpr uint32_t kResolveIntervalTicks = 100;
};

std::unique_ptr<CClient> NewClient(CNSCtx* ns, const MACKey& mac, const Ipv4Key& ipv4,
                                   const Ipv6Key& ipv6, const Ipv4Key& dgIpv4);
// NewClient with the command's "mac", "ipv4", "ipv6", "ipv4_dg"; a non-zero "ipv4_mtu" replaces the
// MTU; the IPv6 gateway and the forced gateways are copied. "plugs" is left to the caller.
std::unique_ptr<CClient> NewClientCmd(CNSCtx* ns, const CClientCmd& cmd);

}  // namespace emu
