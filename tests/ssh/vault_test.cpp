// The vault against a real Secret Service (gnome-keyring on a private bus).

#include "platform/secret_store.hpp"
#include "ssh/auth/vault.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>

#include <string>
#include <variant>

namespace pallex::ssh {
namespace {

const bool keyring = (pallex::testing::use_private_keyring(), true);

platform::SecretStore& store() { return platform::default_secret_store(); }

std::optional<std::string> stored(std::string_view entry) {
  auto got = store().get(kVaultService, entry);
  EXPECT_TRUE(std::holds_alternative<std::optional<std::string>>(got)) << std::get<std::string>(got);
  return std::get<0>(got);
}

void put(std::string_view entry, std::string_view secret) {
  ASSERT_TRUE(std::holds_alternative<std::monostate>(store().set(kVaultService, entry, secret)));
}

std::string error_text(const core::AppError& e) { return core::fmt_app_error(e); }

class VaultTest : public ::testing::Test {
 protected:
  // Every test starts from an empty store: no blob, none of the per-id entries used here.
  void SetUp() override {
    for (auto entry : {"__vault__", "old", "a", "b"}) (void)store().remove(kVaultService, entry);
  }
};

TEST_F(VaultTest, FreshVaultListsNothingAndCreatesNothing) {
  Vault v(store());
  auto ids = v.list();
  ASSERT_TRUE(ids) << error_text(ids.error());
  EXPECT_TRUE(ids->empty());
  EXPECT_FALSE(stored("__vault__"));
}

TEST_F(VaultTest, SecretsLiveInOneBlobThatAnotherProcessReadsBack) {
  {
    Vault v(store());
    ASSERT_TRUE(v.set("a", "one"));
    ASSERT_TRUE(v.set("B", "two"));
    ASSERT_TRUE(v.set("a", "uno"));  // replaces
    ASSERT_TRUE(v.set("gone", "x"));
    ASSERT_TRUE(v.remove("gone"));
    ASSERT_TRUE(v.remove("never-there"));  // unknown ids are no failure
  }
  // A new vault has no cache: everything comes from the Secret Service.
  Vault fresh(store());
  auto ids = fresh.list();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::vector<std::string>{"B", "a"}));  // byte order, case-sensitive
  auto a = fresh.get_secret("a");
  ASSERT_TRUE(a);
  EXPECT_EQ(*a, "uno");
  auto missing = fresh.get_secret("A");
  ASSERT_TRUE(missing);
  EXPECT_FALSE(*missing);
  auto all = fresh.export_all();
  ASSERT_TRUE(all);
  EXPECT_EQ(*all, (SecretMap{{"B", "two"}, {"a", "uno"}}));
  EXPECT_EQ(stored("__vault__"), R"({"B":"two","a":"uno"})");
}

TEST_F(VaultTest, ImportReplacesTheWholeBlob) {
  Vault v(store());
  ASSERT_TRUE(v.set("b", "2"));
  ASSERT_TRUE(v.import({{"a", "1"}}));
  EXPECT_EQ(*v.list(), std::vector<std::string>{"a"});
  EXPECT_EQ(*Vault(store()).export_all(), (SecretMap{{"a", "1"}}));
}

TEST_F(VaultTest, PerIdEntriesMoveIntoTheBlob) {
  put("old", "legacy-secret");
  put("a", "legacy-a");
  Vault v(store());

  auto got = v.get_secret("old");
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "legacy-secret");
  EXPECT_FALSE(stored("old"));
  EXPECT_EQ(*Vault(store()).get_secret("old"), "legacy-secret");

  // Setting an id that also exists as an older entry leaves only the blob.
  ASSERT_TRUE(v.set("a", "new-a"));
  EXPECT_FALSE(stored("a"));
  EXPECT_EQ(*Vault(store()).get_secret("a"), "new-a");

  // Deleting removes an older entry even when the blob never held the id.
  put("b", "legacy-b");
  ASSERT_TRUE(v.remove("b"));
  EXPECT_FALSE(stored("b"));
}

TEST_F(VaultTest, TheBlobsOwnNameIsAnOrdinaryId) {
  Vault v(store());
  ASSERT_TRUE(v.set("a", "keep"));
  ASSERT_TRUE(v.set("__vault__", "x"));
  ASSERT_TRUE(v.remove("__vault__"));
  auto fresh = Vault(store()).export_all();
  ASSERT_TRUE(fresh) << error_text(fresh.error());
  EXPECT_EQ(*fresh, (SecretMap{{"a", "keep"}}));
}

// The store reads names only up to a NUL: such an id must reach neither the
// blob's own entry nor an older entry named by its first part.
TEST_F(VaultTest, AnIdWithANulNamesNoOtherEntry) {
  put("a", "legacy-a");
  Vault v(store());
  for (const std::string& id : {std::string("__vault__\0x", 11), std::string("a\0b", 3)}) {
    ASSERT_TRUE(v.set("b", "keep"));
    auto before = v.get_secret(id);
    ASSERT_TRUE(before) << error_text(before.error());
    EXPECT_FALSE(*before);
    ASSERT_TRUE(v.set(id, "x"));
    ASSERT_TRUE(v.remove(id));
    auto fresh = Vault(store()).export_all();
    ASSERT_TRUE(fresh) << error_text(fresh.error());
    EXPECT_EQ(*fresh, (SecretMap{{"b", "keep"}}));
  }
  EXPECT_EQ(stored("a"), "legacy-a");
}

TEST_F(VaultTest, ABrokenBlobFailsEveryOperationWithoutQuotingIt) {
  const std::string cases[] = {
      R"({"a": "secret-one", "b": secret-two})",  // not JSON
      R"(["secret-one"])",                        // not an object
      R"({"a": "secret-one", "b": 42})",          // a value that is not text
  };
  for (const auto& blob : cases) {
    SCOPED_TRACE(blob);
    put("__vault__", blob);
    Vault v(store());
    std::vector<core::AppError> errors;
    errors.push_back(v.list().error());
    errors.push_back(v.get_secret("a").error());
    errors.push_back(v.set("c", "3").error());
    errors.push_back(v.remove("a").error());
    errors.push_back(v.export_all().error());
    errors.push_back(v.import({{"c", "3"}}).error());
    for (const auto& e : errors) {
      EXPECT_EQ(e.code, core::AppErrorCode::ErrorFallback);
      const std::string text = e.detail.value_or("");
      EXPECT_TRUE(text.starts_with("vault blob parse failed: ")) << text;
      EXPECT_EQ(text.find("secret"), std::string::npos) << text;
    }
    EXPECT_EQ(stored("__vault__"), blob);  // nothing was written over it
  }
}

// A store that refuses to write: a failed write changes nothing.
class RefusingStore final : public platform::SecretStore {
 public:
  platform::SecretStoreResult<std::optional<std::string>> get(std::string_view, std::string_view entry) override {
    if (entry == kVaultBlobEntry) return std::optional<std::string>(R"({"a":"1"})");
    return std::optional<std::string>();
  }
  platform::SecretStoreResult<std::monostate> set(std::string_view, std::string_view, std::string_view) override {
    return std::string("the collection is locked");
  }
  platform::SecretStoreResult<bool> remove(std::string_view, std::string_view) override { return false; }
};

TEST(VaultStoreFailure, AFailedWriteLeavesTheVaultAsItWas) {
  RefusingStore refusing;
  Vault v(refusing);
  auto set = v.set("b", "2");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().detail, "keyring set failed: the collection is locked");
  EXPECT_FALSE(v.import({{"c", "3"}}));
  EXPECT_FALSE(v.remove("a"));
  EXPECT_EQ(*v.export_all(), (SecretMap{{"a", "1"}}));
}

}  // namespace
}  // namespace pallex::ssh
