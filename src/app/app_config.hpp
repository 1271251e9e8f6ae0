#pragma once
// The application configuration, fixed when the program is built: identity,
// the one window "main", the page's security settings, build and plugin settings.

#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::app {

struct WindowConfig {
  std::string label = "main";
  bool create = true;
  std::string url = "index.html";
  std::string title;
  double width = 1320, height = 840;
  double min_width = 960, min_height = 600;
  std::optional<double> max_width, max_height;
  bool center = false;
  bool resizable = true, maximizable = true, minimizable = true, closable = true;
  bool fullscreen = false, maximized = false;
  bool visible = true, focus = true, focusable = true;
  bool decorations = false;
  bool shadow = true;
  bool transparent = true;
  bool drag_drop_enabled = false;
  bool always_on_top = false, always_on_bottom = false, skip_taskbar = false;
  bool incognito = false;
  bool zoom_hotkeys_enabled = false;
  bool use_https_scheme = false;
  bool javascript_disabled = false;
};

struct SecurityConfig {
  std::string csp;
  std::vector<std::string> dangerous_disable_asset_csp_modification;  // directives sent as configured
  std::vector<std::string> asset_scope;
  bool freeze_prototype = false;
};

struct BuildConfig {
  std::string dev_url;
  std::string frontend_dist;
};

struct AppConfig {
  std::string product_name;
  std::string version;
  std::string identifier;
  std::vector<WindowConfig> windows;
  SecurityConfig security;
  BuildConfig build;
  core::Json plugins;  // {"updater": {"endpoints": [...], "pubkey": "..."}}
};

// The program's configuration, as built into it.
AppConfig make_app_config();

// The window labelled `label`, or null.
const WindowConfig* find_window(const AppConfig& config, const std::string& label);

}  // namespace pallex::app
