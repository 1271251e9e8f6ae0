#include "platform/secret_store.hpp"

#include <libsecret/secret.h>

#include <string>

namespace pallex::platform {
namespace {

// Items carry the service and the entry name as attributes; any item with
// both attributes matches, whatever program stored it under this schema.
const SecretSchema* schema() {
  static const SecretSchema s = {
      "com.pallex.Secret",
      SECRET_SCHEMA_DONT_MATCH_NAME,
      {
          {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {"account", SECRET_SCHEMA_ATTRIBUTE_STRING},
          {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
      },
      0, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr};
  return &s;
}

// Takes ownership of a GError and turns it into its message.
std::string take_error(GError* error) {
  std::string text = error && error->message ? error->message : "unknown Secret Service error";
  if (error) g_error_free(error);
  return text;
}

// libsecret takes C strings: a text with a NUL would be cut there and name
// another entry (or store a shorter secret) than the one given.
bool has_nul(std::string_view text) { return text.find('\0') != std::string_view::npos; }
const std::string kNulName = "the service or entry name holds a NUL character";

class LibsecretStore final : public SecretStore {
 public:
  SecretStoreResult<std::optional<std::string>> get(std::string_view service, std::string_view entry) override {
    if (has_nul(service) || has_nul(entry)) return kNulName;
    const std::string s(service), e(entry);
    GError* error = nullptr;
    gchar* secret = secret_password_lookup_sync(schema(), nullptr, &error, "service", s.c_str(), "account", e.c_str(),
                                                nullptr);
    if (error) return take_error(error);
    if (!secret) return std::optional<std::string>();
    std::optional<std::string> out(std::in_place, secret);
    secret_password_free(secret);  // wipes the copy libsecret made
    return out;
  }

  SecretStoreResult<std::monostate> set(std::string_view service, std::string_view entry,
                                        std::string_view secret) override {
    if (has_nul(service) || has_nul(entry)) return kNulName;
    if (has_nul(secret)) return std::string("the secret holds a NUL character");
    const std::string s(service), e(entry), label = s + "/" + e;
    std::string text(secret);
    GError* error = nullptr;
    const gboolean ok = secret_password_store_sync(schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), text.c_str(),
                                                   nullptr, &error, "service", s.c_str(), "account", e.c_str(),
                                                   nullptr);
    explicit_bzero(text.data(), text.size());
    if (error) return take_error(error);
    if (!ok) return std::string("the Secret Service refused to store the item");
    return std::monostate{};
  }

  SecretStoreResult<bool> remove(std::string_view service, std::string_view entry) override {
    if (has_nul(service) || has_nul(entry)) return kNulName;
    const std::string s(service), e(entry);
    GError* error = nullptr;
    const gboolean removed =
        secret_password_clear_sync(schema(), nullptr, &error, "service", s.c_str(), "account", e.c_str(), nullptr);
    if (error) return take_error(error);
    return removed != FALSE;
  }
};

}  // namespace

SecretStore& default_secret_store() {
  static LibsecretStore store;
  return store;
}

}  // namespace pallex::platform
