// The system proxy as the page and the proxy choice see it: the desktop's
// GSettings (an in-memory backend, set here as a user would), else the
// environment.
#include "platform/system_proxy.hpp"
#include "ssh/system_proxy_events.hpp"
#include "support/test_host.hpp"

#include <gio/gio.h>
#include <gtest/gtest.h>

#include <cstdlib>

namespace pallex::ssh {
namespace {

using core::Json;
using pallex::testing::TestHost;

// Set before GIO picks its settings backend.
const bool memory_backend = (::setenv("GSETTINGS_BACKEND", "memory", 1), true);

struct DesktopProxy {
  GSettings* root = g_settings_new("org.gnome.system.proxy");
  ~DesktopProxy() {
    for (const char* key : {"mode", "use-same-proxy"}) g_settings_reset(root, key);
    for (const char* child : {"http", "https", "socks"}) {
      GSettings* c = g_settings_get_child(root, child);
      for (const char* key : {"host", "port"}) g_settings_reset(c, key);
      if (std::string_view(child) == "http")
        for (const char* key : {"use-authentication", "authentication-user", "authentication-password"})
          g_settings_reset(c, key);
      g_object_unref(c);
    }
    g_object_unref(root);
  }
  void set(const char* child, const char* host, int port) {
    GSettings* c = g_settings_get_child(root, child);
    g_settings_set_string(c, "host", host);
    g_settings_set_int(c, "port", port);
    g_object_unref(c);
  }
};

TEST(SystemProxySnapshot, DesktopSettingsThenEnvironment) {
  ASSERT_TRUE(memory_backend);
  ::unsetenv("http_proxy");
  ::unsetenv("HTTP_PROXY");
  ::unsetenv("https_proxy");
  ::unsetenv("HTTPS_PROXY");
  ::unsetenv("all_proxy");
  ::unsetenv("ALL_PROXY");
  TestHost host;
  DesktopProxy desktop;
  EXPECT_EQ(host.ok("system_proxy_snapshot"), Json::parse(R"({"http":null,"https":null,"socks":null,"enabled":false})"));

  // Nothing on the desktop: the environment.
  ::setenv("https_proxy", "http://127.0.0.1:3128", 1);
  EXPECT_EQ(host.ok("system_proxy_snapshot")["https"], Json::parse(R"({"kind":"http","host":"127.0.0.1","port":3128})"));

  // A manual desktop setting wins; the HTTP proxy serves HTTPS too; the password never leaves.
  g_settings_set_string(desktop.root, "mode", "manual");
  desktop.set("http", "127.0.0.2", 8080);
  desktop.set("socks", "127.0.0.3", 1080);
  GSettings* http = g_settings_get_child(desktop.root, "http");
  g_settings_set_boolean(http, "use-authentication", TRUE);
  g_settings_set_string(http, "authentication-user", "u");
  g_settings_set_string(http, "authentication-password", "secret-pw");
  g_object_unref(http);
  const Json snap = host.ok("system_proxy_snapshot");
  EXPECT_EQ(snap, Json::parse(R"({"http":{"kind":"http","host":"127.0.0.2","port":8080,"username":"u"},
      "https":{"kind":"http","host":"127.0.0.2","port":8080,"username":"u"},
      "socks":{"kind":"socks5","host":"127.0.0.3","port":1080},"enabled":true})"));
  EXPECT_EQ(platform::system_proxy_snapshot().http->password, "secret-pw");  // kept for the connection itself

  // A host without a usable port, or automatic configuration, is reported as unusable.
  desktop.set("http", "127.0.0.2", 0);
  desktop.set("socks", "", 0);
  auto broken = platform::system_proxy_snapshot();
  EXPECT_FALSE(broken.enabled);
  EXPECT_EQ(broken.unusable, std::vector<std::string>{"org.gnome.system.proxy.http"});
  g_settings_set_string(desktop.root, "mode", "auto");
  EXPECT_EQ(platform::system_proxy_snapshot().unusable.size(), 1u);
  ::unsetenv("https_proxy");
}

TEST(SystemProxySnapshot, OneEventPerChangeOfTheSnapshot) {
  TestHost host;
  DesktopProxy desktop;
  start_system_proxy_events();
  // Setting a proxy while the desktop's mode is "none" changes nothing.
  desktop.set("socks", "127.0.0.4", 1080);
  g_settings_set_string(desktop.root, "mode", "manual");
  const auto changed = host.wait_event_named("system-proxy-changed");
  ASSERT_TRUE(changed);
  EXPECT_EQ(changed->payload["socks"], Json::parse(R"({"kind":"socks5","host":"127.0.0.4","port":1080})"));
  host.run_main_for(std::chrono::milliseconds(300));
  EXPECT_EQ(host.events_named("system-proxy-changed").size(), 1u);

  g_settings_set_string(desktop.root, "mode", "none");
  const auto cleared = host.wait_event_named("system-proxy-changed");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->payload["enabled"], false);
}

}  // namespace
}  // namespace pallex::ssh
