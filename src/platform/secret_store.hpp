#pragma once
// The user's secret store: entries addressed by a service and an entry name,
// each holding one secret text. On Linux it is the desktop's Secret Service
// (gnome-keyring, KeePassXC, ...), reached through libsecret.
//
// Failure texts describe what went wrong with the store; they never contain
// the secret being read or written.

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

namespace pallex::platform {

// The entry does not exist.
struct NoSecretEntry {};

template <class T>
using SecretStoreResult = std::variant<T, std::string>;  // value, or the store's failure text

class SecretStore {
 public:
  virtual ~SecretStore() = default;

  // The secret of (service, entry); nullopt when there is no such entry.
  virtual SecretStoreResult<std::optional<std::string>> get(std::string_view service, std::string_view entry) = 0;
  // Creates or replaces the entry.
  virtual SecretStoreResult<std::monostate> set(std::string_view service, std::string_view entry,
                                                std::string_view secret) = 0;
  // Deletes the entry; false when there was none.
  virtual SecretStoreResult<bool> remove(std::string_view service, std::string_view entry) = 0;
};

// The process's secret store (the Secret Service on the user's session bus).
// Each call talks to the bus synchronously.
SecretStore& default_secret_store();

}  // namespace pallex::platform
