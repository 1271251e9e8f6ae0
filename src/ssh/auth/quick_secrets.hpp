#pragma once
// The passwords of quick-connect hosts: kept in memory for the life of the
// process, never written anywhere.

#include <map>
#include <mutex>
#include <optional>
#include <string>

namespace pallex::ssh {

class QuickSecretStore {
 public:
  void put(const std::string& id, std::string secret);
  std::optional<std::string> get(const std::string& id) const;
  void remove(const std::string& id);

 private:
  mutable std::mutex mutex_;
  std::map<std::string, std::string> secrets_;
};

// The process's store; created on first use.
QuickSecretStore& quick_secret_store();

}  // namespace pallex::ssh
