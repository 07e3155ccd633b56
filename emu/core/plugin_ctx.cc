/*
 * Keeps one process-wide table of plugin factories and, for each owner, a context that builds
 * plugins from it and relays events between them. PluginRegister has to fill the table before
 * addPlugin asks for a name; addPlugin then picks the factory for the context's level, runs it and
 * stores the result under that name. The context owns its plugins, while the event bus holds bare
 * pointers to subscribers. Lookup, level and factory failures come back as an Error, whereas
 * duplicate names and a failed GetOrCreate end the process.
 */
#include "emu/core/plugin_ctx.h"

#include <fmt/format.h>

#include <algorithm>

#include "emu/util/fatal.h"

namespace emu {

namespace {

// mu guards m during registration and lookup. The map must keep its nodes in place, because
// PluginRegistryLookup hands out an entry's address that is used after the lock is released.
struct PluginRegistry {
  std::mutex mu;
  std::map<std::string, PluginRegisterData> m;
};

// Built on the first call, so a static registrar in any translation unit can use it whatever the
// order of static initialization.
PluginRegistry& Registry() {
  static PluginRegistry* r = new PluginRegistry();  // lives for the whole process
  return *r;
}

}  // namespace

const char* PluginLevelName(PluginLevelType t) {
  switch (t) {
    case PLUGIN_LEVEL_CLIENT:
      return "client";
    case PLUGIN_LEVEL_NS:
      return "namespace";
    default:
      return "thread";
  }
}

void PluginRegister(const std::string& name, std::shared_ptr<IPluginRegister> client,
                    std::shared_ptr<IPluginRegister> ns, std::shared_ptr<IPluginRegister> thread) {
  PluginRegistry& r = Registry();
  std::lock_guard lk(r.mu);
  // Tested before the emplace, which would otherwise keep the first entry and drop the new
  // factories silently.
  if (r.m.count(name) != 0) Fatal(fmt::format(" can't register the same plugin twice {} ", name));
  r.m.emplace(name, PluginRegisterData{std::move(client), std::move(ns), std::move(thread)});
}

const PluginRegisterData* PluginRegistryLookup(const std::string& name) {
  PluginRegistry& r = Registry();
  std::lock_guard lk(r.mu);
  auto it = r.m.find(name);
  // Entries are never removed or replaced, so the address stays valid.
  return it == r.m.end() ? nullptr : &it->second;
}

std::vector<std::string> PluginRegistryNames() {
  PluginRegistry& r = Registry();
  std::lock_guard lk(r.mu);
  std::vector<std::string> names;
  names.reserve(r.m.size());
  for (const auto& [n, _] : r.m) names.push_back(n);
  return names;
}

// ---- PluginBase ----

void PluginBase::InitFromCtx(PluginCtx* ctx) {
  Tctx = ctx->Tctx;
  Ns = ctx->Ns;
  Client = ctx->Client;
}

void PluginBase::RegisterEvents(PluginCtx* ctx, const std::vector<std::string>& events,
                                IPluginIf* i) {
  I = i;
  ctx->RegisterEvents(this, events);
}

// ---- MapEventBus ----

void MapEventBus::Add(const std::string& msg, PluginBase* plugin) {
  auto& v = m_[msg];
  if (std::find(v.begin(), v.end(), plugin) == v.end()) v.push_back(plugin);
}

void MapEventBus::Remove(const std::string& msg, PluginBase* plugin) {
  // A list that becomes empty stays in m_: Subscribers then returns an empty vector, not null, and
  // Size still counts the event.
  auto it = m_.find(msg);
  if (it == m_.end()) return;
  auto& v = it->second;
  auto pos = std::find(v.begin(), v.end(), plugin);
  if (pos == v.end()) return;
  *pos = v.back();
  v.pop_back();
}

void MapEventBus::BroadcastMsg(const PluginBase* sender, const std::string& msg, const std::any& a,
                               const std::any& b) {
  auto it = m_.find(msg);
  if (it == m_.end()) return;
  // A subscriber may (un)subscribe while handling the event: walk a copy.
  const std::vector<PluginBase*> subs = it->second;
  // With the copy, a plugin unsubscribed by an earlier handler still gets this event, and one
  // added meanwhile waits for the next. Every plugin in the copy must stay alive until the loop
  // ends.
  for (PluginBase* p : subs) {
    if (p == sender || p->I == nullptr) continue;
    p->I->OnEvent(msg, a, b);
  }
}

const std::vector<PluginBase*>* MapEventBus::Subscribers(const std::string& msg) const {
  auto it = m_.find(msg);
  return it == m_.end() ? nullptr : &it->second;
}

// ---- PluginCtx ----

Error PluginCtx::addPlugin(const std::string& name, std::string_view data) {
  const PluginRegisterData* reg = PluginRegistryLookup(name);
  if (reg == nullptr) return Error(fmt::format("plugin {} does not exist", name));
  IPluginRegister* f = nullptr;
  switch (T) {
    case PLUGIN_LEVEL_CLIENT:
      f = reg->Client.get();
      break;
    case PLUGIN_LEVEL_NS:
      f = reg->Ns.get();
      break;
    default:
      f = reg->Thread.get();
      break;
  }
  if (f == nullptr) {
    return Error(fmt::format("plugin {} does not support reg level {}", name, PluginLevelName(T)));
  }
  // The factory gets this context before the plugin is stored, so it can already subscribe to
  // events, but Get does not find the plugin yet.
  auto res = f->NewPlugin(this, data);
  if (!res.ok()) return Error(fmt::format("could not add plugin {}: {}", name, res.error().What()));
  if (mapPlugins.count(name) != 0) Fatal(fmt::format("plugin {} already exists", name));
  std::unique_ptr<PluginBase> p = std::move(res).value();
  if (!p) return {};  // the factory succeeded without a plugin: GetOrCreate reports it
  mapPlugins.emplace(name, std::move(p));
  return {};
}

PluginBase* PluginCtx::GetOrCreate(const std::string& name) {
  if (PluginBase* p = Get(name)) return p;
  if (Error e = addPlugin(name, {}); !e.ok()) Fatal(e.What());
  PluginBase* p = Get(name);
  if (p == nullptr) Fatal("GetOrCreate return nil ");
  return p;
}

Error PluginCtx::CreatePlugins(const std::vector<std::string>& names,
                               const std::vector<std::string>& data) {
  std::string msgs;
  // Kept apart from msgs so that a failure with an empty text still makes the call fail.
  bool failed = false;
  for (size_t i = 0; i < names.size(); i++) {
    std::string_view d = i < data.size() ? std::string_view(data[i]) : std::string_view();
    if (Error e = addPlugin(names[i], d); !e.ok()) {
      if (failed) msgs += "\n";
      msgs += e.What();
      failed = true;
    }
  }
  if (failed) return Error(msgs);
  return {};
}

PluginBase* PluginCtx::Get(const std::string& name) const {
  auto it = mapPlugins.find(name);
  return it == mapPlugins.end() ? nullptr : it->second.get();
}

std::vector<std::string> PluginCtx::GetAllPlugNames() const {
  std::vector<std::string> names;
  names.reserve(mapPlugins.size());
  for (const auto& [n, _] : mapPlugins) names.push_back(n);
  return names;
}

Error PluginCtx::RemovePlugins(const std::string& name) {
  PluginBase* p = Get(name);
  // A registered name that this context does not hold gives the same error as an unknown one.
  if (PluginRegistryLookup(name) == nullptr || p == nullptr) {
    return Error(fmt::format("plugins-remove {} does not exist ", name));
  }
  // A plugin that never set I asked for no notice.
  if (p->I != nullptr) p->I->OnRemove(this);
  return {};
}

void PluginCtx::OnRemove() {
  // Walks a copy of the names, and clears the bus only afterwards, so subscriptions still exist
  // while plugins handle their removal. The plugins themselves live until the context is
  // destroyed.
  for (const std::string& n : GetAllPlugNames()) (void)RemovePlugins(n);
  eventBus.Clear();
}

void PluginCtx::AddInfo(const std::string& name, std::any value) {
  if (mapInfo.count(name) != 0)
    Fatal(fmt::format("can't add the same plugin info '{}' twice", name));
  mapInfo.emplace(name, std::move(value));
}

const std::any* PluginCtx::GetPluginInfo(const std::string& name) const {
  auto it = mapInfo.find(name);
  return it == mapInfo.end() ? nullptr : &it->second;
}

void PluginCtx::RegisterEvents(PluginBase* plugin, const std::vector<std::string>& events) {
  for (const std::string& e : events) eventBus.Add(e, plugin);
}

void PluginCtx::UnregisterEvents(PluginBase* plugin, const std::vector<std::string>& events) {
  for (const std::string& e : events) eventBus.Remove(e, plugin);
}

}  // namespace emu
