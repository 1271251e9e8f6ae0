// The loopback peers that every SSH test relies on.
#include "fixtures/dropbear.hpp"
#include "fixtures/proxies.hpp"
#include "fixtures/ssh_agent.hpp"
#include "fixtures/sshd.hpp"
#include "support/private_keyring.hpp"

#include <gtest/gtest.h>
#include <signal.h>

#include <cerrno>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

namespace pallex::testing {
namespace {

std::string ssh_run(const SshdFixture& sshd, const std::filesystem::path& key, const std::string& command) {
  return run_tool("ssh", {"-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=no", "-o",
                          "UserKnownHostsFile=/dev/null", "-o", "LogLevel=ERROR", "-i", key.string(), "-p",
                          std::to_string(sshd.port()), SshdFixture::user() + "@" + sshd.address(), command});
}

TEST(SshdFixture, KeyLoginsWorkOnSeveralAddressesAtOnce) {
  TempDir keys;
  const auto key = make_key_pair(keys.path(), "id_ed25519");
  SshdFixture a(SshdOptions::at("127.0.0.2"));
  SshdFixture b(SshdOptions::at("127.0.0.3"));
  for (auto* sshd : {&a, &b}) {
    sshd->authorize(first_line(key.string() + ".pub"));
    EXPECT_EQ(ssh_run(*sshd, key, "echo ok"), "ok\n");
  }
}

TEST(DropbearFixture, PasswordLoginsRunCommandsAndStopEndsTheServer) {
  DropbearFixture dropbear;
  EXPECT_EQ(dropbear.host_key_fingerprint().rfind("SHA256:", 0), 0u);
  // dropbear's own client, which takes the password from its environment.
  auto out = platform::Launcher("dbclient")
                 .args({"-y", "-p", std::to_string(dropbear.port()), SshdFixture::user() + "@" + dropbear.address(),
                        "echo ok; echo $SHELL"})
                 .env("DROPBEAR_PASSWORD", SshdFixture::password())
                 .output();
  ASSERT_TRUE(out) << core::fmt_app_error(out.error());
  EXPECT_EQ(out->stdout_text, "ok\n/bin/sh\n") << out->stderr_text;
  // Stopping ends exactly the server's own process (its port may be taken at
  // once by a test running beside this one, so the port says nothing here).
  const pid_t pid = dropbear.pid();
  ASSERT_GT(pid, 0);
  dropbear.stop();
  errno = 0;
  EXPECT_EQ(::kill(pid, 0), -1);
  EXPECT_EQ(errno, ESRCH);
}

TEST(SshdFixture, RestartKeepsThePortAndChangesTheHostKey) {
  SshdFixture sshd;
  const auto port = sshd.port();
  const auto before = sshd.host_key_fingerprint();
  ASSERT_EQ(before.rfind("SHA256:", 0), 0u) << before;
  sshd.restart_with_new_host_key();
  EXPECT_EQ(sshd.port(), port);
  EXPECT_NE(sshd.host_key_fingerprint(), before);
  sshd.stop();
  EXPECT_FALSE(tcp_accepts(sshd.address(), port));
}

// Whether `pid` has ended (gone, or a zombie nobody has reaped yet) within `limit`.
bool ends_within(pid_t pid, std::chrono::seconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    const std::string stat = read_text("/proc/" + std::to_string(pid) + "/stat");
    const auto state_at = stat.rfind(')');
    if (stat.empty() || (state_at + 2 < stat.size() && (stat[state_at + 2] == 'Z' || stat[state_at + 2] == 'X')))
      return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

TEST(SshdFixture, PeersDieWithTheirTestProcess) {
  // A test process killed with its peers up: they must not outlive it, or
  // ctest waits for an orphan that holds the test's output open. (ssh-agent
  // is set-group-ID, which would clear the signal as it starts.)
  (void)SshdFixture::password();
  TempDir dir;
  const auto pid_file = dir / "peers.pid";
  EXPECT_EXIT(
      {
        SshdFixture sshd;
        SshAgentFixture agent;
        std::ofstream(pid_file) << sshd.pid() << " " << agent.pid() << "\n"
                                << sshd.dir().path().string() << "\n"
                                << std::filesystem::path(agent.socket_path()).parent_path().string() << "\n";
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::istringstream written(read_text(pid_file));
  pid_t sshd = -1, agent = -1;
  ASSERT_TRUE(written >> sshd >> agent);
  // The killed process left its peers' folders behind.
  for (std::string left; written >> left;) std::filesystem::remove_all(left);
  EXPECT_TRUE(ends_within(sshd, std::chrono::seconds(10))) << "sshd " << sshd << " outlived its test";
  EXPECT_TRUE(ends_within(agent, std::chrono::seconds(10))) << "ssh-agent " << agent << " outlived its test";
}

TEST(PrivateKeyringFixture, DaemonsDieWithTheirTestProcess) {
  // A test killed at its time limit with the keyring up: its bus and keyring
  // must not outlive it.
  TempDir dir;
  const auto pid_file = dir / "daemons.pid";
  EXPECT_EXIT(
      {
        PrivateKeyring keyring;
        const auto name = [](pid_t pid) { return read_text("/proc/" + std::to_string(pid) + "/comm"); };
        std::ofstream(pid_file) << keyring.bus_pid() << " " << keyring.keyring_pid() << "\n"
                                << name(keyring.bus_pid()) << name(keyring.keyring_pid())
                                << keyring.dir().string() << "\n";
        ::kill(::getpid(), SIGKILL);
      },
      ::testing::KilledBySignal(SIGKILL), "");
  std::istringstream written(read_text(pid_file));
  pid_t bus = -1, keyring = -1;
  std::string bus_name, keyring_name, left;
  ASSERT_TRUE(written >> bus >> keyring >> bus_name >> keyring_name >> left) << read_text(pid_file);
  std::filesystem::remove_all(left);  // the killed process left the keyring's folder behind
  EXPECT_EQ(bus_name, "dbus-daemon");
  EXPECT_TRUE(keyring_name.starts_with("gnome-keyring")) << keyring_name;
  EXPECT_TRUE(ends_within(bus, std::chrono::seconds(10))) << "dbus-daemon " << bus << " outlived its test";
  EXPECT_TRUE(ends_within(keyring, std::chrono::seconds(10))) << "gnome-keyring-daemon " << keyring
                                                               << " outlived its test";
}

TEST(ProxyFixtures, StartAndStop) {
  HttpConnectProxy http(ProxyCredentials{"u", "p"});
  Socks5Proxy socks(true);
  EXPECT_TRUE(tcp_accepts(http.address(), http.port()));
  EXPECT_TRUE(tcp_accepts(socks.address(), socks.port()));
  // Stopping ends exactly the proxy's own process, and it is gone when stop
  // returns. (Its port may be taken at once by a test running beside this one,
  // so the port says nothing here.)
  const pid_t http_pid = http.pid();
  const pid_t socks_pid = socks.pid();
  ASSERT_GT(http_pid, 0);
  ASSERT_GT(socks_pid, 0);
  http.stop();
  socks.stop();
  for (const pid_t pid : {http_pid, socks_pid}) {
    errno = 0;
    EXPECT_EQ(::kill(pid, 0), -1) << pid;
    EXPECT_EQ(errno, ESRCH) << pid;
  }
}

}  // namespace
}  // namespace pallex::testing
