// From a host's "auth" settings to the hop's method: quick-connect secrets and
// the vault (a real Secret Service).

#include "platform/secret_store.hpp"
#include "ssh/auth/auth_method.hpp"
#include "ssh/auth/quick_secrets.hpp"
#include "ssh/auth/vault.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>

namespace pallex::ssh {
namespace {

using core::AppErrorCode;
using core::Json;

// Initialised before any test runs, so the private keyring is in place before the first use of the
// secret store. The comma expression is there only to run the call as an initialiser.
const bool keyring = (pallex::testing::use_private_keyring(), true);

// Goes through `HostAuth::from_json`, so the cases also cover settings with missing or mistyped
// fields.
core::Result<AuthMethod> resolve(const char* auth_json) { return resolve_auth_method(HostAuth::from_json(Json::parse(auth_json))); }

TEST(ResolveAuth, EachTypeGivesItsMethodAndSecretsComeFromTheirOwnStore) {
  (void)platform::default_secret_store().remove(kVaultService, kVaultBlobEntry);
  // "quick-1" is put only in the vault, and "shared" goes into both stores with different values,
  // so the result shows which store was asked.
  ASSERT_TRUE(vault().import({{"db", "vault-pw"}, {"empty", ""}, {"pp", "vault-pp"}, {"quick-1", "stored"},
                              {"shared", "from-vault"}}));
  quick_secret_store().put("quick-2", "typed-in");
  quick_secret_store().put("shared", "from-quick");

  struct Case {
    const char* auth;
    std::variant<AuthMethod, AppErrorCode> expected;
  };
  // An empty stored password counts as missing, just like an absent one. A `passphraseId` that is
  // not a string is treated as not given, and a missing `keyPath` becomes an empty path; neither
  // is an error at this stage. An unknown, mistyped or absent type is a configuration error.
  const Case cases[] = {
      {R"({"type": "agent"})", AuthMethod(AgentAuth{})},
      {R"({"type": "password", "passwordId": "db"})", AuthMethod(PasswordAuth{"vault-pw"})},
      {R"({"type": "password", "passwordId": "quick-2"})", AuthMethod(PasswordAuth{"typed-in"})},
      // A quick-connect id never reaches the vault, even when the vault holds it.
      {R"({"type": "password", "passwordId": "quick-1"})", AppErrorCode::SshPasswordMissingInVault},
      // A saved host's secret never comes from the quick-connect store.
      {R"({"type": "password", "passwordId": "shared"})", AuthMethod(PasswordAuth{"from-vault"})},
      {R"({"type": "password", "passwordId": "empty"})", AppErrorCode::SshPasswordMissingInVault},
      {R"({"type": "password", "passwordId": "absent"})", AppErrorCode::SshPasswordMissingInVault},
      {R"({"type": "password"})", AppErrorCode::SshPasswordMissingInVault},
      {R"({"type": "key", "keyPath": "/k", "passphraseId": "pp"})", AuthMethod(KeyAuth{"/k", "vault-pp"})},
      {R"({"type": "key", "passphraseId": 7})", AuthMethod(KeyAuth{"", std::nullopt})},
      {R"({"type": "kerberos"})", AppErrorCode::SshHostConfigMissing},
      {R"({"type": 1})", AppErrorCode::SshHostConfigMissing},
      {R"({})", AppErrorCode::SshHostConfigMissing},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.auth);
    auto got = resolve(c.auth);
    if (auto* code = std::get_if<AppErrorCode>(&c.expected)) {
      ASSERT_FALSE(got);
      // Compared with an error made from the code alone, so the result must equal a plain error of
      // that code.
      EXPECT_EQ(got.error(), core::AppError(*code));
      continue;
    }
    ASSERT_TRUE(got) << core::fmt_app_error(got.error());
    const auto& want = std::get<AuthMethod>(c.expected);
    // Checked first because the `std::get` calls below throw if `want` holds another method. For
    // the agent this is the whole comparison, as it has no further fields to check.
    ASSERT_EQ(got->index(), want.index());
    if (auto* p = std::get_if<PasswordAuth>(&*got)) {
      EXPECT_EQ(p->password, std::get<PasswordAuth>(want).password);
    }
    if (auto* k = std::get_if<KeyAuth>(&*got)) {
      EXPECT_EQ(k->key_path, std::get<KeyAuth>(want).key_path);
      // The passphrase is optional: none at all is a different value from an empty one.
      EXPECT_EQ(k->passphrase, std::get<KeyAuth>(want).passphrase);
    }
  }
}

TEST(ResolveAuth, AVaultFailurePassesThroughAndTheMaterialCarriesTheHop) {
  // Writes to the secret store directly, past the vault object; `std::monostate` is the success
  // result of `set`.
  ASSERT_TRUE(std::holds_alternative<std::monostate>(
      platform::default_secret_store().set(kVaultService, kVaultBlobEntry, "not json")));
  vault().drop_copy();  // the process vault read the blob before it changed
  auto broken = resolve_auth_material("h", "u", 2222, HostAuth::from_json(Json::parse(R"({"type":"password","passwordId":"db"})")));
  ASSERT_FALSE(broken);
  // Only the prefix is fixed, since the parser's own message follows it. `value_or` turns a
  // missing detail into a failed check instead of an exception.
  EXPECT_TRUE(broken.error().detail.value_or("").starts_with("vault blob parse failed: "));

  // Agent login needs no secret, so it resolves even though the vault's blob is still unreadable.
  auto agent = resolve_auth_material("h", "u", 2222, HostAuth::from_json(Json::parse(R"({"type":"agent"})")));
  ASSERT_TRUE(agent);
  EXPECT_EQ(agent->host, "h");
  EXPECT_EQ(agent->username, "u");
  EXPECT_EQ(agent->port, 2222);
}

}  // namespace
}  // namespace pallex::ssh
