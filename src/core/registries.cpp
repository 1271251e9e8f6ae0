/*
 * Hands out the shared records as heap objects behind function-local statics, so the first caller
 * builds each one and no destructor runs at exit. The stored config is copied and swapped under
 * its own mutex. The observer has a separate lock, and a notification reaches it only once both
 * start-up flags are set.
 */
#include "core/registries.hpp"

namespace pallex::core {

AppRegistries& app_registries() {
  // Initialisers follow member order; the seventh binds the reference member to the existing
  // registry instead of creating a second one.
  static auto* r = new AppRegistries{{}, {}, {}, {}, {}, {}, fs_operation_registry(), {}, {}, {}};
  return *r;
}

ConnectionManagerState& connection_manager_state() {
  static auto* s = new ConnectionManagerState();
  return *s;
}

Json ConnectionManagerState::stored_config_copy() {
  std::lock_guard lock(stored_config_mutex);
  return stored_config;
}

void ConnectionManagerState::replace_stored_config(Json doc) {
  Json old;
  {
    std::lock_guard lock(stored_config_mutex);
    old = std::exchange(stored_config, std::move(doc));
  }
  // The old document is released outside the lock.
}

KeyedMap<std::shared_ptr<ssh::SshHostKeyRequest>>& pending_host_key_prompts() {
  static auto* m = new KeyedMap<std::shared_ptr<ssh::SshHostKeyRequest>>();
  return *m;
}

TransferScheduler& transfer_scheduler() {
  static auto* s = new TransferScheduler();
  return *s;
}

SyncRuleManager& sync_rule_manager() {
  static auto* s = new SyncRuleManager();
  return *s;
}

namespace {
std::mutex observer_mutex;
std::function<void(const Json&)> stored_config_observer;
}  // namespace

void set_stored_config_observer(std::function<void(const Json&)> observer) {
  std::lock_guard lock(observer_mutex);
  stored_config_observer = std::move(observer);
}

void notify_stored_config_written(const Json& doc) {
  std::function<void(const Json&)> observer;
  {
    std::lock_guard lock(observer_mutex);
    // Calling a copy after the lock is released lets an observer install another without
    // deadlocking.
    observer = stored_config_observer;
  }
  auto& cm = connection_manager_state();
  // A notification that comes too early is dropped, not queued.
  if (observer && cm.app_handle_set.load() && cm.connections_initialized.load()) observer(doc);
}

}  // namespace pallex::core
