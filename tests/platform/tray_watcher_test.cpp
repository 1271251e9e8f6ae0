// The tray icon and the desktop's StatusNotifierWatcher on a private session
// bus (run under dbus-run-session): a watcher that is there at start, one
// that appears only later and one that goes away and comes back each get the
// item registered. The watcher here is the test's own, on a connection of its own.

#include "platform/gui/tray_sni.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

namespace pallex::platform::gui {
namespace {

using namespace std::chrono_literals;

constexpr const char* kWatcherXml = R"XML(
<node>
  <interface name="org.kde.StatusNotifierWatcher">
    <method name="RegisterStatusNotifierItem"><arg name="service" type="s" direction="in"/></method>
  </interface>
</node>
)XML";

// Runs the default main context until `done` or the time is up.
bool spin_until(const std::function<bool()>& done, std::chrono::milliseconds limit = 5000ms) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (!done()) {
    if (std::chrono::steady_clock::now() > until) return false;
    g_main_context_iteration(nullptr, FALSE);
    g_usleep(2000);
  }
  return true;
}

// A StatusNotifierWatcher that records every item registered with it.
class FakeWatcher {
 public:
  FakeWatcher() {
    GError* error = nullptr;
    bus_ = g_dbus_connection_new_for_address_sync(
        g_getenv("DBUS_SESSION_BUS_ADDRESS"),
        GDBusConnectionFlags(G_DBUS_CONNECTION_FLAGS_AUTHENTICATION_CLIENT | G_DBUS_CONNECTION_FLAGS_MESSAGE_BUS_CONNECTION),
        nullptr, nullptr, &error);
    EXPECT_TRUE(bus_) << (error ? error->message : "");
    info_ = g_dbus_node_info_new_for_xml(kWatcherXml, nullptr);
    static const GDBusInterfaceVTable vtable = {&FakeWatcher::on_call, nullptr, nullptr, {}};
    object_ = g_dbus_connection_register_object(bus_, "/StatusNotifierWatcher", info_->interfaces[0], &vtable, this,
                                                nullptr, nullptr);
  }
  ~FakeWatcher() {
    disappear();
    g_dbus_connection_unregister_object(bus_, object_);
    g_dbus_node_info_unref(info_);
    g_object_unref(bus_);
  }

  // Takes the watcher's well-known name (and waits until the bus says so).
  void appear() {
    bool owned = false;
    owner_ = g_bus_own_name_on_connection(bus_, "org.kde.StatusNotifierWatcher", G_BUS_NAME_OWNER_FLAGS_NONE,
                                          [](GDBusConnection*, const gchar*, gpointer p) { *static_cast<bool*>(p) = true; },
                                          nullptr, &owned, nullptr);
    ASSERT_TRUE(spin_until([&] { return owned; })) << "the watcher's name was not granted";
  }
  void disappear() {
    if (!owner_) return;
    g_bus_unown_name(owner_);
    owner_ = 0;
    g_dbus_connection_flush_sync(bus_, nullptr, nullptr);
  }

  std::vector<std::string> registered;

 private:
  static void on_call(GDBusConnection*, const gchar*, const gchar*, const gchar*, const gchar* method,
                      GVariant* params, GDBusMethodInvocation* invocation, gpointer user) {
    auto* self = static_cast<FakeWatcher*>(user);
    if (std::string(method) == "RegisterStatusNotifierItem") {
      const gchar* service = nullptr;
      g_variant_get(params, "(&s)", &service);
      self->registered.emplace_back(service);
    }
    g_dbus_method_invocation_return_value(invocation, nullptr);
  }

  GDBusConnection* bus_ = nullptr;
  GDBusNodeInfo* info_ = nullptr;
  guint object_ = 0;
  guint owner_ = 0;
};

std::shared_ptr<TrayIcon> make_tray() {
  auto tray = create_status_notifier({"main-tray", "Pallex", std::nullopt},
                                     {{TrayMenuItem::Kind::Item, "tray-quit", "退出", {}}}, {});
  EXPECT_TRUE(tray) << (tray ? "" : core::fmt_app_error(tray.error()));
  return tray ? *tray : nullptr;
}

const std::string kItemName = "org.kde.StatusNotifierItem-" + std::to_string(::getpid()) + "-1";

TEST(TrayWatcher, TheItemRegistersWithAWatcherThatAppearsLaterAndAgainAfterItCameBack) {
  FakeWatcher watcher;
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  // No watcher yet: nothing to register with, and the item waits.
  spin_until([] { return false; }, 200ms);
  EXPECT_TRUE(watcher.registered.empty());

  watcher.appear();
  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); })) << "not registered with a watcher that came later";
  EXPECT_EQ(watcher.registered, std::vector<std::string>{kItemName});

  // The tray host restarts: the new watcher gets the item too.
  watcher.disappear();
  spin_until([] { return false; }, 200ms);
  watcher.registered.clear();
  watcher.appear();
  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); })) << "not registered again after a restart";
  EXPECT_EQ(watcher.registered, std::vector<std::string>{kItemName});
}

TEST(TrayWatcher, AWatcherThatIsAlreadyThereGetsTheItemOnce) {
  FakeWatcher watcher;
  watcher.appear();
  auto tray = make_tray();
  ASSERT_TRUE(tray);
  ASSERT_TRUE(spin_until([&] { return !watcher.registered.empty(); }));
  spin_until([] { return false; }, 200ms);
  EXPECT_EQ(watcher.registered, std::vector<std::string>{kItemName});
}

}  // namespace
}  // namespace pallex::platform::gui
