#include "ssh/auth/auth_method.hpp"

#include "ssh/auth/quick_secrets.hpp"
#include "ssh/auth/vault.hpp"

namespace pallex::ssh {
namespace {

std::optional<std::string> string_member(const core::Json& object, const char* key) {
  if (!object.is_object()) return std::nullopt;
  auto it = object.find(key);
  if (it == object.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

bool is_quick_connect_id(const std::string& id) { return id.starts_with("quick-"); }

}  // namespace

HostAuth HostAuth::from_json(const core::Json& auth) {
  return HostAuth{string_member(auth, "type"), string_member(auth, "passwordId"), string_member(auth, "keyPath"),
                  string_member(auth, "passphraseId")};
}

core::Result<std::optional<std::string>> lookup_quick_secret(const std::optional<std::string>& id) {
  if (!id) return std::optional<std::string>();
  // Quick-connect secrets live only in memory and answer only for their own
  // ids: the vault is never asked for a "quick-" id, and a quick-connect entry
  // can never stand in for a saved host's vault secret.
  if (is_quick_connect_id(*id)) return quick_secret_store().get(*id);
  return vault_get_secret(*id);
}

core::Result<AuthMethod> resolve_auth_method(const HostAuth& auth) {
  using core::AppError;
  using core::AppErrorCode;
  if (auth.type == "agent") return AuthMethod(AgentAuth{});
  if (auth.type == "password") {
    auto secret = lookup_quick_secret(auth.password_id);
    if (!secret) return std::move(secret).error();
    if (!*secret || (*secret)->empty()) return AppError(AppErrorCode::SshPasswordMissingInVault);
    return AuthMethod(PasswordAuth{std::move(**secret)});
  }
  if (auth.type == "key") {
    auto passphrase = lookup_quick_secret(auth.passphrase_id);
    if (!passphrase) return std::move(passphrase).error();
    return AuthMethod(KeyAuth{auth.key_path.value_or(""), std::move(*passphrase)});
  }
  return AppError(AppErrorCode::SshHostConfigMissing);
}

core::Result<AuthMaterial> resolve_auth_material(std::string host, std::string username, std::uint16_t port,
                                                 const HostAuth& auth) {
  auto method = resolve_auth_method(auth);
  if (!method) return std::move(method).error();
  return AuthMaterial{std::move(host), std::move(username), std::move(*method), port};
}

}  // namespace pallex::ssh
