#pragma once
// What one hop authenticates with, and how a saved host's "auth" settings
// become that: exactly one method per hop, secrets fetched by id from the
// quick-connect store or the vault before any network work starts.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <variant>

namespace pallex::ssh {

// A private key file, with the passphrase that opens it when it is encrypted.
struct KeyAuth {
  std::string key_path;
  std::optional<std::string> passphrase;
};

// A password; never empty.
struct PasswordAuth {
  std::string password;
};

// The identities of the local SSH agent, offered one at a time.
struct AgentAuth {};

using AuthMethod = std::variant<KeyAuth, PasswordAuth, AgentAuth>;

// Everything a hop needs to log in, gathered before connecting.
struct AuthMaterial {
  std::string host;
  std::string username;
  AuthMethod method;
  std::uint16_t port = 22;
};

// A host's "auth" settings as the page keeps them. A key that is missing or
// whose value is not a string counts as absent.
struct HostAuth {
  std::optional<std::string> type;  // "agent", "password" or "key"
  std::optional<std::string> password_id;
  std::optional<std::string> key_path;
  std::optional<std::string> passphrase_id;

  static HostAuth from_json(const core::Json& auth);
};

// The secret named by `id`: ids beginning with "quick-" from the quick-connect
// store only, every other id from the vault only.
core::Result<std::optional<std::string>> lookup_quick_secret(const std::optional<std::string>& id);

// The hop's method from its settings. Fails with "ssh.host_config_missing" for
// an unknown or absent type and "ssh.password_missing_in_vault" when the
// password is absent or empty; vault failures pass through unchanged.
core::Result<AuthMethod> resolve_auth_method(const HostAuth& auth);

// resolve_auth_method plus the hop's address and user.
core::Result<AuthMaterial> resolve_auth_material(std::string host, std::string username, std::uint16_t port,
                                                 const HostAuth& auth);

}  // namespace pallex::ssh
