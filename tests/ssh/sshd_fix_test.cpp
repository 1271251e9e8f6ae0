// The remote forward probe and the sshd fix, run on a real sshd whose exec
// commands each run in a private user and mount namespace where the test's
// own copy of an sshd configuration is mounted over /etc/ssh (the remote user
// is root there). `sshd -T` on that copy is the judge of what took effect.

#include "session_fixture.hpp"
#include "ssh/sshd_fix/gateway_ports.hpp"
#include "support/files.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <pwd.h>
#include <unistd.h>
#include <fstream>

namespace pallex::ssh {
namespace {

namespace fs = std::filesystem;
using pallex::testing::SshdFixture;
using pallex::testing::SshdOptions;

std::string run_local(const std::string& command) {
  std::string out;
  FILE* pipe = ::popen(command.c_str(), "r");
  char buf[4096];
  while (auto n = std::fread(buf, 1, sizeof buf, pipe)) out.append(buf, n);
  ::pclose(pipe);
  return out;
}

void write_text(const fs::path& path, const std::string& text) {
  std::ofstream(path, std::ios::trunc) << text;
  fs::permissions(path, fs::perms::all & ~(fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec));
}

// A private /etc/ssh for the test sshd's exec commands.
class PrivateSshdConfig {
 public:
  PrivateSshdConfig() {
    fs::permissions(dir_.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    fs::create_directories(etc() / "sshd_config.d");
    run_local("ssh-keygen -q -t ed25519 -N '' -f " + (etc() / "ssh_host_ed25519_key").string());
    for (const auto& p : {etc(), etc() / "sshd_config.d", etc() / "ssh_host_ed25519_key",
                          etc() / "ssh_host_ed25519_key.pub"})
      own(p);
    // Every exec runs in a new user and mount namespace with this copy over /etc/ssh.
    // sshd -t also wants its privilege-separation folder owned by root: a private one.
    write_text(wrapper(), "#!/bin/sh\nexec unshare -rm sh -c 'mount --bind \"$0\" /etc/ssh && "
                          "mount -t tmpfs -o mode=755 tmpfs /run/sshd && "
                          "PATH=/usr/sbin:/usr/bin:/sbin:/bin && export PATH && exec sh -c \"$SSH_ORIGINAL_COMMAND\"' " +
                              etc().string() + "\n");
    fs::permissions(wrapper(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                   fs::perms::others_read | fs::perms::others_exec);
  }

  static void own(const fs::path& path) {
    const passwd* user = ::getpwnam(SshdFixture::user().c_str());
    if (!user || ::chown(path.c_str(), user->pw_uid, user->pw_gid) != 0)
      throw std::runtime_error("cannot give " + path.string() + " to the test user");
  }

  fs::path etc() const { return dir_ / "etc_ssh"; }
  fs::path wrapper() const { return dir_ / "wrap.sh"; }
  fs::path config() const { return etc() / "sshd_config"; }
  fs::path drop_in() const { return etc() / "sshd_config.d" / "pallex-gatewayports.conf"; }

  // Written as the server's root would own it: by the test user, who is root in its namespace.
  void write(const fs::path& path, const std::string& text) const {
    write_text(path, text);
    own(path);
  }

  // What sshd makes of the copy, as the judge sees it (in the same kind of
  // namespace as the remote commands): "gatewayports <value>".
  std::string effective_gateway_ports() const {
    const auto out = run_local("su " + SshdFixture::user() + " -s /bin/sh -c 'unshare -rm sh -c \"mount --bind " +
                               etc().string() + " /etc/ssh && mount -t tmpfs -o mode=755 tmpfs /run/sshd && " +
                               "/usr/sbin/sshd -T 2>&1\"' | grep -i '^gatewayports'");
    return out.substr(0, out.find('\n'));
  }

 private:
  pallex::testing::TempDir dir_;
};

constexpr const char* kHead = "KbdInteractiveAuthentication no\nUsePAM yes\nX11Forwarding yes\n";

class SshdFixTest : public ::testing::Test {
 protected:
  SshdFixTest() : sshd_(options()) {}
  void SetUp() override { session_ = testing::open_test_session(sshd_); }
  void TearDown() override { core::block_on(close_ssh_session(session_)); }

  SshdOptions options() {
    SshdOptions o;
    o.extra_config = {"ForceCommand " + config_.wrapper().string()};
    return o;
  }
  core::Result<RemoteForwardFixResult> fix() { return core::block_on(apply_remote_forward_config(session_->id())); }
  RemoteForwardProbe probe(const std::string& bind_host) {
    auto p = core::block_on(probe_remote_forward(session_->id(), bind_host));
    if (!p) throw std::runtime_error(core::fmt_app_error(p.error()));
    return *p;
  }

  pallex::testing::TestHost host_;
  PrivateSshdConfig config_;
  SshdFixture sshd_;
  std::shared_ptr<SshSession> session_;
};

TEST_F(SshdFixTest, ProbeReadsTheServersSettingsAndJudgesTheBindHost) {
  config_.write(config_.config(), kHead);
  auto p = probe("0.0.0.0");
  EXPECT_TRUE(p.sshd_t_succeeded);
  EXPECT_EQ(p.sshd_t_error, std::nullopt);
  EXPECT_EQ(p.gateway_ports, "no");
  EXPECT_EQ(p.allow_tcp_forwarding, "yes");
  EXPECT_FALSE(p.bind_host_supported);
  EXPECT_EQ(p.limitation_message,
            "Server GatewayPorts=no; remote binds to 0.0.0.0 will silently fall back to 127.0.0.1.");
  EXPECT_TRUE(p.can_auto_fix);  // root in its namespace
  EXPECT_TRUE(probe(" LocalHost ").bind_host_supported);
}

TEST_F(SshdFixTest, DropInFormWhenTheConfigIncludesItsFolder) {
  config_.write(config_.config(), std::string("Include /etc/ssh/sshd_config.d/*.conf\n") + kHead);
  auto fixed = fix();
  ASSERT_TRUE(fixed) << core::fmt_app_error(fixed.error());
  EXPECT_EQ(fixed->written_to, "/etc/ssh/sshd_config.d/pallex-gatewayports.conf");
  EXPECT_TRUE(fixed->reloaded_via == "none" || fixed->reloaded_via == "hup" || fixed->reloaded_via == "systemctl");
  EXPECT_EQ(config_.effective_gateway_ports(), "gatewayports clientspecified");
  EXPECT_TRUE(fs::exists(config_.drop_in()));
  EXPECT_FALSE(fs::exists(config_.drop_in().string() + ".pallex.prev"));
  EXPECT_EQ(probe("0.0.0.0").limitation_message, "Server will honour the requested bind host.");
  // Again: same outcome, nothing left behind.
  ASSERT_TRUE(fix());
  EXPECT_EQ(config_.effective_gateway_ports(), "gatewayports clientspecified");
  EXPECT_FALSE(fs::exists(config_.drop_in().string() + ".pallex.prev"));
}

TEST_F(SshdFixTest, InlineFormLeavesMatchBlocksAloneAndKeepsTheFirstBackup) {
  const std::string match_block = "Match User someone\n  GatewayPorts yes\n  X11Forwarding no\n";
  const std::string original = std::string(kHead) + "GatewayPorts no\n" + match_block;
  config_.write(config_.config(), original);
  auto fixed = fix();
  ASSERT_TRUE(fixed) << core::fmt_app_error(fixed.error());
  EXPECT_EQ(fixed->written_to, "/etc/ssh/sshd_config");
  EXPECT_EQ(config_.effective_gateway_ports(), "gatewayports clientspecified");
  const auto after_first = pallex::testing::read_file(config_.config());
  EXPECT_EQ(after_first, std::string(kHead) + "GatewayPorts clientspecified\n" + match_block);
  EXPECT_EQ(pallex::testing::read_file(config_.config().string() + ".pallex.bak"), original);

  // A second run keeps the first backup: it still holds the configuration from before any fix.
  ASSERT_TRUE(fix());
  EXPECT_EQ(pallex::testing::read_file(config_.config()), after_first);
  EXPECT_EQ(pallex::testing::read_file(config_.config().string() + ".pallex.bak"), original);
  EXPECT_FALSE(fs::exists(config_.config().string() + ".pallex.prev"));
}

TEST_F(SshdFixTest, InlineFormWithoutAGlobalSettingAddsItBeforeTheFirstMatchBlock) {
  const std::string match_block = "Match User someone\n  GatewayPorts yes\n";
  config_.write(config_.config(), std::string(kHead) + match_block);
  ASSERT_TRUE(fix());
  EXPECT_EQ(pallex::testing::read_file(config_.config()),
            std::string(kHead) +
                "# Added by Pallex so -R tunnel binds honour the client-requested host.\nGatewayPorts clientspecified\n" +
                match_block);
  EXPECT_EQ(config_.effective_gateway_ports(), "gatewayports clientspecified");
}

TEST_F(SshdFixTest, ARejectedOrIneffectiveChangeIsRolledBack) {
  // sshd -t fails: the configuration is put back exactly as it was.
  const std::string broken = std::string(kHead) + "NoSuchKeyword yes\n";
  config_.write(config_.config(), broken);
  auto rejected = fix();
  ASSERT_FALSE(rejected);
  EXPECT_EQ(core::fmt_app_error(rejected.error())
                .rfind("error.fallback: remote sshd rejected the new config; rolled back. validator output: ", 0),
            0u);
  EXPECT_NE(core::fmt_app_error(rejected.error()).find("NoSuchKeyword"), std::string::npos);
  EXPECT_EQ(pallex::testing::read_file(config_.config()), broken);
  EXPECT_FALSE(fs::exists(config_.config().string() + ".pallex.prev"));

  // The drop-in form with an earlier drop-in that sets GatewayPorts first: sshd -t
  // accepts it, but sshd -T shows the change had no effect, so it is undone.
  config_.write(config_.config(), std::string("Include /etc/ssh/sshd_config.d/*.conf\n") + kHead);
  config_.write(config_.etc() / "sshd_config.d" / "00-first.conf", "GatewayPorts no\n");
  auto ineffective = fix();
  ASSERT_FALSE(ineffective);
  EXPECT_EQ(core::fmt_app_error(ineffective.error()),
            "error.fallback: sshd -T reports GatewayPorts no after the change, not clientspecified; rolled back");
  EXPECT_FALSE(fs::exists(config_.drop_in()));
  EXPECT_EQ(config_.effective_gateway_ports(), "gatewayports no");
}

TEST(SshdFixWithoutRights, AUserWithoutRootOrSudoTouchesNothing) {
  pallex::testing::TestHost host;
  SshdFixture sshd;
  auto session = testing::open_test_session(sshd);
  auto fixed = core::block_on(apply_remote_forward_config(session->id()));
  ASSERT_FALSE(fixed);
  EXPECT_EQ(core::fmt_app_error(fixed.error()),
            "error.fallback: Remote user is not root and does not have passwordless sudo; cannot auto-fix "
            "GatewayPorts.");
  auto probe = core::block_on(probe_remote_forward(session->id(), "0.0.0.0"));
  ASSERT_TRUE(probe);
  EXPECT_FALSE(probe->can_auto_fix);
  core::block_on(close_ssh_session(session));
}

TEST(RemoteForwardProbeOutput, SettingsVerdictsAndErrorText) {
  auto s = parse_sshd_forward_settings("gatewayports clientspecified\nAllowTcpForwarding Local\n");
  EXPECT_TRUE(s.found);
  EXPECT_EQ(s.gateway_ports, "clientspecified");
  EXPECT_EQ(s.allow_tcp_forwarding, "local");
  EXPECT_FALSE(parse_sshd_forward_settings("gatewayports\n").found);

  EXPECT_TRUE(classify_remote_bind_host("10.0.0.1", s).supported);
  const auto loopback = classify_remote_bind_host(" LocalHost ", s);
  EXPECT_FALSE(loopback.supported);
  EXPECT_EQ(loopback.message, "Server has AllowTcpForwarding=local; remote binds to loopback will be rejected.");
  EXPECT_EQ(classify_remote_bind_host("0.0.0.0", {}).message,
            "Server GatewayPorts=no; remote binds to 0.0.0.0 will silently fall back to 127.0.0.1.");

  EXPECT_EQ(probe_error_text(1, " \n", std::string(1000, 'e'))->size(), 400u);
  EXPECT_EQ(probe_error_text(1, "gatewayports no", "oops"), std::nullopt);
  EXPECT_EQ(probe_error_text(0, "", "oops"), std::nullopt);
}

}  // namespace
}  // namespace pallex::ssh
