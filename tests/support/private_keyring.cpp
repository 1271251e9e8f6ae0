#include "support/private_keyring.hpp"

#include "support/peer_launcher.hpp"

#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace pallex::testing {

using namespace std::chrono_literals;

namespace {

// Reads the first line a child prints, waiting at most `limit`.
std::string read_first_line(int fd, std::chrono::milliseconds limit) {
  std::string line;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  char c;
  while (std::chrono::steady_clock::now() < deadline) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 100) <= 0) continue;
    if (::read(fd, &c, 1) != 1) break;
    if (c == '\n') return line;
    line += c;
  }
  throw std::runtime_error("dbus-daemon printed no address");
}

// The keyring takes its bus name a moment after it starts; on a machine busy
// with the rest of the suite that can take many seconds, so the wait is long
// and ends early only if the daemon has died.
void wait_for_service(platform::ChildProcess& keyring) {
  const auto deadline = std::chrono::steady_clock::now() + 90s;
  while (std::chrono::steady_clock::now() < deadline) {
    if (const auto status = keyring.try_wait())
      throw std::runtime_error("gnome-keyring-daemon exited with status " + std::to_string(*status));
    const auto probe = platform::Launcher("gdbus")
                           .args({"call", "--session", "--dest", "org.freedesktop.secrets", "--object-path",
                                  "/org/freedesktop/secrets", "--method", "org.freedesktop.Secret.Service.ReadAlias",
                                  "default"})
                           .output(30s);
    if (probe && probe->status == 0 && probe->stdout_text.find("/collection/") != std::string::npos) return;
    std::this_thread::sleep_for(200ms);
  }
  throw std::runtime_error("the private Secret Service did not come up");
}

// Starts the keyring before the first test and stops it after the last.
class KeyringEnvironment final : public ::testing::Environment {
 public:
  void SetUp() override { keyring_.emplace(); }
  void TearDown() override { keyring_.reset(); }

 private:
  std::optional<PrivateKeyring> keyring_;
};

}  // namespace

PrivateKeyring::PrivateKeyring() {
  const auto run = dir_ / "run";
  std::filesystem::create_directories(run);
  std::filesystem::permissions(run, std::filesystem::perms::owner_all);
  auto with_env = [&](platform::Launcher cmd) {
    return cmd.env("HOME", dir_.path().string())
        .env("XDG_DATA_HOME", (dir_ / "data").string())
        .env("XDG_RUNTIME_DIR", run.string());
  };

  // A bus of our own without service directories: a call to the Secret
  // Service before our keyring has its name must not start a second keyring
  // by activation, which could take the name with no unlocked collection.
  const auto bus_config = dir_ / "bus.conf";
  std::ofstream(bus_config) << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                               " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                               "<busconfig><type>session</type><listen>unix:dir="
                            << run.string()
                            << "</listen><policy context=\"default\"><allow send_destination=\"*\" eavesdrop=\"true\"/>"
                               "<allow eavesdrop=\"true\"/><allow own=\"*\"/></policy></busconfig>\n";
  auto bus = with_env(peer_launcher("dbus-daemon"))
                 .args({"--config-file=" + bus_config.string(), "--nofork", "--print-address=1"})
                 .stdout_mode(platform::Stdio::Pipe)
                 .spawn();
  if (!bus) throw std::runtime_error("cannot start dbus-daemon");
  bus_.emplace(std::move(*bus));
  const std::string address = read_first_line(bus_->stdout_fd(), 10s);
  ::setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1);

  auto keyring = with_env(peer_launcher("gnome-keyring-daemon"))
                     .env("DBUS_SESSION_BUS_ADDRESS", address)
                     .args({"--foreground", "--unlock", "--components=secrets"})
                     .stdin_mode(platform::Stdio::Pipe)
                     .spawn();
  if (!keyring) throw std::runtime_error("cannot start gnome-keyring-daemon");
  keyring_.emplace(std::move(*keyring));
  const std::string password = "keyring-password";
  if (::write(keyring_->stdin_fd(), password.data(), password.size()) != static_cast<ssize_t>(password.size()))
    throw std::runtime_error("cannot unlock gnome-keyring");
  keyring_->close_stdin();
  wait_for_service(*keyring_);
}

PrivateKeyring::~PrivateKeyring() {
  if (keyring_) keyring_->terminate(1000ms);
  if (bus_) bus_->terminate(1000ms);
}

void use_private_keyring() {
  static bool added = false;
  if (added) return;
  added = true;
  ::testing::AddGlobalTestEnvironment(new KeyringEnvironment);
}

}  // namespace pallex::testing
