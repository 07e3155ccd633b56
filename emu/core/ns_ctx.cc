/*
 * Keeps the clients of one tunnel key in three hash tables and one ordered list, and changes them
 * together. AddClient checks everything before it enters a client; RemoveClient tells the client,
 * unlinks it and deletes it. Both advance `epoch`, which GetNext compares with the value IterReset
 * saved, so a walk in pieces stops with an error once the set of clients has changed. Address
 * updates go through one template that moves the table entry, then the client's field, then tells
 * the client's plugins. The zero key means "no address" throughout and is never entered by these
 * methods.
 */
#include "emu/core/ns_ctx.h"

#include <fmt/format.h>

#include <cstdio>

#include "emu/core/client_ctx.h"
#include "emu/core/thread_ctx.h"
#include "emu/core/timer_ctx.h"
#include "emu/util/ip_address.h"

namespace emu {

namespace {

// The pre-dump step of the group "ns".
class NsStatsOp : public CCounterOp {
 public:
  // Holds a plain pointer into the namespace, so the operation must not be used after the
  // namespace is gone.
  explicit NsStatsOp(CNSCtxStats* s) : s_(s) {}
  void PreUpdate() override { s_->PreUpdate(); }

 private:
  CNSCtxStats* s_;
};

// Valid only for nodes that sit inside a client. `clientHead` itself is a plain DList, so callers
// must rule out the empty list or the end of a walk first.
CClient* ClientOfNode(DList* node) {
  return static_cast<CClientListNode*>(node)->client;
}

// Uses find rather than operator[], which would insert a null entry for an unknown key and could
// not be called on a const map.
template <class Map, class K>
CClient* Find(const Map& m, const K& k) {
  auto it = m.find(k);
  return it == m.end() ? nullptr : it->second;
}

}  // namespace

// The counter records, the list node and the pre-dump step all keep addresses inside this object,
// which is why the class can be neither copied nor assigned.
CNSCtx::CNSCtx(CThreadCtx* thread, const CTunnelKey& key) : ThreadCtx(thread), Key(key) {
  dlist.ns = this;
  // The qualified name is needed because the member PluginCtx hides the class of the same name
  // here.
  PluginCtx = std::make_unique<emu::PluginCtx>(thread, this, nullptr, PLUGIN_LEVEL_NS);
  statsOp = std::make_unique<NsStatsOp>(&stats);
  cdb.Add({
      CCounterRec{.Counter = &stats.addClient,
                  .Name = "addClient",
                  .Help = "add client",
                  .Unit = "ops",
                  .Info = kCounterInfo},
      CCounterRec{.Counter = &stats.removeClient,
                  .Name = "removeClient",
                  .Help = "remove client",
                  .Unit = "ops",
                  .Info = kCounterInfo},
      CCounterRec{.Counter = &stats.activeClient,
                  .Name = "activeClient",
                  .Help = "active client",
                  .Unit = "ops",
                  .Info = kCounterInfo},
      CCounterRec{.Counter = &stats.errRemoveIPv4tbl,
                  .Name = "errRemoveIPv4tbl",
                  .Help = "err remove ipv4",
                  .Unit = "ops",
                  .Info = kCounterError},
      CCounterRec{.Counter = &stats.errRemoveMactbl,
                  .Name = "errRemoveMactbl",
                  .Help = "err remove mac",
                  .Unit = "ops",
                  .Info = kCounterError},
      CCounterRec{.Counter = &stats.errRemoveIPv6tbl,
                  .Name = "errRemoveIPv6tbl",
                  .Help = "err remove ipv6",
                  .Unit = "ops",
                  .Info = kCounterError},
      CCounterRec{.Counter = &stats.errInvalidMac,
                  .Name = "errInvalidMac",
                  .Help = "err invalid mac",
                  .Unit = "ops",
                  .Info = kCounterError},
  });
  cdb.SetIOpt(statsOp.get());
}

CNSCtx::~CNSCtx() {
  // Clients still held go with the namespace (their timers are stopped by their destructors).
  while (!clientHead.IsEmpty()) {
    // The node is part of the client, so it is unlinked before the delete. Unlike RemoveClient,
    // this path does not call CClient::OnRemove and moves no counter.
    CClient* c = ClientOfNode(clientHead.RemoveFirst());
    delete c;
  }
}

CNSCtx* NewNSCtx(CThreadCtx* thread, const CTunnelKey& key) {
  return new CNSCtx(thread, key);
}

// Reaches the namespace's own plugin context only; the clients are not visited here.
void CNSCtx::OnRemove() {
  PluginCtx->OnRemove();
}

// All refusals come before the first table write, so a refused client leaves no partial entry
// behind. Zero addresses skip the duplicate checks, so many clients may have no IPv4 or IPv6
// address.
Error CNSCtx::AddClient(CClient* client) {
  if (ThreadCtx != nullptr) ThreadCtx->GetTimerCtx()->owner.Check();
  if (client->Mac.IsZero()) return Error(" Adding client with invalid zero MAC (zero)");
  if (HasClient(client->Mac)) {
    return Error(fmt::format(" client with the same MAC {} already exist", client->Mac.Bytes()));
  }
  if (!client->Ipv4.IsZero() && mapIpv4.count(client->Ipv4) != 0) {
    return Error(fmt::format(" client with the same IPv4 {} already exist", client->Ipv4.Bytes()));
  }
  if (!client->Ipv6.IsZero() && mapIpv6.count(client->Ipv6) != 0) {
    return Error(fmt::format(" client with the same IPv6 {} already exist", client->Ipv6.Bytes()));
  }
  // DHCPv6 addresses are checked against the same table as static ones, so one client's DHCPv6
  // address cannot equal another's static address.
  if (!client->Dhcpv6.IsZero() && mapIpv6.count(client->Dhcpv6) != 0) {
    return Error(
        fmt::format(" client with the same IPv6 {} already exist", client->Dhcpv6.Bytes()));
  }
  // A client whose static and DHCPv6 addresses are the same one address holds one entry.
  mapMAC[client->Mac] = client;
  if (!client->Ipv4.IsZero()) mapIpv4[client->Ipv4] = client;
  if (!client->Ipv6.IsZero()) mapIpv6[client->Ipv6] = client;
  if (!client->Dhcpv6.IsZero()) mapIpv6[client->Dhcpv6] = client;
  client->dlist.client = client;
  clientHead.AddLast(&client->dlist);
  // Ends a running iteration: GetNext refuses to go on until IterReset is called again.
  epoch++;
  stats.addClient++;
  return {};
}

Error CNSCtx::RemoveClient(CClient* client) {
  if (ThreadCtx != nullptr) ThreadCtx->GetTimerCtx()->owner.Check();
  if (client->Mac.IsZero()) {
    stats.errInvalidMac++;
    return Error(" Removing client with invalid zero MAC (zero)");
  }
  auto it = mapMAC.find(client->Mac);
  if (it == mapMAC.end()) {
    stats.errRemoveMactbl++;
    return Error(fmt::format(" client with the MAC {} does not exist", client->Mac.Bytes()));
  }
  // Everything below works on the namespace's own client of that MAC.
  CClient* c = it->second;
  // Runs while the client is still in the tables and the list, and before its memory goes.
  c->OnRemove();
  mapMAC.erase(it);
  clientHead.RemoveNode(&c->dlist);
  if (!c->Ipv4.IsZero()) {
    if (mapIpv4.erase(c->Ipv4) == 0) stats.errRemoveIPv4tbl++;
  }
  if (!c->Ipv6.IsZero()) {
    if (mapIpv6.erase(c->Ipv6) == 0) stats.errRemoveIPv6tbl++;
  }
  // When both addresses are equal they share one entry, which the step above has already erased. A
  // second erase would find nothing and wrongly count an error.
  if (!c->Dhcpv6.IsZero() && c->Dhcpv6 != c->Ipv6) {
    if (mapIpv6.erase(c->Dhcpv6) == 0) stats.errRemoveIPv6tbl++;
  }
  epoch++;
  stats.removeClient++;
  delete c;
  return {};
}

namespace {

// The common steps of the three address updates: `cur` is the client's address of that kind,
// `table` its table, `kind` "ipv4" or "ipv6".
template <class Key, class Map>
Error UpdateAddr(CClient* client, Key& cur, const Key& next, Map& table, const char* kind,
                 const char* event) {
  // An unchanged address touches no table and sends no event.
  if (next == cur) return {};
  // `cur` refers to the client's field and is overwritten below, so the old value is copied for
  // the messages and the event.
  Key old = cur;
  if (!cur.IsZero()) {
    auto it = table.find(cur);
    if (it == table.end()) {
      cur.Clear();
      return Error(
          fmt::format(" Something is wrong, couldn't find self {} {} ", kind, old.Bytes()));
    }
    table.erase(it);
  }
  // A zero `next` only drops the old entry; the event is still sent, with a zero new key.
  if (!next.IsZero()) {
    if (table.count(next) != 0) {
      cur.Clear();
      return Error(fmt::format(" Something is wrong, couldn't update client with new {} {} ", kind,
                               next.Bytes()));
    }
    table[next] = client;
  }
  cur = next;
  // Sent last, so handlers find the table and the client's field already changed. `epoch` stays as
  // it is, since an address change does not alter the list being walked.
  client->PluginCtx->BroadcastMsg(nullptr, event, std::any(old), std::any(next));
  return {};
}

}  // namespace

Error CNSCtx::UpdateClientIpv4(CClient* client, const Ipv4Key& ipv4) {
  return UpdateAddr(client, client->Ipv4, ipv4, mapIpv4, "ipv4", "update_ipv4");
}

Error CNSCtx::UpdateClientIpv6(CClient* client, const Ipv6Key& ipv6) {
  return UpdateAddr(client, client->Ipv6, ipv6, mapIpv6, "ipv6", "update_ipv6");
}

// Uses the table of the static addresses; only the field and the event name differ from
// UpdateClientIpv6.
Error CNSCtx::UpdateClientDIpv6(CClient* client, const Ipv6Key& ipv6) {
  return UpdateAddr(client, client->Dhcpv6, ipv6, mapIpv6, "ipv6", "update_dipv6");
}

CClient* CNSCtx::CLookupByMac(const MACKey& mac) const {
  if (mac.IsZero()) return nullptr;
  return Find(mapMAC, mac);
}

CClient* CNSCtx::CLookupByIPv4(const Ipv4Key& ipv4) const {
  if (ipv4.IsZero()) return nullptr;
  return Find(mapIpv4, ipv4);
}

CClient* CNSCtx::CLookupByIPv6(const Ipv6Key& ipv6) const {
  if (ipv6.IsZero()) return nullptr;
  return Find(mapIpv6, ipv6);
}

CClient* CNSCtx::CLookupByIPv6LocalGlobal(const Ipv6Key& ipv6) const {
  const IpAddress a = IpAddress::FromV6Bytes(ipv6.data());
  if (!a.IsLinkLocalUnicast() && !a.IsGlobalUnicast()) return nullptr;
  // Undoes the EUI-64 form. For fe80::211:22ff:fe33:4455, byte 8 is 0x02, and 0x02 ^ 0x02 gives
  // 0x00, so the MAC is 00:11:22:33:44:55. A miss or a refused prefix returns null without trying
  // the IPv6 table.
  if (ipv6[11] == 0xFF && ipv6[12] == 0xFE) {
    MACKey mac;
    mac[0] = ipv6[8] ^ 0x02;
    mac[1] = ipv6[9];
    mac[2] = ipv6[10];
    mac[3] = ipv6[13];
    mac[4] = ipv6[14];
    mac[5] = ipv6[15];
    CClient* c = CLookupByMac(mac);
    if (c != nullptr && c->IsValidPrefix(ipv6)) return c;
    return nullptr;
  }
  return Find(mapIpv6, ipv6);
}

CClient* CNSCtx::GetClient(const MACKey& mac) const {
  return Find(mapMAC, mac);
}

CClient* CNSCtx::GetFirstClient() const {
  if (clientHead.IsEmpty()) return nullptr;
  return ClientOfNode(clientHead.next);
}

bool CNSCtx::IterReset() {
  iterEpoch = epoch;
  iter.Init(&clientHead);
  iterReady = !clientHead.IsEmpty();
  return iterReady;
}

// Readiness is tested before the epoch, so a finished or never started walk reports "not ready"
// even if clients changed meanwhile. The returned pointers lead into the clients and are valid
// only while those clients live.
Result<std::vector<const MACKey*>> CNSCtx::GetNext(uint32_t count) {
  if (!iterReady) return Error(" Iterator is not ready- reset the iterator  ");
  if (iterEpoch != epoch) return Error(" iterator was interrupted , reset and start again ");
  std::vector<const MACKey*> macs;
  for (;;) {
    // The end is tested before the size, so a call whose last MAC exactly fills `count` also ends
    // the iteration. With four clients and a count of 2, the second call stops it.
    if (!iter.IsCont()) {
      iterReady = false;
      break;
    }
    if (macs.size() >= count) break;
    macs.push_back(&ClientOfNode(iter.Val())->Mac);
    iter.Next();
  }
  return macs;
}

CNsInfo CNSCtx::GetInfo() {
  // activeClient is derived, so it is refreshed before it is read below.
  stats.PreUpdate();
  CNsInfo info;
  CTunnelDataJson j;
  Key.GetJson(j);
  info.Vport = j.Vport;
  info.Tci = j.Tci;
  info.Tpid = j.Tpid;
  info.ActiveClients = stats.activeClient;
  info.PlugNames = PluginCtx->GetAllPlugNames();
  return info;
}

std::string CNSCtx::GetL2Header(bool broadcast, uint16_t etherType) const {
  std::string h;
  // The longest header: 6 + 6 address bytes, two tags of 4, and 2 for the EtherType.
  h.reserve(22);
  h.append(6, broadcast ? '\xFF' : '\0');
  h.append(6, '\0');
  for (int i = 0; i < 2; i++) {
    uint32_t tag = Key.Tag(i);
    if (tag == 0) continue;
    // Each cast keeps the low 8 bits, so 0x81000005 is written as 81 00 00 05.
    h.push_back(static_cast<char>(tag >> 24));
    h.push_back(static_cast<char>(tag >> 16));
    h.push_back(static_cast<char>(tag >> 8));
    h.push_back(static_cast<char>(tag));
  }
  h.push_back(static_cast<char>(etherType >> 8));
  h.push_back(static_cast<char>(etherType));
  return h;
}

void CNSCtx::Dump() {
  std::printf(" clients : %s\n", Key.Bytes().c_str());
  // With no clients the iteration is stopped at once and only the key line is printed.
  IterReset();
  while (!IterIsStopped()) {
    auto macs = GetNext(10);
    if (!macs.ok()) {
      std::printf(" %s \n", macs.error().Message().c_str());
      break;
    }
    for (const MACKey* m : *macs) std::printf(" MAC : %s \n", m->Bytes().c_str());
  }
  std::fflush(stdout);
}

}  // namespace emu
