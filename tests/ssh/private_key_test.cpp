// Private key files as the tools make them: OpenSSH, PKCS#8 and PuTTY .ppk.

#include "fixtures/sshd.hpp"
#include "key_files.hpp"
#include "ssh/auth/ppk.hpp"
#include "ssh/auth/private_key.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <sstream>

namespace pallex::ssh {
namespace {

using testing::make_ppk;

void make_openssh_key(const std::filesystem::path& path, const std::string& type, const std::string& passphrase = "",
                      const std::string& format = "") {
  std::vector<std::string> extra;
  if (!format.empty()) extra = {"-m", format};
  pallex::testing::make_key_pair(path.parent_path(), path.filename().string(), type, passphrase, extra);
}

std::string read_text(const std::filesystem::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

void write_text(const std::filesystem::path& p, const std::string& text) { std::ofstream(p) << text; }

// The loaded private key is the one whose public half ssh-keygen wrote.
void expect_matches_public(const KeyHandle& key, const std::filesystem::path& pub) {
  ssh_key expected = nullptr;
  ASSERT_EQ(ssh_pki_import_pubkey_file(pub.c_str(), &expected), SSH_OK);
  EXPECT_EQ(ssh_key_cmp(key.get(), expected, SSH_KEY_CMP_PUBLIC), 0);
  EXPECT_TRUE(ssh_key_is_private(key.get()));
  ssh_key_free(expected);
}

class PrivateKeyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new pallex::testing::TempDir;
    make_openssh_key(path("ed25519"), "ed25519");
    make_openssh_key(path("ed25519-enc"), "ed25519", "open sesame");
    make_openssh_key(path("rsa"), "rsa");
    make_openssh_key(path("rsa-pkcs8"), "rsa", "open sesame", "PKCS8");
    make_openssh_key(path("ecdsa"), "ecdsa");
  }
  static void TearDownTestSuite() { delete dir_; }
  static std::filesystem::path path(const std::string& name) { return *dir_ / name; }

  static pallex::testing::TempDir* dir_;
};
pallex::testing::TempDir* PrivateKeyTest::dir_ = nullptr;

TEST_F(PrivateKeyTest, ReadsEveryFormatTheToolsWrite) {
  struct Case {
    std::string file;       // made from the OpenSSH key of the same stem
    std::string base;       // that key
    int ppk_version;        // 0: the file itself
    std::string passphrase;
    std::string ppk_params;
  };
  const Case cases[] = {
      {"ed25519", "ed25519", 0, "", ""},
      {"ed25519-enc", "ed25519-enc", 0, "open sesame", ""},
      {"rsa", "rsa", 0, "", ""},
      {"rsa-pkcs8", "rsa-pkcs8", 0, "open sesame", ""},
      {"ed25519-v2.ppk", "ed25519", 2, "", ""},
      {"ed25519-v2-enc.ppk", "ed25519", 2, "pass phrase", ""},
      {"rsa-v2-enc.ppk", "rsa", 2, "pass phrase", ""},
      {"ed25519-v3.ppk", "ed25519", 3, "", ""},
      {"ed25519-v3-enc.ppk", "ed25519", 3, "pass phrase", ""},
      {"rsa-v3-enc-argon2i.ppk", "rsa", 3, "pass phrase", "kdf=argon2i"},
      {"ecdsa-v3-enc-argon2d.ppk", "ecdsa", 3, "pass phrase", "kdf=argon2d"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    if (c.ppk_version) {
      // puttygen reads the unencrypted OpenSSH key; the base's .pub is the expected public half.
      make_ppk(path(c.base), path(c.file), c.ppk_version, c.passphrase, c.ppk_params);
    }
    std::optional<std::string> passphrase;
    if (!c.passphrase.empty()) passphrase = c.passphrase;
    auto key = load_private_key(path(c.file).string(), passphrase);
    ASSERT_TRUE(key) << key.error();
    expect_matches_public(*key, path(c.base).string() + ".pub");
  }
}

TEST_F(PrivateKeyTest, RefusesWithAReasonThatQuotesNothingOfTheKey) {
  make_ppk(path("ed25519"), path("enc.ppk"), 3, "right");
  make_ppk(path("ed25519"), path("enc2.ppk"), 2, "right");
  make_ppk(path("rsa"), path("plain.ppk"), 2);

  // The comment is covered by the MAC: a changed one means a damaged file.
  std::string damaged = read_text(path("plain.ppk"));
  damaged.replace(damaged.find("Comment: "), 9, "Comment: x");
  write_text(path("damaged.ppk"), damaged);

  // A file may not ask Argon2 for unbounded memory.
  std::string greedy = read_text(path("enc.ppk"));
  const auto at = greedy.find("Argon2-Memory: ");
  greedy.replace(at, greedy.find('\n', at) - at, "Argon2-Memory: 4294967295");
  write_text(path("greedy.ppk"), greedy);

  struct Case {
    std::string file;
    std::optional<std::string> passphrase;
    std::string reason;
  };
  const Case cases[] = {
      {"absent", std::nullopt, "No such file or directory"},
      {"", std::nullopt, "No such file or directory"},
      {"ed25519-enc", std::nullopt, "cannot decode the private key"},
      {"ed25519-enc", "wrong", "cannot decode the private key"},
      {"enc.ppk", std::nullopt, "the key is encrypted and no passphrase was given"},
      {"enc.ppk", "wrong", "wrong passphrase"},
      {"enc2.ppk", "wrong", "wrong passphrase"},
      {"damaged.ppk", std::nullopt, "MAC check failed"},
      {"greedy.ppk", "right", "beyond the accepted limits"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file);
    auto key = load_private_key(c.file.empty() ? "" : path(c.file).string(), c.passphrase);
    ASSERT_FALSE(key);
    EXPECT_NE(key.error().find(c.reason), std::string::npos) << key.error();
    EXPECT_EQ(key.error().find("right"), std::string::npos);
    EXPECT_EQ(key.error().find("AAAA"), std::string::npos);  // no base64 of the key
  }
}

TEST(PpkReader, RefusesMalformedFilesWithoutCrashing) {
  const std::string head = "PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: none\nComment: c\n";
  const std::string cases[] = {
      "PuTTY-User-Key-File-1: ssh-rsa\n",
      "PuTTY-User-Key-File-2 ssh-rsa\n",
      head,
      head + "Public-Lines: 99999999\n",
      head + "Public-Lines: 1\nAAAA!!==\n",
      head + "Public-Lines: 1\nAAAAC3NzaC1lZDI1NTE5\nPrivate-Lines: 1\nAAAA\n",
      head + "Public-Lines: 1\nAAAAC3NzaC1lZDI1NTE5\nPrivate-Lines: 1\nAAAA\nPrivate-MAC: zz\n",
      "PuTTY-User-Key-File-2: ssh-ed25519\nEncryption: des\nComment: c\n",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    auto out = ppk_to_openssh(text, std::nullopt);
    EXPECT_FALSE(out);
  }
}

}  // namespace
}  // namespace pallex::ssh
