#pragma once
// A Secret Service of the test program's own: a private D-Bus session bus and
// gnome-keyring on it, unlocked with a throw-away password, its keyrings in a
// temporary folder. The process's DBUS_SESSION_BUS_ADDRESS points at that bus
// from then on (GLib keeps one session bus connection per process, so the
// keyring lives as long as the test program). Both daemons are stopped by
// their ids when the program's tests end.

namespace pallex::testing {

// Starts the keyring once per test program (a GoogleTest environment); call it
// from a static initializer or before the first test that needs the store.
void use_private_keyring();

}  // namespace pallex::testing
