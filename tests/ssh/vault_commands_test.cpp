// The vault commands as the page invokes them, over a real Secret Service.

#include "platform/secret_store.hpp"
#include "ssh/auth/vault.hpp"
#include "support/private_keyring.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

namespace pallex::ssh {
namespace {

using core::Json;
using core::Reply;
using pallex::testing::TestHost;

// Sends the vault commands through TestHost and compares the replies the page would get, including
// what they must not reveal. The private keyring is set up by this initializer, before any test
// body runs. The tests share the process-wide vault() and its stored blob, so they put the blob
// into a known state before they rely on it.
const bool keyring = (pallex::testing::use_private_keyring(), true);

// Writes the blob behind the process vault's back; the vault then reads it anew.
void set_blob_behind_the_vault(std::optional<std::string_view> blob) {
  // No value means that the entry is removed; the result is ignored because it may not have
  // existed.
  auto& store = platform::default_secret_store();
  if (blob) {
    ASSERT_TRUE(std::holds_alternative<std::monostate>(store.set(kVaultService, kVaultBlobEntry, *blob)));
  } else {
    (void)store.remove(kVaultService, kVaultBlobEntry);
  }
  // Has to follow the write, or vault() could go on answering from the copy it holds.
  vault().drop_copy();
}

TEST(VaultCommands, RoundTripAsThePageSeesIt) {
  set_blob_behind_the_vault(std::nullopt);
  TestHost host;
  EXPECT_EQ(host.ok("vault_list"), Json::array());
  // An unknown id answers null, not an error.
  EXPECT_EQ(host.ok("vault_get", {{"id", "db"}}), Json(nullptr));
  EXPECT_EQ(host.ok("vault_set", {{"id", "db"}, {"secret", "hunter2"}}), Json(nullptr));
  EXPECT_EQ(host.ok("vault_set", {{"id", "B"}, {"secret", "two"}}), Json(nullptr));
  EXPECT_EQ(host.ok("vault_get", {{"id", "db"}}), Json("hunter2"));
  // Ids come back in byte order: "B" (0x42) sorts before "db" (0x64).
  EXPECT_EQ(host.ok("vault_list"), Json::parse(R"(["B","db"])"));
  EXPECT_EQ(host.ok("vault_export"), Json::parse(R"({"B":"two","db":"hunter2"})"));
  EXPECT_EQ(host.ok("vault_delete", {{"id", "B"}}), Json(nullptr));
  EXPECT_EQ(host.ok("vault_delete", {{"id", "never"}}), Json(nullptr));
  EXPECT_EQ(host.ok("vault_import", {{"entries", {{"a", "1"}}}}), Json(nullptr));
  // Import replaces the whole vault, so "db" is gone.
  EXPECT_EQ(host.ok("vault_list"), Json::parse(R"(["a"])"));
  EXPECT_TRUE(host.events().empty());  // no event ever carries the vault
}

TEST(VaultCommands, BadArgumentsAndABrokenBlobAnswerWithoutQuotingSecrets) {
  TestHost host;
  // The number 5 is not text, so the arguments are refused; the valid secret beside it must not
  // show in the message.
  const Reply wrong = host.invoke("vault_import", {{"entries", {{"a", "secret-text"}, {"b", 5}}}});
  ASSERT_EQ(wrong.kind, Reply::Kind::ArgError);
  EXPECT_EQ(wrong.value.get<std::string>().find("secret-text"), std::string::npos);
  EXPECT_EQ(host.invoke("vault_set", {{"id", "x"}}).kind, Reply::Kind::ArgError);

  // The value lacks its quotes, so parsing stops right at the secret, where a parser's message
  // might quote it.
  set_blob_behind_the_vault(R"({"a": secret-text})");
  const Reply broken = host.invoke("vault_list");
  ASSERT_EQ(broken.kind, Reply::Kind::Error);
  EXPECT_EQ(broken.value["code"], "error.fallback");
  const std::string detail = broken.value["detail"].get<std::string>();
  EXPECT_TRUE(detail.starts_with("vault blob parse failed: ")) << detail;
  EXPECT_EQ(detail.find("secret-text"), std::string::npos) << detail;
}

}  // namespace
}  // namespace pallex::ssh
