// Authentication of one hop against a real OpenSSH sshd: key files, the agent
// (real ssh-agent, one identity at a time, certificates) and passwords.

#include "fixtures/ssh_agent.hpp"
#include "fixtures/sshd.hpp"
#include "key_files.hpp"
#include "login_session.hpp"
#include "ssh/limits.hpp"

#include <gtest/gtest.h>
#include <stdlib.h>

namespace pallex::ssh {
namespace {

using pallex::testing::first_line;
using pallex::testing::make_key_pair;
using pallex::testing::SshAgentFixture;
using pallex::testing::SshdFixture;
using pallex::testing::SshdOptions;
using pallex::testing::TempDir;
using testing::connect_for_login;
using testing::login;
using testing::make_ppk;

// The failure's whole text (code error.fallback, the message as detail).
std::string failure_text(const core::Result<void>& r) {
  // Records a login that should have failed. The early return then keeps r.error() from being read
  // on a success, and the empty text makes the caller's comparison fail too.
  EXPECT_FALSE(r);
  if (r) return "";
  EXPECT_EQ(r.error().code, core::AppErrorCode::ErrorFallback);
  return r.error().detail.value_or("");
}

// Points SSH_AUTH_SOCK at a path for one test (or unsets it).
class AuthSockScope {
 public:
  // The old value is copied before setenv runs, since the pointer from getenv may not outlive a
  // change of the environment.
  explicit AuthSockScope(const std::optional<std::string>& path) {
    if (const char* old = ::getenv("SSH_AUTH_SOCK")) old_ = old;
    if (path) ::setenv("SSH_AUTH_SOCK", path->c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
  }
  // Puts back what the constructor found, and unsets a variable that was not set instead of
  // leaving it empty. Scopes may nest as long as they end in reverse order.
  ~AuthSockScope() {
    if (old_) ::setenv("SSH_AUTH_SOCK", old_->c_str(), 1);
    else ::unsetenv("SSH_AUTH_SOCK");
  }

 private:
  std::optional<std::string> old_;
};

TEST(KeyLogin, EveryKeyFormatLogsIn) {
  SshdFixture sshd;
  TempDir keys;
  const auto ed25519 = make_key_pair(keys.path(), "ed25519");
  const auto rsa = make_key_pair(keys.path(), "rsa", "rsa", "", {"-b", "2048"});
  const auto encrypted = make_key_pair(keys.path(), "encrypted", "ed25519", "open sesame");
  const auto pkcs8 = make_key_pair(keys.path(), "pkcs8", "rsa", "open sesame", {"-b", "2048", "-m", "PKCS8"});
  make_ppk(ed25519, keys / "v2.ppk", 2);
  // make_ppk takes unencrypted keys, so the protected .ppk starts from the plain RSA key and gets
  // its passphrase in the conversion.
  make_ppk(rsa, keys / "v3.ppk", 3, "pass phrase");
  // The two .ppk files need no entries of their own, because they hold the ed25519 and rsa keys
  // authorized here.
  for (const auto& key : {ed25519, rsa, encrypted, pkcs8}) sshd.authorize(first_line(key.string() + ".pub"));

  struct Case {
    std::filesystem::path file;
    std::optional<std::string> passphrase;
  };
  const Case cases[] = {
      {ed25519, std::nullopt},        {rsa, std::nullopt},           {encrypted, "open sesame"},
      {pkcs8, "open sesame"},         {keys / "v2.ppk", std::nullopt}, {keys / "v3.ppk", "pass phrase"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.file.filename().string());
    // Each case needs a connection that is not logged in yet, or success would say nothing about
    // its key.
    auto hop = connect_for_login(sshd);
    auto r = login(*hop, KeyAuth{c.file.string(), c.passphrase});
    EXPECT_TRUE(r) << core::fmt_app_error(r.error());
  }
}

TEST(KeyLogin, FailuresSayWhichKeyAndWhy) {
  SshdFixture sshd;
  TempDir keys;
  const auto stranger = make_key_pair(keys.path(), "stranger");
  const auto encrypted = make_key_pair(keys.path(), "encrypted", "ed25519", "open sesame");
  // This key is authorized, so its failures below come from the passphrase and not from a refusal
  // by the server.
  sshd.authorize(first_line(encrypted.string() + ".pub"));

  // All five attempts share this connection, so a failed login must leave it usable for the next
  // one.
  auto hop = connect_for_login(sshd);
  EXPECT_EQ(failure_text(login(*hop, KeyAuth{stranger.string(), std::nullopt})),
            "jump hop 1/1: key authentication failed (" + stranger.string() + ")");

  const std::string missing = (keys / "absent").string();
  EXPECT_EQ(failure_text(login(*hop, KeyAuth{missing, std::nullopt})),
            "failed to read key (" + missing + "): No such file or directory");
  EXPECT_EQ(failure_text(login(*hop, KeyAuth{"", std::nullopt})), "failed to read key (): No such file or directory");

  const std::string no_passphrase = failure_text(login(*hop, KeyAuth{encrypted.string(), std::nullopt}));
  // Only the start is compared; the reason after the colon is left open.
  EXPECT_TRUE(no_passphrase.starts_with("failed to read key (" + encrypted.string() + "): ")) << no_passphrase;
  const std::string wrong = failure_text(login(*hop, KeyAuth{encrypted.string(), "not it"}));
  EXPECT_EQ(wrong.find("not it"), std::string::npos) << wrong;
}

TEST(PasswordLogin, RightPasswordLogsInAndAWrongOneIsRefusedWithoutQuotingIt) {
  SshdFixture sshd;
  auto hop = connect_for_login(sshd);
  // The prefix makes this differ from the right password, whatever that is. The exact comparison
  // below then shows that the message does not quote it.
  const std::string wrong = "wrong-" + SshdFixture::password();
  const std::string text = failure_text(login(*hop, PasswordAuth{wrong}));
  EXPECT_EQ(text, "jump hop 1/1: password authentication failed");

  // The same connection is used again: one refusal must not spoil it for a second try.
  auto r = login(*hop, PasswordAuth{SshdFixture::password()});
  EXPECT_TRUE(r) << core::fmt_app_error(r.error());
}

// The server wants two methods in a row: a right answer to either alone is not
// a login. Asked first, it is a partial success (the server wants the other
// one next); asked out of turn, a plain refusal. Both are refused.
TEST(TwoMethodLogin, EitherMethodAloneIsRefusedInEitherOrder) {
  TempDir keys;
  const auto key = make_key_pair(keys.path(), "id_ed25519");
  // Both are the texts of a plain refusal, so a partial success is not told apart in the message.
  const std::string password_refused = "jump hop 1/1: password authentication failed";
  const std::string key_refused = "jump hop 1/1: key authentication failed (" + key.string() + ")";
  for (const std::string order : {"publickey,password", "password,publickey"}) {
    SCOPED_TRACE(order);
    SshdFixture sshd(SshdOptions{.extra_config = {"AuthenticationMethods " + order}});
    // Without this entry the key would be refused for being unknown, and the test would not show
    // that the second method is missing.
    sshd.authorize(first_line(key.string() + ".pub"));
    {
      // The password gets a connection of its own. With "password,publickey" it completes the
      // first step, and a key sent on the same connection would then complete the login.
      auto hop = connect_for_login(sshd);
      EXPECT_EQ(failure_text(login(*hop, PasswordAuth{SshdFixture::password()})), password_refused);
    }
    auto hop = connect_for_login(sshd);
    EXPECT_EQ(failure_text(login(*hop, KeyAuth{key.string(), std::nullopt})), key_refused);
  }
}

class AgentLogin : public ::testing::Test {
 protected:
  TempDir keys_;
  SshAgentFixture agent_;
  // Declared last because it needs the path of the running agent. It is also destroyed first, so
  // SSH_AUTH_SOCK is restored before the agent goes away.
  AuthSockScope sock_{agent_.socket_path()};
};

TEST_F(AgentLogin, IdentitiesAreTriedInTurnUntilOneIsAccepted) {
  SshdFixture sshd;
  // The agent holds two keys the server does not know before the one it does.
  agent_.add(make_key_pair(keys_.path(), "first"));
  agent_.add(make_key_pair(keys_.path(), "second", "ecdsa"));
  const auto rsa = make_key_pair(keys_.path(), "accepted", "rsa", "", {"-b", "2048"});
  agent_.add(rsa);
  // Only the last key added is authorized, so a refused identity must lead on to the next one and
  // not end the login.
  sshd.authorize(first_line(rsa.string() + ".pub"));

  auto hop = connect_for_login(sshd);
  auto r = login(*hop, AgentAuth{});
  EXPECT_TRUE(r) << core::fmt_app_error(r.error());
}

TEST_F(AgentLogin, ACertificateSignedByATrustedAuthorityLogsIn) {
  const auto ca = make_key_pair(keys_.path(), "ca");
  const auto user = make_key_pair(keys_.path(), "user");
  // Signs user.pub with the key of ca and writes user-cert.pub beside it. The name after -n is the
  // principal, which sshd compares with the login name; the text after -I is only a label.
  pallex::testing::run_tool("ssh-keygen", {"-q", "-s", ca.string(), "-I", "test-cert", "-n", SshdFixture::user(),
                                           (user.string() + ".pub")});
  agent_.add(user);  // ssh-add takes user-cert.pub along
  // Only the certificate can log in: the plain key is not in authorized_keys.
  SshdFixture sshd(SshdOptions{.extra_config = {"TrustedUserCAKeys " + ca.string() + ".pub"}});

  auto hop = connect_for_login(sshd);
  auto r = login(*hop, AgentAuth{});
  EXPECT_TRUE(r) << core::fmt_app_error(r.error());
}

TEST_F(AgentLogin, RefusalsEmptinessAndAMissingAgentHaveTheirOwnTexts) {
  SshdFixture sshd;
  {
    // The agent runs but holds nothing yet, so this must come before the add below.
    auto hop = connect_for_login(sshd);
    EXPECT_EQ(failure_text(login(*hop, AgentAuth{})), "jump hop 1/1: ssh-agent has no identities");
  }
  // The server is not told about this key, so the agent now has an identity to offer and the
  // refusal comes from sshd.
  agent_.add(make_key_pair(keys_.path(), "unknown"));
  {
    auto hop = connect_for_login(sshd);
    EXPECT_EQ(failure_text(login(*hop, AgentAuth{})),
              "jump hop 1/1: agent authentication failed: server rejected the agent identities");
  }
  {
    // Hides the fixture's agent for this block only; at its end the variable points to the agent's
    // socket again.
    AuthSockScope none(std::nullopt);
    auto hop = connect_for_login(sshd);
    EXPECT_EQ(failure_text(login(*hop, AgentAuth{})),
              "jump hop 1/1: Cannot connect to SSH agent: SSH_AUTH_SOCK is not set");
  }
  {
    // The folder exists but nothing was created under this name, so connecting fails with "No such
    // file or directory", a different case from the unset variable above.
    AuthSockScope gone((keys_ / "no-agent.sock").string());
    auto hop = connect_for_login(sshd);
    const std::string text = failure_text(login(*hop, AgentAuth{}));
    EXPECT_TRUE(text.starts_with("jump hop 1/1: Cannot connect to SSH agent: No such file or directory")) << text;
  }
}

}  // namespace
}  // namespace pallex::ssh
