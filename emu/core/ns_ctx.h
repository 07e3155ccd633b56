// The emulated network namespace: the clients that live behind one tunnel key (a virtual port and
// up to two VLAN tags).
//
// A namespace indexes its clients by MAC, IPv4 and IPv6 address (the IPv6 table holds both a
// client's static and its DHCPv6 address), keeps them in a list in the order they were added (the
// list the client iteration walks in pieces), counts additions and removals in its counter group
// "ns", carries a plugin context at namespace level and the default plugins of new clients, and
// builds the Ethernet header of frames sent into it.
//
// The namespace owns its clients: AddClient takes ownership of a client it accepts, RemoveClient
// tells the client and deletes it, and the namespace deletes the clients it still holds when it
// goes.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <vector>

#include "emu/core/addr_keys.h"
#include "emu/core/counters.h"
#include "emu/core/dlist.h"
#include "emu/core/plugin_ctx.h"
#include "emu/core/tunnel_key.h"
#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace emu {

class CThreadCtx;
class CClient;

using MapClientMAC = std::unordered_map<MACKey, CClient*, MACKeyHash>;
using MapClientIPv4 = std::unordered_map<Ipv4Key, CClient*, Ipv4KeyHash>;
using MapClientIPv6 = std::unordered_map<Ipv6Key, CClient*, Ipv6KeyHash>;

// Main loop only. The counters of a namespace. activeClient is not counted: PreUpdate recomputes
// it (before each counter dump, by GetInfo, and by the thread context before a removal).
struct CNSCtxStats {
  uint64_t addClient = 0;
  uint64_t removeClient = 0;
  uint64_t activeClient = 0;
  uint64_t errRemoveIPv4tbl = 0;
  uint64_t errRemoveMactbl = 0;
  uint64_t errRemoveIPv6tbl = 0;
  uint64_t errInvalidMac = 0;

  // activeClient = addClient - removeClient, 0 when that is not positive.
  void PreUpdate() { activeClient = addClient > removeClient ? addClient - removeClient : 0; }
};

// The information record of ctx_get_info.
struct CNsInfo {
  uint16_t Vport = 0;
  std::array<uint16_t, 2> Tci{};
  std::array<uint16_t, 2> Tpid{};
  uint64_t ActiveClients = 0;
  std::vector<std::string> PlugNames;

  template <class V>
  void JsonFields(V& v) {
    v("vport", Vport);
    v("tci", Tci);
    v("tpid", Tpid);
    v("active_clients", ActiveClients);
    v("plug_names", PlugNames);
  }
};

class CNSCtx;

// Main loop only. A namespace's node in the thread context's namespace list; it points back at its
// namespace, so the namespace is found from the node without layout assumptions (libstdc++'s
// unique_ptr members make the class standard-layout for g++ but not for clang).
struct CNSListNode : DList {
  CNSCtx* ns = nullptr;
};

// Main loop only. One namespace. Created by NewNSCtx; the thread context links `dlist` into its
// namespace list and finds the namespace back through the node's pointer.
class CNSCtx {
 public:
  CNSCtx(CThreadCtx* thread, const CTunnelKey& key);
  ~CNSCtx();
  CNSCtx(const CNSCtx&) = delete;
  CNSCtx& operator=(const CNSCtx&) = delete;

  // ---- Removal ----
  // Tells every plugin of the namespace (RemovePlugins) and empties its event bus.
  void OnRemove();

  // ---- Clients ----
  // Enters a client in the tables and at the end of the list. On success the namespace owns the
  // client; on failure nothing changes and the caller keeps it. Errors:
  //   " Adding client with invalid zero MAC (zero)"
  //   " client with the same MAC %v already exist"
  //   " client with the same IPv4 %v already exist"
  //   " client with the same IPv6 %v already exist" (static or DHCPv6 address)
  Error AddClient(CClient* client);
  // Removes the client with the MAC of `client`: tells it (CClient::OnRemove), takes it out of the
  // tables and the list, and deletes it (`client` must not be used afterwards when it is the
  // namespace's own object). Errors: " Removing client with invalid zero MAC (zero)",
  // " client with the MAC %v does not exist".
  Error RemoveClient(CClient* client);
  // Address changes (clients call them through their UpdateIPv4/UpdateIPv6/UpdateDIPv6). Errors:
  // " Something is wrong, couldn't find self ipv4 %v ", " Something is wrong, couldn't update
  // client with new ipv4 %v " (ipv6 for the two IPv6 forms); on these the client is left with no
  // address of that kind. A change sends "update_ipv4" / "update_ipv6" / "update_dipv6" to the
  // client's plugins with the old and the new key.
  Error UpdateClientIpv4(CClient* client, const Ipv4Key& ipv4);
  Error UpdateClientIpv6(CClient* client, const Ipv6Key& ipv6);
  Error UpdateClientDIpv6(CClient* client, const Ipv6Key& ipv6);

  // ---- Look-ups (null when none) ----
  CClient* CLookupByMac(const MACKey& mac) const;
  CClient* CLookupByIPv4(const Ipv4Key& ipv4) const;
  CClient* CLookupByIPv6(const Ipv6Key& ipv6) const;
  // The client owning a link-local or global unicast address: an address whose interface
  // identifier comes from a MAC (bytes 11, 12 = FF FE) is found by that MAC and only when the
  // client accepts its prefix; any other by the IPv6 table.
  CClient* CLookupByIPv6LocalGlobal(const Ipv6Key& ipv6) const;
  bool HasClient(const MACKey& mac) const { return mapMAC.count(mac) != 0; }
  CClient* GetClient(const MACKey& mac) const;
  CClient* GetFirstClient() const;
  size_t ClientCount() const { return mapMAC.size(); }

  // ---- Client iteration ----
  // Puts the cursor on the first client; returns whether there is one.
  bool IterReset();
  bool IterIsStopped() const { return !iterReady; }
  // Up to `count` MACs from the cursor, in list order. Errors:
  // " Iterator is not ready- reset the iterator  ", " iterator was interrupted , reset and start
  // again ". Taking the last client with room to spare ends the iteration.
  Result<std::vector<const MACKey*>> GetNext(uint32_t count);

  // ---- Other ----
  CNsInfo GetInfo();
  uint16_t GetVport() const { return Key.Vport(); }
  // Destination (FF x 6 when `broadcast`, else zeros), zero source MAC, the key's non-zero VLAN
  // words big-endian, the EtherType big-endian: 14, 18 or 22 bytes.
  std::string GetL2Header(bool broadcast, uint16_t etherType) const;
  // Prints the key and the MAC of every client to standard output; resets the iteration.
  void Dump();
  CCounterDb* GetCounterDb() { return &cdb; }

  // ---- Members ----
  CNSListNode dlist;  // its node in the thread context's namespace list
  CThreadCtx* ThreadCtx;
  CTunnelKey Key;
  MapClientIPv6 mapIpv6;
  MapClientIPv4 mapIpv4;
  MapClientMAC mapMAC;
  DList clientHead;  // the clients' list nodes, in the order they were added
  CNSCtxStats stats;
  std::unique_ptr<emu::PluginCtx> PluginCtx;  // level 17
  uint32_t epoch = 0;
  uint32_t iterEpoch = 0;
  bool iterReady = false;
  DListIterHead iter;
  CCounterDb cdb{"ns"};
  // Plugins given to a new client whose command names none; absent until set.
  std::unique_ptr<MapJsonPlugs> DefClientPlugs;
  std::unique_ptr<CCounterOp> statsOp;  // the pre-dump step of `cdb`
};

// Creates an empty namespace for `key`: no clients, statistics zero, counter group "ns", a plugin
// context of level 17, no default client plugins, iteration not ready. The caller owns it.
CNSCtx* NewNSCtx(CThreadCtx* thread, const CTunnelKey& key);

}  // namespace emu
