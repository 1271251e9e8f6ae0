#pragma once
// A Secret Service of the test program's own: a private D-Bus session bus and
// gnome-keyring on it, unlocked with a throw-away password, its keyrings in a
// temporary folder. The process's DBUS_SESSION_BUS_ADDRESS points at that bus
// from then on (GLib keeps one session bus connection per process, so the
// keyring lives as long as the test program). Both daemons are stopped by
// their ids when the program's tests end, and die with the thread that started
// them when the program is killed (a test past its time limit).

#include "platform/launcher.hpp"
#include "support/temp_dir.hpp"

#include <optional>

namespace pallex::testing {

// Starts the keyring once per test program (a GoogleTest environment); call it
// from a static initializer or before the first test that needs the store.
void use_private_keyring();

// The bus and the keyring themselves, up once constructed (it throws when they
// do not come up), stopped when the object ends.
class PrivateKeyring {
 public:
  PrivateKeyring();
  ~PrivateKeyring();
  PrivateKeyring(const PrivateKeyring&) = delete;
  PrivateKeyring& operator=(const PrivateKeyring&) = delete;

  pid_t bus_pid() const { return bus_->pid(); }
  pid_t keyring_pid() const { return keyring_->pid(); }
  // The temporary folder of both (left behind by a killed process).
  const std::filesystem::path& dir() const { return dir_.path(); }

 private:
  TempDir dir_;
  std::optional<platform::ChildProcess> bus_;
  std::optional<platform::ChildProcess> keyring_;
};

}  // namespace pallex::testing
