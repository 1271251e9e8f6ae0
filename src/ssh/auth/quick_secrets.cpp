/*
 * Keeps secrets by id in a mutex-guarded map, overwriting the stored bytes before an entry is
 * replaced or erased.
 */
#include "ssh/auth/quick_secrets.hpp"

#include <string.h>

namespace pallex::ssh {

void QuickSecretStore::put(const std::string& id, std::string secret) {
  std::lock_guard lock(mutex_);
  auto& slot = secrets_[id];
  // Must come before the assignment, which may free the old buffer with the secret still in it;
  // for a new id the slot is empty and nothing is overwritten.
  explicit_bzero(slot.data(), slot.size());
  slot = std::move(secret);
}

std::optional<std::string> QuickSecretStore::get(const std::string& id) const {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(id);
  if (it == secrets_.end()) return std::nullopt;
  return it->second;
}

void QuickSecretStore::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  auto it = secrets_.find(id);
  if (it == secrets_.end()) return;
  explicit_bzero(it->second.data(), it->second.size());
  secrets_.erase(it);
}

QuickSecretStore& quick_secret_store() {
  // Never destroyed: a task may still use it while the process exits.
  static auto* store = new QuickSecretStore();
  return *store;
}

}  // namespace pallex::ssh
