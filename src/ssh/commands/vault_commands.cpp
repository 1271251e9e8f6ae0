/*
 * Gives the page access to stored secrets by id, singly or all at once. Each command makes one
 * call on the vault and replies with its error, or with the value or null on success. Export and
 * import use the same shape, an object from id to secret, so what one returns can be given to the
 * other.
 */
#include "ssh/auth/vault.hpp"
#include "ssh/commands.hpp"

namespace pallex::ssh {
namespace {

// "entries": a JSON object whose values are all strings.
SecretMap read_entries(const core::Args& args) {
  // The whole object is checked and copied before the vault is touched, so a single bad value
  // means that nothing is imported.
  const core::Json& v = args.raw("entries");
  if (!v.is_object()) args.fail("entries", "invalid type: " + core::describe_json_value(v) + ", expected a map");
  SecretMap out;
  for (const auto& [id, secret] : v.items()) {
    // The message names the kind of value only, never a secret's text.
    if (!secret.is_string()) args.fail("entries", "invalid type: a value that is not a string, expected a string");
    out.emplace(id, secret.get<std::string>());
  }
  return out;
}

}  // namespace

// vault_set / _get / _delete / _list / _export / _import.
core::Commands vault_commands() {
  return {
    core::sync_command("vault_set", [](const core::Args& args) -> core::CommandResult {
      auto r = vault().set(args.required<std::string>("id"), args.required<std::string>("secret"));
      if (!r) return std::move(r).error();
      return core::Json(nullptr);
    }),

    core::sync_command("vault_get", [](const core::Args& args) -> core::CommandResult {
      auto secret = vault().get_secret(args.required<std::string>("id"));
      if (!secret) return std::move(secret).error();
      // The result has two layers: a failed read was returned as an error above, while a read that
      // worked but found no secret replies null. The page can thus tell the two apart.
      if (!*secret) return core::Json(nullptr);
      return core::Json(std::move(**secret));
    }),

    core::sync_command("vault_delete", [](const core::Args& args) -> core::CommandResult {
      auto r = vault().remove(args.required<std::string>("id"));
      if (!r) return std::move(r).error();
      return core::Json(nullptr);
    }),

    core::sync_command("vault_list", [](const core::Args&) -> core::CommandResult {
      auto ids = vault().list();
      if (!ids) return std::move(ids).error();
      return core::Json(std::move(*ids));
    }),

    core::sync_command("vault_export", [](const core::Args&) -> core::CommandResult {
      auto all = vault().export_all();
      if (!all) return std::move(all).error();
      // Starting from an object makes an empty vault export {} and not null.
      core::Json out = core::Json::object();
      // The map is this command's own, so the secrets are moved out of it and not copied.
      for (auto& [id, secret] : *all) out[id] = std::move(secret);
      return out;
    }),

    core::sync_command("vault_import", [](const core::Args& args) -> core::CommandResult {
      auto r = vault().import(read_entries(args));
      if (!r) return std::move(r).error();
      return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::ssh
