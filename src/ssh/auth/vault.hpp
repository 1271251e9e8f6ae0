#pragma once
// The vault: every secret of the user (SSH passwords, key passphrases and what
// else the page keeps) in one entry of the secret store, "__vault__" under the
// service "pallex", as one JSON object {id: secret}. The process keeps a copy
// of that object once it has read it; every change writes the store first and
// the copy only after the store took it, so the copy never holds what the
// store does not.
//
// Secrets kept by an older layout, one entry per id under the same service,
// move into the blob the first time they are read.
//
// Failure texts never contain a secret: a blob that does not parse is reported
// with the byte position of the fault, never with its text.

#include "core/result.hpp"
#include "platform/secret_store.hpp"

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

inline constexpr std::string_view kVaultService = "pallex";
inline constexpr std::string_view kVaultBlobEntry = "__vault__";

using SecretMap = std::map<std::string, std::string>;

class Vault {
 public:
  explicit Vault(platform::SecretStore& store) : store_(store) {}

  // The secret of `id`, or nullopt; an id found only as an older per-id entry
  // is moved into the blob on the way.
  core::Result<std::optional<std::string>> get_secret(const std::string& id);
  // Sets or replaces one secret; an older per-id entry of the same id is removed.
  core::Result<void> set(const std::string& id, const std::string& secret);
  // Removes one secret from the blob and any older per-id entry; an unknown id is no failure.
  core::Result<void> remove(const std::string& id);
  // Every id, in ascending byte order.
  core::Result<std::vector<std::string>> list();
  // A copy of every secret.
  core::Result<SecretMap> export_all();
  // Replaces the whole blob with `entries` (ids not in it are dropped).
  core::Result<void> import(SecretMap entries);
  // Drops the copy: the next operation reads the store again (after the store
  // was changed behind this vault's back).
  void drop_copy();

 private:
  core::Result<void> load_locked();
  core::Result<void> store_locked(const SecretMap& secrets);
  std::optional<std::string> read_legacy_locked(const std::string& id, core::Result<void>& failure);

  platform::SecretStore& store_;
  std::mutex mutex_;
  std::optional<SecretMap> cache_;  // absent until the blob was read
};

// The process's vault over the user's secret store; created on first use.
Vault& vault();

// `vault().get_secret(id)`: what the connection code reads passwords and
// passphrases with.
core::Result<std::optional<std::string>> vault_get_secret(const std::string& id);

// Reads a blob text: a JSON object whose values are all strings. Failures are
// "vault blob parse failed: " and a position, never the text.
core::Result<SecretMap> parse_vault_blob(std::string_view text);

}  // namespace pallex::ssh
