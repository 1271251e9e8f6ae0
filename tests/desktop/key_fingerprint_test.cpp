// Key fingerprints: ssh-keygen's output forms, the real ssh-keygen on keys the
// test makes, and stand-in programs for its failures and a hang.
#include "platform/launcher.hpp"
#include "desktop/limits.hpp"
#include "desktop/system/key_fingerprint.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;
using core::Json;

// The last word is the key type only when it is in parentheses; otherwise it belongs to the
// comment and keyType is empty. Words between the fingerprint and the type are joined by single
// spaces, so "my  laptop key" loses its double space. Without such words the JSON has no comment
// key at all.
TEST(KeyFingerprint, ParsesSshKeygenOutput) {
  struct Case {
    std::string output;
    std::string json;
  } cases[] = {
      {"256 SHA256:abc alice-laptop (ED25519)\n", R"({"fingerprint":"SHA256:abc","keyType":"ED25519","comment":"alice-laptop"})"},
      {"3072 SHA256:abc my  laptop key (RSA)", R"({"fingerprint":"SHA256:abc","keyType":"RSA","comment":"my laptop key"})"},
      {"256 SHA256:abc (ED25519)", R"({"fingerprint":"SHA256:abc","keyType":"ED25519"})"},
      {"256 SHA256:abc", R"({"fingerprint":"SHA256:abc","keyType":""})"},
      {"256 SHA256:abc alice-laptop", R"({"fingerprint":"SHA256:abc","keyType":"","comment":"alice-laptop"})"},
      {"256 SHA256:abc ((ECDSA))", R"({"fingerprint":"SHA256:abc","keyType":"ECDSA"})"},
  };
  for (const auto& c : cases) {
    auto fp = parse_ssh_keygen_fingerprint(c.output);
    ASSERT_TRUE(fp.ok()) << c.output;
    EXPECT_EQ(fp->to_json(), Json::parse(c.json)) << c.output;
  }
  // A size alone holds no fingerprint, so parsing fails, and the error quotes the output with its
  // outer whitespace trimmed.
  EXPECT_EQ(parse_ssh_keygen_fingerprint(" 256 \n").error().detail, "unexpected ssh-keygen output: 256");
}

TEST(KeyFingerprint, RealKeysThroughTheCommand) {
  testing::TestHost host;
  const auto key = host.home() / "id_ed25519";
  auto made = platform::Launcher("ssh-keygen")
                  .args({"-q", "-t", "ed25519", "-N", "", "-C", "alice on laptop", "-f", key.string()})
                  .output();
  ASSERT_TRUE(made.ok());
  ASSERT_EQ(made->status, 0) << made->stderr_text;
  auto expected = platform::Launcher("ssh-keygen").args({"-lf", key.string()}).output();
  ASSERT_TRUE(expected.ok());

  const auto fp = host.ok("key_fingerprint", {{"keyPath", key.string()}});
  EXPECT_EQ(fp["keyType"], "ED25519");
  EXPECT_EQ(fp["comment"], "alice on laptop");
  // The line starts with the key size and a space, "256 ", so the fingerprint must begin at index
  // 4.
  EXPECT_EQ(expected->stdout_text.find(fp["fingerprint"].get<std::string>()), 4u) << expected->stdout_text;

  // An encrypted key in the old PEM form, without its public half: nothing can
  // answer a passphrase prompt, and none comes.
  const auto pem = host.home() / "id_rsa";
  made = platform::Launcher("ssh-keygen")
             .args({"-q", "-t", "rsa", "-b", "2048", "-m", "PEM", "-N", "secret", "-f", pem.string()})
             .output();
  ASSERT_TRUE(made.ok());
  // With the .pub file in place ssh-keygen could read the fingerprint from it and would not need
  // the passphrase.
  fs::remove(pem.string() + ".pub");
  // The time limit keeps a passphrase prompt from blocking the test run.
  auto r = host.invoke("key_fingerprint", {{"keyPath", pem.string()}}, std::chrono::seconds(30));
  EXPECT_EQ(r.kind, core::Reply::Kind::Error) << r.value.dump();

  r = host.invoke("key_fingerprint", {{"keyPath", (host.home() / "missing").string()}});
  ASSERT_EQ(r.kind, core::Reply::Kind::Error);
  EXPECT_NE(r.value["detail"].get<std::string>().find("No such file or directory"), std::string::npos) << r.value.dump();
}

// Stand-ins for ssh-keygen first on PATH.
class FakeKeygenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Copied into a string, because the setenv call below may invalidate the pointer getenv
    // returned.
    old_path_ = std::getenv("PATH");
    ::setenv("PATH", (host_.home().path().string() + ":" + old_path_).c_str(), 1);
  }
  void TearDown() override {
    ::setenv("PATH", old_path_.c_str(), 1);
    // Undoes the short ssh-keygen limit, which would otherwise stay in force for later tests in
    // this process.
    desktop_timing() = DesktopTiming{};
  }
  // Replaces the script on each call, so one test can go through several behaviours in turn.
  void fake(const std::string& body) {
    const auto p = host_.home() / "ssh-keygen";
    std::ofstream(p) << "#!/bin/sh\n" << body << "\n";
    ::chmod(p.c_str(), 0755);
  }
  std::string detail() {
    auto r = host_.invoke("key_fingerprint", {{"keyPath", "/k"}});
    EXPECT_EQ(r.kind, core::Reply::Kind::Error) << r.value.dump();
    return r.value.value("detail", "");
  }
  testing::TestHost host_;
  std::string old_path_;
};

TEST_F(FakeKeygenTest, FailuresAndTheTimeLimit) {
  // Text on stderr becomes the error detail, trimmed. The next script prints nothing, so the
  // detail falls back to the exit code.
  fake("echo '  /k: not a key file  ' >&2; exit 255");
  EXPECT_EQ(detail(), "/k: not a key file");
  fake("exit 1");
  EXPECT_EQ(detail(), "ssh-keygen exited with exit code: 1");
  fake("read line; echo \"256 SHA256:x got-$line\"");  // stdin is /dev/null: read ends at once
  EXPECT_EQ(host_.ok("key_fingerprint", {{"keyPath", "/k"}})["comment"], "got-");

  // The script would sleep for 30 seconds, so finishing in under 10 shows that the 300 ms limit
  // ended the wait and not the script itself.
  desktop_timing().ssh_keygen_limit = std::chrono::milliseconds(300);
  fake("sleep 30");
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(detail(), "failed to run ssh-keygen: ssh-keygen did not finish within 300 ms");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
}

}  // namespace
}  // namespace pallex::desktop
