/*
 * Turns decoded ctx_client_add records into client objects and answers their questions about
 * identity: which IPv6 address to send from, which gateway address and MAC to use, and which
 * addresses count as their own. The choices are computed on each call from the current fields and
 * gateway records, so a record that a plugin fills in later takes effect without a refresh.
 * AttemptResolve starts the one piece of ongoing work, a timer-driven check that re-arms itself
 * through OnEvent and reports to the plugin bus. Address changes other than the IPv4 gateway go
 * through the namespace.
 */
#include "emu/core/client_ctx.h"

#include <fmt/format.h>

#include "emu/core/ns_ctx.h"
#include "emu/core/thread_ctx.h"
#include "emu/util/fatal.h"

namespace emu {

namespace {

// All eight bytes are compared by IsValidPrefix, so fe80:0:0:1:: does not count as link-local
// here.
constexpr uint8_t kLinkLocalPrefix[8] = {0xFE, 0x80, 0, 0, 0, 0, 0, 0};

bool First8Equal(const Ipv6Key& a, const uint8_t* b) {
  for (int i = 0; i < 8; i++) {
    if (a[i] != b[i]) return false;
  }
  return true;
}

// Bytes 8-15: the modified EUI-64 interface identifier of `mac`.
void SetInterfaceId(Ipv6Key& out, const MACKey& mac) {
  // Flips the universal/local bit, as modified EUI-64 requires: 00:11:22:33:44:55 becomes 02 11 22
  // ff fe 33 44 55.
  out[8] = mac[0] ^ 0x02;
  out[9] = mac[1];
  out[10] = mac[2];
  out[11] = 0xFF;
  out[12] = 0xFE;
  out[13] = mac[3];
  out[14] = mac[4];
  out[15] = mac[5];
}

}  // namespace

// ---- Parameter records ----

Result<std::vector<CClientCmd>> UnmarshalClientCmds(std::string_view params) {
  CClientCmds p;
  if (Error e = JsonDecodeOver(params, p); !e.ok()) return e;
  if (Error e = JsonValidate(p); !e.ok()) return e;
  // The required rule has already refused an absent or null list, so the optional holds a value
  // here.
  return std::move(*p.Clients);
}

Result<std::vector<MACKey>> UnmarshalMacs(std::string_view params) {
  RpcCmdMacs p;
  if (Error e = JsonDecodeOver(params, p); !e.ok()) return e;
  if (Error e = JsonValidate(p); !e.ok()) return e;
  return std::move(*p.Macs);
}

Result<MACKey> UnmarshalMac(std::string_view params) {
  RpcCmdMac p;
  if (Error e = JsonDecodeOver(params, p); !e.ok()) return e;
  // "required" on a fixed-size array: not all zero.
  if (p.Mac.IsZero()) return json_detail::RuleError("mac", "required");
  return p.Mac;
}

// ---- Creation and removal ----

CClient::CClient(CNSCtx* ns, const MACKey& mac, const Ipv4Key& ipv4, const Ipv6Key& ipv6,
                 const Ipv4Key& dgIpv4)
    : Ns(ns), Ipv4(ipv4), DgIpv4(dgIpv4), Mac(mac), Ipv6(ipv6) {
  // The namespace links clients through this node; the back pointer leads from a node to its
  // client.
  dlist.client = this;
  Maskv4.SetUint32(0xFFFFFFFF);
  // A client may be built with a null namespace; its plugin context then gets a null thread
  // context as well.
  PluginCtx = std::make_unique<emu::PluginCtx>(ns != nullptr ? ns->ThreadCtx : nullptr, ns, this,
                                               PLUGIN_LEVEL_CLIENT);
}

CClient::~CClient() {
  // timerw stays null until AttemptResolve, so a client whose check was never started skips this.
  // A running timer has to be stopped because it calls back into this object.
  if (timerw != nullptr && timer.IsRunning()) timerw->Stop(&timer);
}

std::unique_ptr<CClient> NewClient(CNSCtx* ns, const MACKey& mac, const Ipv4Key& ipv4,
                                   const Ipv6Key& ipv6, const Ipv4Key& dgIpv4) {
  return std::make_unique<CClient>(ns, mac, ipv4, ipv6, dgIpv4);
}

std::unique_ptr<CClient> NewClientCmd(CNSCtx* ns, const CClientCmd& cmd) {
  auto c = NewClient(ns, cmd.Mac, cmd.Ipv4, cmd.Ipv6, cmd.DgIpv4);
  // Zero means the key was absent or 0, and the constructor's 1500 stays.
  if (cmd.MTU != 0) c->MTU = cmd.MTU;
  c->DgIpv6 = cmd.DgIpv6;
  c->Ipv6ForceDGW = cmd.Ipv6ForceDGW;
  c->Ipv6ForcedgMac = cmd.Ipv6ForcedgMac;
  c->ForceDGW = cmd.Ipv4ForceDGW;
  c->Ipv4ForcedgMac = cmd.Ipv4ForcedgMac;
  return c;
}

void CClient::OnRemove() {
  // Stopped before the plugins are told, so no further check can broadcast to them after their
  // removal.
  if (timerw != nullptr && timer.IsRunning()) timerw->Stop(&timer);
  PluginCtx->OnRemove();
}

// ---- Resolution check ----

void CClient::AttemptResolve() {
  maxResolveAttempts = kMaxResolveAttempts;
  timerw = Ns->ThreadCtx->GetTimerCtx();
  // A second start while a check is pending restarts the checks from here (starting a running
  // timer would be fatal).
  if (timer.IsRunning()) timerw->Stop(&timer);
  timer.SetCB(this, nullptr, nullptr);
  OnEvent(nullptr, nullptr);
}

// Each address family is reported once, because its bit in bitMask stays set. If IPv4 resolves
// first and IPv6 two checks later, the plugins get mask 1 and then mask 3; if both are found in
// one check, they get a single message with 3.
void CClient::OnEvent(void*, void*) {
  bool newly = false;
  bool v4done = (bitMask & 0x01) != 0;
  if (!v4done && (ForceDGW || (DGW && DGW->IpdgResolved))) {
    bitMask |= 0x01;
    v4done = true;
    newly = true;
  }
  bool v6done = (bitMask & 0x02) != 0;
  // A known router is enough by itself, since ResolveIPv6DGMac can fall back to its MAC.
  if (!v6done && (Ipv6ForceDGW || (Ipv6DGW && Ipv6DGW->IpdgResolved) || Ipv6Router)) {
    bitMask |= 0x02;
    v6done = true;
    newly = true;
  }
  // The mask travels as uint8_t and the second value as int; a receiver must any_cast to exactly
  // these types.
  if (newly) PluginCtx->BroadcastMsg(nullptr, "dg_mac_resolved", std::any(bitMask), std::any(0));
  // resolveAttempts counts timer starts, not checks. The first check starts the timer and makes it
  // 1, the fifth makes it 5, and the sixth finds the limit reached and ends the series.
  if (resolveAttempts >= maxResolveAttempts || (v4done && v6done)) return;
  resolveAttempts++;
  timerw->StartTicks(&timer, kResolveIntervalTicks);
}

// ---- IPv6 addresses ----

bool CClient::GetIpv6LocalLink(Ipv6Key& out) const {
  for (int i = 0; i < 8; i++) out[i] = kLinkLocalPrefix[i];
  SetInterfaceId(out, Mac);
  return true;
}

bool CClient::GetIpv6Slaac(Ipv6Key& out) const {
  // Tested before the first write, so that a failure leaves out as it was.
  if (!Ipv6Router || Ipv6Router->PrefixLen != 64 || Ipv6Router->PrefixIpv6.IsZero()) return false;
  for (int i = 0; i < 8; i++) out[i] = Ipv6Router->PrefixIpv6[i];
  SetInterfaceId(out, Mac);
  return true;
}

bool CClient::IsValidPrefix(const Ipv6Key& ipv6) const {
  if (First8Equal(ipv6, kLinkLocalPrefix)) return true;
  return Ipv6Router && Ipv6Router->PrefixLen == 64 &&
         First8Equal(ipv6, Ipv6Router->PrefixIpv6.data());
}

bool CClient::OwnsIPv6(const Ipv6Key& ipv6) const {
  if (ipv6 == Dhcpv6 || ipv6 == Ipv6) return true;
  Ipv6Key slaac{};
  GetIpv6Slaac(slaac);
  if (ipv6 == slaac) return true;
  Ipv6Key ll{};
  GetIpv6LocalLink(ll);
  return ipv6 == ll;
}

bool CClient::IsDGIpv6(const Ipv6Key& ipv6) const {
  if (ipv6 == DgIpv6) return true;
  return Ipv6Router && ipv6 == Ipv6Router->IPv6;
}

// The link-local address is no fallback here: a client that has nothing else gets the error.
Result<Ipv6Key> CClient::GetSourceIPv6() const {
  if (!Dhcpv6.IsZero()) return Dhcpv6;
  if (!Ipv6.IsZero()) return Ipv6;
  Ipv6Key slaac{};
  if (GetIpv6Slaac(slaac)) return slaac;
  return Error(fmt::format(" No IPv6 found for this client! client {} ", Mac.Bytes()));
}

Ipv6Key CClient::ResolveSourceIPv6() const {
  auto r = GetSourceIPv6();
  if (!r.ok()) Fatal("No IPv6 found for this client!");
  return *r;
}

// The router comes first here, while ResolveDGv6 prefers the configured address.
std::optional<Ipv6Key> CClient::ResolveDGIPv6() const {
  if (Ipv6Router) return Ipv6Router->IPv6;
  if (!DgIpv6.IsZero()) return DgIpv6;
  return std::nullopt;
}

std::optional<CClientDgV6> CClient::ResolveDGv6() const {
  if (!DgIpv6.IsZero()) {
    if (Ipv6ForceDGW) return CClientDgV6{DgIpv6, Ipv6ForcedgMac};
    if (Ipv6DGW && Ipv6DGW->IpdgResolved) return CClientDgV6{DgIpv6, Ipv6DGW->IpdgMac};
    // A configured gateway without a known MAC yields nothing, even when a router is known.
    return std::nullopt;
  }
  if (Ipv6Router) return CClientDgV6{Ipv6Router->IPv6, Ipv6Router->DgMac};
  return std::nullopt;
}

std::optional<MACKey> CClient::ResolveIPv4DGMac() const {
  if (ForceDGW) return Ipv4ForcedgMac;
  if (DGW && DGW->IpdgResolved) return DGW->IpdgMac;
  return std::nullopt;
}

// Unlike ResolveDGv6, this ignores DgIpv6 and falls through to the router's MAC.
std::optional<MACKey> CClient::ResolveIPv6DGMac() const {
  if (Ipv6ForceDGW) return Ipv6ForcedgMac;
  if (Ipv6DGW && Ipv6DGW->IpdgResolved) return Ipv6DGW->IpdgMac;
  if (Ipv6Router) return Ipv6Router->DgMac;
  return std::nullopt;
}

uint16_t CClient::GetIPv6MTU() const {
  if (Ipv6Router && Ipv6Router->MTU != 0) return Ipv6Router->MTU;
  return 1500;
}

// ---- Address updates ----

Error CClient::UpdateIPv4(const Ipv4Key& ipv4) {
  return Ns->UpdateClientIpv4(this, ipv4);
}
Error CClient::UpdateIPv6(const Ipv6Key& ipv6) {
  return Ns->UpdateClientIpv6(this, ipv6);
}
Error CClient::UpdateDIPv6(const Ipv6Key& ipv6) {
  return Ns->UpdateClientDIpv6(this, ipv6);
}

Error CClient::UpdateDgIPv4(const Ipv4Key& ipv4) {
  Ipv4Key old = DgIpv4;
  // Stored before the broadcast, so a plugin that reads DgIpv4 in its handler sees the new
  // address; the old one is passed along.
  DgIpv4 = ipv4;
  PluginCtx->BroadcastMsg(nullptr, "update_dgipv4", std::any(old), std::any(ipv4));
  return {};
}

// ---- Other ----

CClientInfo CClient::GetInfo() const {
  CClientInfo i;
  i.Mac = Mac;
  i.Ipv4 = Ipv4;
  i.DgIpv4 = DgIpv4;
  i.MTU = MTU;
  GetIpv6LocalLink(i.Ipv6Local);
  // The result is ignored on purpose of form: without a usable router prefix the field stays all
  // zero.
  GetIpv6Slaac(i.Ipv6Slaac);
  i.Ipv6 = Ipv6;
  i.DgIpv6 = DgIpv6;
  i.DhcpIpv6 = Dhcpv6;
  i.Ipv6ForceDGW = Ipv6ForceDGW;
  i.Ipv6ForcedgMac = Ipv6ForcedgMac;
  i.Ipv4ForceDGW = ForceDGW;
  i.Ipv4ForcedgMac = Ipv4ForcedgMac;
  // The records are copied by value, so later plugin changes do not show in the returned
  // information.
  if (DGW) i.DGW = *DGW;
  if (Ipv6Router) i.Ipv6Router = *Ipv6Router;
  if (Ipv6DGW) i.Ipv6DGW = *Ipv6DGW;
  i.PlugNames = PluginCtx->GetAllPlugNames();
  return i;
}

std::string CClient::GetL2Header(bool broadcast, uint16_t etherType) const {
  std::string h = Ns->GetL2Header(broadcast, etherType);
  // Bytes 0-5 are the destination and 6-11 the source, so the namespace's header must hold at
  // least 12 bytes.
  for (int i = 0; i < 6; i++) h[6 + i] = static_cast<char>(Mac[i]);
  return h;
}

bool CClient::IsUnicastToMe(std::string_view frame) const {
  if (frame.size() <= 6) return false;
  for (int i = 0; i < 6; i++) {
    // The cast matters where char is signed: 0xFF would otherwise compare as -1 and not match.
    if (static_cast<uint8_t>(frame[i]) != Mac[i]) return false;
  }
  return true;
}

}  // namespace emu
