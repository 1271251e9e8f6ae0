#include "ssh/auth/vault.hpp"

#include "core/json.hpp"

#include <nlohmann/json.hpp>

#include <string.h>

namespace pallex::ssh {
namespace {

using core::fail;

// Overwrites a text that held secrets before it is freed.
void wipe(std::string& text) {
  explicit_bzero(text.data(), text.size());
  text.clear();
}

// The secret store's failure text.
const std::string* store_failure(const auto& result) { return std::get_if<std::string>(&result); }

// The blob entry's own name is never an id of an older per-id entry: treating
// it as one would delete or overwrite the whole blob. Older entries were named
// through C strings, so an id holding a NUL never had one (and the store would
// read the id only up to the NUL: "__vault__\0x" would name the blob).
bool has_legacy_entry_name(const std::string& id) {
  return id != kVaultBlobEntry && id.find('\0') == std::string::npos;
}

}  // namespace

core::Result<SecretMap> parse_vault_blob(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text, core::json_depth_limit<nlohmann::json>());
  } catch (const core::JsonTooDeep& e) {
    return fail(std::string("vault blob parse failed: ") + e.what());
  } catch (const nlohmann::json::parse_error& e) {
    // The library's message quotes the text it read last; only the position leaves here.
    return fail("vault blob parse failed: not valid JSON (error at byte " + std::to_string(e.byte) + ")");
  }
  if (!doc.is_object()) return fail("vault blob parse failed: the blob is not a JSON object");
  SecretMap out;
  std::size_t index = 0;
  for (auto& [id, value] : doc.items()) {
    if (!value.is_string()) {
      for (auto& [_, secret] : out) wipe(secret);
      return fail("vault blob parse failed: the value of member " + std::to_string(index + 1) + " is not a string");
    }
    out.emplace(id, value.get<std::string>());
    wipe(value.get_ref<std::string&>());
    ++index;
  }
  return out;
}

void Vault::drop_copy() {
  std::lock_guard lock(mutex_);
  cache_.reset();
}

core::Result<void> Vault::load_locked() {
  if (cache_) return {};
  auto got = store_.get(kVaultService, kVaultBlobEntry);
  if (auto* why = store_failure(got)) return fail("keyring get failed: " + *why);
  auto& blob = std::get<0>(got);
  if (!blob) {
    cache_.emplace();
    return {};
  }
  auto parsed = parse_vault_blob(*blob);
  wipe(*blob);
  if (!parsed) return std::move(parsed).error();
  cache_ = std::move(*parsed);
  return {};
}

core::Result<void> Vault::store_locked(const SecretMap& secrets) {
  std::string text;
  try {
    text = nlohmann::json(secrets).dump();
  } catch (const nlohmann::json::exception&) {
    // The library's message would quote the offending bytes.
    return fail("vault encode failed: a secret or an id is not valid UTF-8");
  }
  auto stored = store_.set(kVaultService, kVaultBlobEntry, text);
  wipe(text);
  if (auto* why = store_failure(stored)) return fail("keyring set failed: " + *why);
  return {};
}

std::optional<std::string> Vault::read_legacy_locked(const std::string& id, core::Result<void>& failure) {
  if (!has_legacy_entry_name(id)) return std::nullopt;
  auto got = store_.get(kVaultService, id);
  if (auto* why = store_failure(got)) {
    failure = fail("keyring get failed: " + *why);
    return std::nullopt;
  }
  return std::move(std::get<0>(got));
}

core::Result<std::optional<std::string>> Vault::get_secret(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_locked(); !loaded) return std::move(loaded).error();
  if (auto it = cache_->find(id); it != cache_->end()) return std::optional<std::string>(it->second);

  core::Result<void> failure;
  auto legacy = read_legacy_locked(id, failure);
  if (!failure) return std::move(failure).error();
  if (!legacy) return std::optional<std::string>();

  // Move it into the blob; when that fails the secret is still answered and
  // the older entry stays where it is for the next try.
  SecretMap next = *cache_;
  next[id] = *legacy;
  if (store_locked(next)) {
    cache_ = std::move(next);
    (void)store_.remove(kVaultService, id);
  }
  return legacy;
}

core::Result<void> Vault::set(const std::string& id, const std::string& secret) {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_locked(); !loaded) return loaded;
  SecretMap next = *cache_;
  next[id] = secret;
  if (auto stored = store_locked(next); !stored) return stored;
  cache_ = std::move(next);
  if (has_legacy_entry_name(id)) (void)store_.remove(kVaultService, id);
  return {};
}

core::Result<void> Vault::remove(const std::string& id) {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_locked(); !loaded) return loaded;
  if (cache_->contains(id)) {
    SecretMap next = *cache_;
    next.erase(id);
    if (auto stored = store_locked(next); !stored) return stored;
    cache_ = std::move(next);
  }
  if (!has_legacy_entry_name(id)) return {};
  auto removed = store_.remove(kVaultService, id);
  if (auto* why = store_failure(removed)) return fail("keyring delete failed: " + *why);
  return {};
}

core::Result<std::vector<std::string>> Vault::list() {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_locked(); !loaded) return std::move(loaded).error();
  std::vector<std::string> ids;
  ids.reserve(cache_->size());
  for (const auto& [id, _] : *cache_) ids.push_back(id);  // std::map keeps byte order
  return ids;
}

core::Result<SecretMap> Vault::export_all() {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_locked(); !loaded) return std::move(loaded).error();
  return *cache_;
}

core::Result<void> Vault::import(SecretMap entries) {
  std::lock_guard lock(mutex_);
  if (auto loaded = load_locked(); !loaded) return loaded;
  if (auto stored = store_locked(entries); !stored) return stored;
  cache_ = std::move(entries);
  return {};
}

Vault& vault() {
  static Vault v(platform::default_secret_store());
  return v;
}

core::Result<std::optional<std::string>> vault_get_secret(const std::string& id) { return vault().get_secret(id); }

}  // namespace pallex::ssh
