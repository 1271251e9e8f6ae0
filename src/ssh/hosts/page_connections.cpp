/*
 * Serves the page's requests from the host registry without waiting for a connection.
 * Initialisation stores the settings, registers the hosts that read and then gathers one reply
 * from all entries, while a pane update groups the panes by host, checks them and hands each entry
 * its new set. Replies combine the wanted state, which is guarded by the entry mutex, with the
 * published snapshot. The demand probe and the monitor source are optional hooks, fetched when a
 * request needs them.
 */
#include "ssh/hosts/page_connections.hpp"

#include "core/events.hpp"
#include "core/hook_slot.hpp"
#include "ssh/auth/quick_secrets.hpp"
#include "ssh/host_keys/host_key_check.hpp"
#include "ssh/hosts/host_registry.hpp"
#include "ssh/hosts/wanted_state.hpp"

#include <map>
#include <mutex>
#include <set>

namespace pallex::ssh {
namespace {

// Created on first use and not deleted, so the hook can be installed during start-up whatever the
// order of static initialisation.
core::HookSlot<FileDemandProbe>& file_demand_slot() {
  static auto* slot = new core::HookSlot<FileDemandProbe>();
  return *slot;
}

core::HookSlot<MonitorReportSource>& monitor_reports_slot() {
  static auto* slot = new core::HookSlot<MonitorReportSource>();
  return *slot;
}

core::AppError host_config_missing() { return core::AppError(core::AppErrorCode::SshHostConfigMissing); }

}  // namespace

void set_file_demand_probe(FileDemandProbe probe) { file_demand_slot().set(std::move(probe)); }

void set_monitor_report_source(MonitorReportSource source) { monitor_reports_slot().set(std::move(source)); }

core::Result<core::Json> initialize_connections(core::Json config) {
  std::vector<HostProfile> profiles;
  {
    const auto ptr = core::Json::json_pointer("/hosts/hosts");
    // The contains() test keeps at() from throwing when the settings have no host list.
    const core::Json* list = config.contains(ptr) ? &config.at(ptr) : nullptr;
    if (list && list->is_array()) profiles = load_host_profiles(list);
  }
  // The profiles were read above because this moves the document away. Storing it before the loop
  // means that tasks started by ensure_host_entry find the new settings.
  replace_stored_config(std::move(config));
  mark_connections_initialized();

  const auto file_demand = file_demand_slot().get();
  for (const auto& profile : profiles) {
    // Asked before registration, so the probe runs with no registry or entry mutex held by this
    // function.
    const bool needs_file = file_demand && file_demand(profile.id);
    auto entry = ensure_host_entry(profile);
    // Stops at the first failure; the stored document and the entries made so far stay.
    if (!entry) return std::move(entry).error();
    if (needs_file) want_file_transport(**entry);
  }

  core::Json connections = core::Json::array();
  // Runs under the registry mutex, so the callback must only read the entry and not call
  // lookup_host_entry or its like, which would lock it again.
  visit_host_entries([&](const std::shared_ptr<HostEntry>& e) { connections.push_back(to_json(e->published()->snapshot)); });
  core::Json host_keys = core::Json::array();
  for (auto& prompt : open_host_key_prompts()) host_keys.push_back(std::move(prompt));
  const auto monitor_source = monitor_reports_slot().get();
  core::Json monitor = monitor_source ? monitor_source() : core::Json::array();
  // Keys in byte order.
  return core::Json{{"connections", std::move(connections)},
                    {"hostKeys", std::move(host_keys)},
                    {"monitor", std::move(monitor)},
                    {"workspace", workspace_document()}};
}

core::Result<void> set_page_panes(const std::vector<PaneSpec>& panes, const std::vector<HostProfile>& hosts,
                                  std::optional<core::Json> workspace) {
  // Host id -> pane id -> its PaneSpec; a later pane of the same host and id wins.
  std::map<std::string, std::map<std::string, PaneSpec>> groups;
  // If host "a" gets pane "1" with 80 columns and later pane "1" with 120, the one with 120
  // remains.
  for (const auto& pane : panes) groups[pane.host_id].insert_or_assign(pane.id, pane);

  // Every host a pane names has an entry or a profile to make one from; checked
  // before the workspace document or any entry changes.
  std::map<std::string, const HostProfile*> to_register;
  for (const auto& [host_id, group] : groups) {
    if (lookup_host_entry(host_id)) continue;
    const HostProfile* given = nullptr;
    for (const auto& h : hosts)
      if (h.id == host_id) {
        given = &h;
        break;
      }
    if (!given) return host_config_missing();
    // Points into the caller's `hosts`, which outlives this call, so no profile is copied.
    to_register.emplace(host_id, given);
  }

  // A JSON null counts as not given and leaves the current workspace document in place.
  if (workspace && !workspace->is_null()) replace_workspace_document(std::move(*workspace));
  for (const auto& [host_id, profile] : to_register) {
    auto entry = ensure_host_entry(*profile);
    if (!entry) return std::move(entry).error();
  }

  // One hold of the registry: a concurrent registration or resync sees the old
  // pane sets of all hosts or the new ones.
  visit_host_entries([&](const std::shared_ptr<HostEntry>& e) {
    auto group = groups.find(e->id());
    // Host ids are unique in the registry, so each group is moved out at most once. The empty map
    // clears the panes of a host that no pane names.
    set_wanted_panes(*e, group == groups.end() ? std::map<std::string, PaneSpec>{} : std::move(group->second));
  });
  return {};
}

core::Result<core::Json> connection_resources(std::string_view host_id) {
  auto found = lookup_host_entry(host_id);
  if (!found) return std::move(found).error();
  auto& entry = **found;
  // The lookup has already released the registry mutex, which keeps the lock order. Holding this
  // one keeps the wanted state steady while the reply is built.
  std::lock_guard lock(entry.mutex);
  const auto& w = entry.wanted;
  const auto published = entry.published();
  const auto& s = published->snapshot;

  core::Json tunnels = core::Json::array();
  for (const auto& f : s.forwards) tunnels.push_back(core::Json{{"forward", to_json(f)}});
  std::set<std::string> exited;
  for (const auto& p : s.panes)
    if (p.status == "exited") exited.insert(p.id);
  core::Json pane_ids = core::Json::array();
  // Lists wanted panes minus those published as exited: with "p1" and "p2" wanted and "p2" exited,
  // the reply has only "p1".
  for (const auto& [id, spec] : w.panes)
    if (!exited.contains(id)) pane_ids.push_back(id);
  core::Json pool = core::Json::array();
  for (const auto& p : s.terminal_pool) pool.push_back(to_json(p));
  // Judged by what is wanted, not by what is connected: a host still trying to connect already
  // counts as active.
  const bool has_active = w.terminal_wanted || w.file_wanted || !w.panes.empty() || !w.forwards.empty();
  // Keys in byte order.
  return core::Json{{"activeTunnels", std::move(tunnels)},
                    {"fileSessionId", s.file.session_id},
                    {"fileTransportActive", w.file_wanted},
                    {"hasActive", has_active},
                    {"paneIds", std::move(pane_ids)},
                    {"terminalPool", std::move(pool)},
                    {"terminalSessionId", s.terminal.session_id},
                    {"terminalTransportActive", w.terminal_wanted}};
}

core::Result<void> store_quick_secret(const std::string& id, std::string secret) {
  // Refused before the store is touched, so a saved host's id cannot get an entry there.
  if (!is_quick_host_id(id))
    return core::fail("quick-connect secrets are kept only for ids that begin with \"quick-\"");
  quick_secret_store().put(id, std::move(secret));
  return {};
}

void emit_forward_change(const std::string& host_id, const std::string& session_id) {
  core::emit_event("forward://changed", core::Json{{"hostId", host_id}, {"sessionId", session_id}});
}

}  // namespace pallex::ssh
