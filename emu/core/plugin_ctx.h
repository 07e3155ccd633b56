// The plugin framework: a process-wide registry of plugin factories, and the plugin context that
// each thread context, namespace and client owns. A plugin context creates plugins by name from the
// registry, keeps them, lets them exchange events over a small publish/subscribe bus and tells them
// when their owner is removed.
//
// A plugin type derives from PluginBase (the record the framework stores) and, when it wants events
// or to be told of its removal, from IPluginIf too:
//
//   class MyPlugin : public PluginBase, public IPluginIf { ... };
//
//   class MyFactory : public IPluginRegister {
//     Result<std::unique_ptr<PluginBase>> NewPlugin(PluginCtx* ctx, std::string_view init) override
//     {
//       auto p = std::make_unique<MyPlugin>();
//       p->InitPluginBase(ctx, p.get());
//       p->RegisterEvents(ctx, {"update_ipv4"}, p.get());  // optional
//       return std::unique_ptr<PluginBase>(std::move(p));
//     }
//   };
//   static const PluginRegistrar kReg("MyPlugin", nullptr, nullptr, std::make_shared<MyFactory>());
//
// The registry is filled while the program starts (static registrars), before any thread context
// exists, and does not change afterwards. Everything else runs on the main loop.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "emu/util/error.h"
#include "emu/util/json_text.h"

namespace emu {

class CThreadCtx;
class CNSCtx;
class CClient;
class PluginCtx;
class PluginBase;

// The level a plugin context lives at.
using PluginLevelType = uint8_t;
inline constexpr PluginLevelType PLUGIN_LEVEL_CLIENT = 16;
inline constexpr PluginLevelType PLUGIN_LEVEL_NS = 17;
inline constexpr PluginLevelType PLUGIN_LEVEL_THREAD = 18;

// "client" for 16, "namespace" for 17, "thread" for anything else.
const char* PluginLevelName(PluginLevelType t);

// Main loop only. What every plugin offers the framework.
class IPluginIf {
 public:
  virtual ~IPluginIf() = default;
  // An event of name `msg` with two values (see the event table in the core: old and new address
  // keys, or a resolution mask and 0).
  virtual void OnEvent(const std::string& msg, const std::any& a, const std::any& b) = 0;
  // The owner of `ctx` is being removed; release what the plugin holds.
  virtual void OnRemove(PluginCtx* ctx) = 0;
};

// Thread-safe (a factory holds no state of its own). Creates one plugin for a plugin context from
// its initial data (raw JSON text, possibly empty). The factory fills the plugin's PluginBase
// (normally with InitPluginBase) and returns it; ownership passes to the plugin context.
class IPluginRegister {
 public:
  virtual ~IPluginRegister() = default;
  virtual Result<std::unique_ptr<PluginBase>> NewPlugin(PluginCtx* ctx,
                                                        std::string_view initJson) = 0;
};

// A factory made of one function, for small plugins and tests.
class FuncPluginRegister : public IPluginRegister {
 public:
  using Fn = std::function<Result<std::unique_ptr<PluginBase>>(PluginCtx*, std::string_view)>;
  explicit FuncPluginRegister(Fn fn) : fn_(std::move(fn)) {}
  Result<std::unique_ptr<PluginBase>> NewPlugin(PluginCtx* ctx,
                                                std::string_view initJson) override {
    return fn_(ctx, initJson);
  }

 private:
  Fn fn_;
};

// One registry entry: the factory for each level (null when the plugin cannot live there).
struct PluginRegisterData {
  std::shared_ptr<IPluginRegister> Client;
  std::shared_ptr<IPluginRegister> Ns;
  std::shared_ptr<IPluginRegister> Thread;
};

// Thread-safe; call at program start. Records the factories under `name`. A name registered twice
// is the fatal error " can't register the same plugin twice <name> ".
void PluginRegister(const std::string& name, std::shared_ptr<IPluginRegister> client,
                    std::shared_ptr<IPluginRegister> ns, std::shared_ptr<IPluginRegister> thread);

// Thread-safe. The entry of `name`, or nothing.
const PluginRegisterData* PluginRegistryLookup(const std::string& name);

// Thread-safe. The registered names, sorted.
std::vector<std::string> PluginRegistryNames();

// Registers a plugin from a static initializer.
struct PluginRegistrar {
  PluginRegistrar(const std::string& name, std::shared_ptr<IPluginRegister> client,
                  std::shared_ptr<IPluginRegister> ns, std::shared_ptr<IPluginRegister> thread) {
    PluginRegister(name, std::move(client), std::move(ns), std::move(thread));
  }
};

// Plugin name -> initial data, as JSON values ("plugs", "def_plugs"). A plugin gets the compact
// text of its value (JsonMarshal).
using MapJsonPlugs = std::map<std::string, OJson>;

// Main loop only. The record every plugin object derives from; the framework stores plugins by
// it and owns them through it. Not copyable.
class PluginBase {
 public:
  PluginBase() = default;
  virtual ~PluginBase() = default;
  PluginBase(const PluginBase&) = delete;
  PluginBase& operator=(const PluginBase&) = delete;

  // Copies Tctx, Ns and Client from `ctx` and sets Ext to `ext`.
  template <class T>
  void InitPluginBase(PluginCtx* ctx, T* ext) {
    InitFromCtx(ctx);
    Ext = ext;
  }
  // Sets I to `i`, then subscribes this plugin to each event of `ctx`'s bus (names it is already
  // subscribed to are skipped).
  void RegisterEvents(PluginCtx* ctx, const std::vector<std::string>& events, IPluginIf* i);

  // The concrete plugin object, when Ext holds a T*; otherwise null.
  template <class T>
  T* GetExt() const {
    auto* p = std::any_cast<T*>(&Ext);
    return p ? *p : nullptr;
  }

  void Lock() { NoCopy.lock(); }
  bool TryLock() { return NoCopy.try_lock(); }
  void Unlock() { NoCopy.unlock(); }

  std::mutex NoCopy;  // never taken by the framework
  CClient* Client = nullptr;
  CNSCtx* Ns = nullptr;
  CThreadCtx* Tctx = nullptr;
  IPluginIf* I = nullptr;
  std::any Ext;  // holds a pointer to the concrete plugin object (T*)

 private:
  void InitFromCtx(PluginCtx* ctx);
};

using MapPlugins = std::map<std::string, std::unique_ptr<PluginBase>>;
using MapPluginsInfo = std::map<std::string, std::any>;

// Main loop only. Event name -> subscribers, in order of first subscription.
class MapEventBus {
 public:
  // Appends `plugin` to the list of `msg` unless it is already there.
  void Add(const std::string& msg, PluginBase* plugin);
  // Removes `plugin` from the list of `msg`: the last subscriber takes its place.
  void Remove(const std::string& msg, PluginBase* plugin);
  // Delivers I->OnEvent(msg, a, b) to every subscriber of `msg` in order, except `sender` (which
  // may be null: then every subscriber gets it). Subscribers without I are skipped.
  void BroadcastMsg(const PluginBase* sender, const std::string& msg, const std::any& a,
                    const std::any& b);

  // The subscribers of `msg`, or null when the event has no list.
  const std::vector<PluginBase*>* Subscribers(const std::string& msg) const;
  void Clear() { m_.clear(); }
  size_t Size() const { return m_.size(); }
  bool Empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::vector<PluginBase*>> m_;
};

// Main loop only. The plugins of one owner (thread context, namespace or client).
class PluginCtx {
 public:
  // The thread context: PluginCtx(tctx, nullptr, nullptr, PLUGIN_LEVEL_THREAD); a namespace:
  // (tctx, ns, nullptr, PLUGIN_LEVEL_NS); a client: (tctx, ns, client, PLUGIN_LEVEL_CLIENT).
  PluginCtx(CThreadCtx* tctx, CNSCtx* ns, CClient* client, PluginLevelType t)
      : Client(client), Ns(ns), Tctx(tctx), T(t) {}
  PluginCtx(const PluginCtx&) = delete;
  PluginCtx& operator=(const PluginCtx&) = delete;

  // The plugin `name`; added with empty initial data if absent. A failing add is fatal with the
  // add error's text.
  PluginBase* GetOrCreate(const std::string& name);
  // Adds the plugins in the order of `names`; the i-th gets `data[i]`, or empty data when `data`
  // is shorter. Every name is attempted; the error text is the failures' messages joined by "\n".
  Error CreatePlugins(const std::vector<std::string>& names, const std::vector<std::string>& data);
  // Adds one plugin. Errors: "plugin %s does not exist", "plugin %s does not support reg level %s",
  // "could not add plugin %s: %s". Holding a plugin of that name already is fatal
  // ("plugin %s already exists").
  Error addPlugin(const std::string& name, std::string_view data);

  PluginBase* Get(const std::string& name) const;
  std::vector<std::string> GetAllPlugNames() const;
  // Tells the plugin `name` (through I, when set) that the owner is being removed. Fails with
  // "plugins-remove %s does not exist " when the name is not registered or not held. The plugin
  // stays held.
  Error RemovePlugins(const std::string& name);
  // RemovePlugins for every plugin held, then empties the event bus.
  void OnRemove();

  // Stores an information record; a name stored twice is fatal
  // ("can't add the same plugin info '%s' twice").
  void AddInfo(const std::string& name, std::any value);
  // The record, or null.
  const std::any* GetPluginInfo(const std::string& name) const;

  void RegisterEvents(PluginBase* plugin, const std::vector<std::string>& events);
  void UnregisterEvents(PluginBase* plugin, const std::vector<std::string>& events);
  void BroadcastMsg(const PluginBase* sender, const std::string& msg, const std::any& a,
                    const std::any& b) {
    eventBus.BroadcastMsg(sender, msg, a, b);
  }
  MapEventBus& EventBus() { return eventBus; }
  size_t Size() const { return mapPlugins.size(); }

  CClient* Client;
  CNSCtx* Ns;
  CThreadCtx* Tctx;
  PluginLevelType T;

 private:
  MapPlugins mapPlugins;
  MapPluginsInfo mapInfo;
  MapEventBus eventBus;
};

}  // namespace emu
