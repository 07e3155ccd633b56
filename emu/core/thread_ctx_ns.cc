// The namespace table of the thread context, its iterator and the JSON-RPC helpers that decode
// tunnels and find namespaces and their plugins.
#include <fmt/format.h>

#include "emu/core/client_ctx.h"
#include "emu/core/ns_ctx.h"
#include "emu/core/thread_ctx.h"
#include "emu/core/timer_ctx.h"

namespace emu {

void CThreadCtx::NsDeleter::operator()(CNSCtx* ns) const {
  delete ns;
}

// The downcast is unchecked, so the list head itself must not be passed in; GetNext tests IsCont
// before it converts the iterator's node.
CNSCtx* CThreadCtx::NsFromNode(DList* node) const {
  // Every node of the namespace list is a namespace's own node.
  return static_cast<CNSListNode*>(node)->ns;
}

// The duplicate test comes before any change, so a refused call leaves the map, the list, the
// counter and the epoch as they were, and the caller still has to delete `ns`.
Error CThreadCtx::AddNs(const CTunnelKey& key, CNSCtx* ns) {
  timerctx->owner.Check();
  if (HasNs(key)) return Error(fmt::format("ns with tunnel {} already exists", key.Bytes()));
  stats.addNs++;
  mapNs.emplace(key, std::unique_ptr<CNSCtx, NsDeleter>(ns));
  // The map finds a namespace by key, while the list keeps the order of adding, which is the order
  // GetNext returns. Both must hold the same namespaces.
  nsHead.AddLast(&ns->dlist);
  // Makes a walk begun by an earlier IterReset stale: GetNext compares this value with the one
  // saved there.
  epoch++;
  return {};
}

Error CThreadCtx::RemoveNs(const CTunnelKey& key) {
  timerctx->owner.Check();
  auto it = mapNs.find(key);
  if (it == mapNs.end()) {
    return Error(fmt::format("ns with tunnel {} does not exist, could not remove", key.Bytes()));
  }
  CNSCtx* ns = it->second.get();
  // Refreshes the namespace's statistics first, because the test below reads activeClient from
  // them.
  ns->stats.PreUpdate();
  if (ns->stats.activeClient > 0) {
    return Error(
        fmt::format("ns with tunnel {} still has active clients, remove them", key.Bytes()));
  }
  // Runs after the client test, so a refused removal tells no plugin, and before the unlinking, so
  // the namespace can still be found by its key meanwhile.
  ns->OnRemove();  // tells every plugin, then empties the event bus
  stats.removeNs++;
  epoch++;
  // The list node is part of the namespace, and erasing the map entry deletes the namespace.
  // Erasing first would leave RemoveNode working on freed memory.
  nsHead.RemoveNode(&ns->dlist);
  mapNs.erase(it);
  return {};
}

// The map keeps ownership; the pointer is good until RemoveNs deletes the namespace.
CNSCtx* CThreadCtx::GetNs(const CTunnelKey& key) const {
  auto it = mapNs.find(key);
  return it == mapNs.end() ? nullptr : it->second.get();
}

// Saves the epoch along with the position, so that a later add or remove can be noticed. On an
// empty table the iterator stays not ready and GetNext returns an error rather than an empty list.
bool CThreadCtx::IterReset() {
  iterEpoch = epoch;
  iter.Init(&nsHead);
  iterReady = !nsHead.IsEmpty();
  return iterReady;
}

// The returned pointers refer to the Key inside each namespace, so they must not be kept past its
// removal. With three namespaces and a count of 2, the first call returns two keys, the second
// returns one and clears iterReady, and a third is an error.
Result<std::vector<const CTunnelKey*>> CThreadCtx::GetNext(uint32_t count) {
  std::vector<const CTunnelKey*> keys;
  if (!iterReady) return Error(" Iterator is not ready- reset the iterator");
  // Must come before the iterator is used, since it may stand on the node of a deleted namespace.
  // iterReady is left set, so the same error repeats until IterReset.
  if (iterEpoch != epoch) return Error(" iterator was interrupted , reset and start again ");
  for (;;) {
    // The end is tested before the count, so taking the last namespace also ends the walk.
    if (!iter.IsCont()) {
      iterReady = false;
      break;
    }
    // A count of 0 leaves here with an empty list and the position unchanged.
    if (keys.size() >= count) break;
    keys.push_back(&NsFromNode(iter.Val())->Key);
    iter.Next();
  }
  return keys;
}

Result<CTunnelKey> CThreadCtx::UnmarshalTunnel(std::string_view params) {
  RpcCmdTunnel p;
  if (Error e = UnmarshalValidate(params, p); !e.ok()) return e;
  CTunnelKey key;
  key.SetJson(p.Tun);
  return key;
}

// Keys keep the order of the request and repeated tunnels stay repeated; callers such as
// RemoveNsRpcSlice meet the duplicate themselves.
Result<std::vector<CTunnelKey>> CThreadCtx::UnmarshalTunnels(std::string_view params) {
  RpcCmdTunnels p;
  if (Error e = UnmarshalValidate(params, p); !e.ok()) return e;
  std::vector<CTunnelKey> keys(p.Tunnels.size());
  for (size_t i = 0; i < p.Tunnels.size(); i++) keys[i].SetJson(p.Tunnels[i]);
  return keys;
}

// A tunnel without plugins still takes a slot, so index i here matches index i of UnmarshalTunnels
// for the same bytes.
Result<std::vector<std::optional<MapJsonPlugs>>> CThreadCtx::UnmarshalTunnelsPlugins(
    std::string_view params) {
  RpcCmdTunnels p;
  if (Error e = UnmarshalValidate(params, p); !e.ok()) return e;
  std::vector<std::optional<MapJsonPlugs>> plugs;
  plugs.reserve(p.Tunnels.size());
  for (auto& t : p.Tunnels) plugs.push_back(std::move(t.Plugs));
  return plugs;
}

// Tunnels are handled in order and the first error ends the call without undoing the earlier ones.
// With vport 1 present, a request for 2, 1, 3 adds 2, fails on 1 and does not reach 3.
Error CThreadCtx::AddNsRpcSlice(std::string_view params) {
  RpcCmdTunnels p;
  if (Error e = UnmarshalValidate(params, p); !e.ok()) return e;
  for (const CTunnelDataJson& t : p.Tunnels) {
    CTunnelKey key;
    key.SetJson(t);
    if (HasNs(key)) {
      return Error(fmt::format(
          " error there is a valid namespace for this tunnel: {}, can't add it ", key.Raw()));
    }
    CNSCtx* ns = NewNSCtx(this, key);
    if (Error e = AddNs(key, ns); !e.ok()) {
      delete ns;
      return e;
    }
    const MapJsonPlugs* plugs = nullptr;
    // Plugins given with the tunnel replace the defaults and are not merged with them; a present
    // but empty map therefore means no plugins at all.
    if (t.Plugs) {
      plugs = &*t.Plugs;
    } else if (DefNsPlugs) {
      plugs = &*DefNsPlugs;
    }
    if (plugs == nullptr) continue;
    for (const auto& [name, data] : *plugs) {
      // The namespace is already in the table here, so a plugin that fails leaves it there,
      // together with the plugins added before the failure.
      if (Error e = ns->PluginCtx->addPlugin(name, JsonMarshal(data)); !e.ok()) return e;
    }
  }
  return {};
}

// The whole list is decoded before the first removal, so a malformed request removes nothing. A
// failure later in the list keeps the removals already made.
Error CThreadCtx::RemoveNsRpcSlice(std::string_view params) {
  auto keys = UnmarshalTunnels(params);
  if (!keys.ok()) return keys.error();
  for (const CTunnelKey& key : *keys) {
    if (!HasNs(key)) return Error(" error can't find a valid namespace for this tunnel");
    if (Error e = RemoveNs(key); !e.ok()) return e;
  }
  return {};
}

Result<CNSCtx*> CThreadCtx::GetNsRpc(std::string_view params) {
  auto key = UnmarshalTunnel(params);
  if (!key.ok()) return key.error();
  CNSCtx* ns = GetNs(*key);
  if (ns == nullptr) return Error(" error there is no valid namespace for this tunnel ");
  return ns;
}

Result<PluginBase*> CThreadCtx::GetNsPlugin(std::string_view params, const std::string& name) {
  auto ns = GetNsRpc(params);
  if (!ns.ok()) return ns.error();
  PluginBase* p = (*ns)->PluginCtx->Get(name);
  if (p == nullptr)
    return Error(fmt::format(" error there is no valid plugin {} for this tunnel ", name));
  return p;
}

Result<MACKey> CThreadCtx::UnmarshalMacKey(std::string_view params) {
  RpcCmdMac p;
  if (Error e = UnmarshalValidate(params, p); !e.ok()) return e;
  return p.Mac;
}

Result<std::vector<MACKey>> CThreadCtx::UnmarshalMacKeys(std::string_view params) {
  RpcCmdMacs p;
  if (Error e = UnmarshalValidate(params, p); !e.ok()) return e;
  return std::move(*p.Macs);  // present: "required"
}

// Both helpers read the same bytes, each taking its own field. The MAC is decoded first, so its
// error is the one reported when both are bad.
Result<std::pair<MACKey, CTunnelKey>> CThreadCtx::UnmarshalClient(std::string_view params) {
  auto mac = UnmarshalMacKey(params);
  if (!mac.ok()) return mac.error();
  auto key = UnmarshalTunnel(params);
  if (!key.ok()) return key.error();
  return std::make_pair(*mac, *key);
}

Result<PluginBase*> CThreadCtx::GetClientPlugin(const CTunnelKey& key, const MACKey& mac,
                                                const std::string& name) {
  CNSCtx* ns = GetNs(key);
  if (ns == nullptr) return Error("error there is no valid namespace for this tunnel ");
  CClient* c = ns->CLookupByMac(mac);
  if (c == nullptr)
    return Error(fmt::format("error there is no valid client {} for this MAC ", mac.Bytes()));
  PluginBase* p = c->PluginCtx->Get(name);
  if (p == nullptr)
    return Error(fmt::format("error there is no valid plugin {} for this client ", name));
  return p;
}

// A MAC given twice yields its plugin twice, and an empty list succeeds if the namespace exists.
// On an error the plugins found so far are dropped.
Result<std::vector<PluginBase*>> CThreadCtx::GetClientsPlugin(const CTunnelKey& key,
                                                              const std::vector<MACKey>& macs,
                                                              const std::string& name) {
  CNSCtx* ns = GetNs(key);
  if (ns == nullptr) return Error("error there is no valid namespace for this tunnel ");
  std::vector<PluginBase*> out;
  out.reserve(macs.size());
  for (const MACKey& mac : macs) {
    CClient* c = ns->CLookupByMac(mac);
    if (c == nullptr) {
      return Error(fmt::format("error there is no valid client &{} for this MAC ", mac.Bytes()));
    }
    PluginBase* p = c->PluginCtx->Get(name);
    if (p == nullptr)
      return Error(fmt::format("error there is no valid plugin {} for this client ", name));
    out.push_back(p);
  }
  return out;
}

Result<PluginBase*> CThreadCtx::GetClientPluginJson(std::string_view params,
                                                    const std::string& name) {
  auto mk = UnmarshalClient(params);
  if (!mk.ok()) return mk.error();
  return GetClientPlugin(mk->second, mk->first, name);
}

// The tunnel is decoded before the MACs, the reverse of UnmarshalClient, so here a bad tunnel is
// reported first.
Result<std::vector<PluginBase*>> CThreadCtx::GetClientsPluginJson(std::string_view params,
                                                                  const std::string& name) {
  auto key = UnmarshalTunnel(params);
  if (!key.ok()) return key.error();
  auto macs = UnmarshalMacKeys(params);
  if (!macs.ok()) return macs.error();
  return GetClientsPlugin(*key, *macs, name);
}

}  // namespace emu
