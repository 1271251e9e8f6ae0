/*
 * Keeps the process-wide map of SSH hosts, the settings document and the workspace document, each
 * behind its own mutex, so reading a document never waits for a walk over the hosts. A new host is
 * inserted and gets its tasks within one hold of the hosts mutex, which needs the task starter to
 * be installed first. Where both are held, the hosts mutex is taken before an entry's mutex; the
 * reverse order could deadlock. Callers receive shared pointers, so an entry can outlive its place
 * in the map.
 */
#include "ssh/hosts/host_registry.hpp"

#include "ssh/auth/quick_secrets.hpp"

#include <atomic>
#include <map>
#include <mutex>

namespace pallex::ssh {
namespace {

struct ConnectionManager {
  std::mutex hosts_mutex;
  // The transparent comparator lets find() take a string_view without building a std::string.
  std::map<std::string, std::shared_ptr<HostEntry>, std::less<>> hosts;
  HostTaskStarter start_tasks;  // under hosts_mutex

  std::mutex config_mutex;
  core::Json stored_config;

  std::mutex workspace_mutex;
  core::Json workspace;

  std::atomic<bool> initialized{false};
};

ConnectionManager& manager() {
  // Allocated and not deleted, so code still running while the process exits finds valid mutexes
  // and maps.
  static auto* m = new ConnectionManager();
  return *m;
}

core::AppError host_config_missing() { return core::AppError(core::AppErrorCode::SshHostConfigMissing); }

}  // namespace

void set_host_task_starter(HostTaskStarter starter) {
  auto& m = manager();
  std::lock_guard lock(m.hosts_mutex);
  m.start_tasks = std::move(starter);
}

core::Result<std::shared_ptr<HostEntry>> ensure_host_entry(const HostProfile& profile) {
  auto& m = manager();
  std::lock_guard lock(m.hosts_mutex);
  if (auto it = m.hosts.find(profile.id); it != m.hosts.end()) {
    auto& entry = *it->second;
    std::lock_guard entry_lock(entry.mutex);
    if (entry.wanted.unlisted) {
      entry.wanted.profile = profile;
      entry.wanted.unlisted = false;
      entry.wanted.terminal_wanted = true;
      entry.wanted.file_wanted = true;
      // Comes after the four assignments and still under the entry mutex, so the change is
      // announced with the revived state complete.
      publish_host_entry_change(entry, entry.wanted);
    }
    return it->second;
  }
  // Checked before inserting: an entry never stands registered without its tasks.
  if (!m.start_tasks) return host_config_missing();
  auto entry = std::make_shared<HostEntry>(profile);
  m.hosts.emplace(profile.id, entry);
  // The starter hands the tasks to the runtime; none runs inline here.
  m.start_tasks(entry);
  return entry;
}

core::Result<std::shared_ptr<HostEntry>> lookup_host_entry(std::string_view host_id) {
  auto& m = manager();
  std::lock_guard lock(m.hosts_mutex);
  auto it = m.hosts.find(host_id);
  if (it == m.hosts.end()) return host_config_missing();
  return it->second;
}

std::vector<std::shared_ptr<HostEntry>> host_entries() {
  auto& m = manager();
  std::lock_guard lock(m.hosts_mutex);
  // The pointers are copied so that the caller can lock entries or call back into the registry
  // after this mutex is released.
  std::vector<std::shared_ptr<HostEntry>> out;
  out.reserve(m.hosts.size());
  for (const auto& [id, entry] : m.hosts) out.push_back(entry);
  return out;
}

void visit_host_entries(const std::function<void(const std::shared_ptr<HostEntry>&)>& visit) {
  auto& m = manager();
  std::lock_guard lock(m.hosts_mutex);
  for (const auto& [id, entry] : m.hosts) visit(entry);
}

std::optional<connections::Snapshot> clone_published_snapshot(std::string_view host_id) {
  auto entry = lookup_host_entry(host_id);
  if (!entry) return std::nullopt;
  return (*entry)->published()->snapshot;
}

std::optional<HostProfile> find_host_profile_by_session(std::string_view session_id) {
  // An empty id would otherwise match the first host with an empty session id in either slot.
  if (session_id.empty()) return std::nullopt;
  for (const auto& entry : host_entries()) {
    const auto state = entry->published();
    const auto& s = state->snapshot;
    if (s.file.session_id == session_id || s.terminal.session_id == session_id) {
      // The published state is read without this mutex; the wanted profile can be replaced by a
      // revival, so its copy needs it.
      std::lock_guard lock(entry->mutex);
      return entry->wanted.profile;
    }
  }
  return std::nullopt;
}

bool remove_idle_quick_host(const std::shared_ptr<HostEntry>& entry, std::uint64_t generation) {
  if (!is_quick_host_id(entry->id())) return false;
  auto& m = manager();
  std::lock_guard lock(m.hosts_mutex);
  std::lock_guard entry_lock(entry->mutex);
  auto& w = entry->wanted;
  // Both mutexes stay held from this check to the erase, so no pane set or revival can slip in
  // between. If the caller saw generation 7 and the entry is now at 8, the host was changed since
  // and stays.
  if (!w.panes.empty() || w.generation != generation || w.removed) return false;
  const auto secret_id = w.profile.auth.is_object() ? w.profile.auth.find("passwordId") : w.profile.auth.end();
  if (w.profile.auth.is_object() && secret_id != w.profile.auth.end() && secret_id->is_string())
    quick_secret_store().remove(secret_id->get<std::string>());
  w.removed = true;
  publish_host_entry_change(*entry, w);
  // Only this entry: a newer one under the same id stays.
  if (auto it = m.hosts.find(entry->id()); it != m.hosts.end() && it->second == entry) m.hosts.erase(it);
  return true;
}

void replace_stored_config(core::Json doc) {
  auto& m = manager();
  std::unique_lock lock(m.config_mutex);
  // Declared after the lock, the old document would be destroyed before the lock's own destructor
  // ran, hence the explicit unlock below.
  core::Json old = std::exchange(m.stored_config, std::move(doc));
  lock.unlock();  // the old document is released outside the lock
}

core::Json stored_config() {
  auto& m = manager();
  std::lock_guard lock(m.config_mutex);
  return m.stored_config;
}

core::Json stored_config_at(std::string_view pointer) {
  core::Json::json_pointer ptr;
  try {
    // Parsed before locking; a malformed pointer such as "hosts" without its leading slash throws
    // and gives null.
    ptr = core::Json::json_pointer(std::string(pointer));
  } catch (const core::Json::exception&) {
    return nullptr;
  }
  auto& m = manager();
  std::lock_guard lock(m.config_mutex);
  try {
    // Uses at() because operator[] on this mutable document could insert the missing value.
    return m.stored_config.at(ptr);
  } catch (const core::Json::exception&) {
    return nullptr;  // absent, or a path through a value of another kind
  }
}

void replace_workspace_document(core::Json doc) {
  auto& m = manager();
  std::unique_lock lock(m.workspace_mutex);
  core::Json old = std::exchange(m.workspace, std::move(doc));
  lock.unlock();
}

core::Json workspace_document() {
  auto& m = manager();
  std::lock_guard lock(m.workspace_mutex);
  return m.workspace;
}

void mark_connections_initialized() { manager().initialized = true; }
bool connections_initialized() { return manager().initialized; }

void reset_host_registry_for_tests() {
  auto& m = manager();
  // Takes over the entries so that the registry's references to them are dropped after the hosts
  // mutex is released.
  std::map<std::string, std::shared_ptr<HostEntry>, std::less<>> hosts;
  {
    std::lock_guard lock(m.hosts_mutex);
    hosts.swap(m.hosts);
    m.start_tasks = nullptr;
  }
  replace_stored_config(nullptr);
  replace_workspace_document(nullptr);
  m.initialized = false;
}

}  // namespace pallex::ssh
