#pragma once
// The tray menu: fixed entries, the page's SSH hosts and plugin items, and
// what a choice does (show the window, tell the page, quit).

#include "core/json.hpp"
#include "platform/tray.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallex::app {

struct TrayHost {
  std::string id;
  std::string label;
  static std::optional<TrayHost> from_json_arg(const core::Json& v, std::string& error);
};

struct TrayPluginItem {
  std::string id;
  std::string label;
  static std::optional<TrayPluginItem> from_json_arg(const core::Json& v, std::string& error);
};

// The tray's managed state; each part behind its own lock, never two held together.
class TrayState {
 public:
  void set_hosts(std::vector<TrayHost> hosts);
  void set_plugin_items(std::vector<TrayPluginItem> items);
  std::vector<TrayHost> hosts() const;
  std::vector<TrayPluginItem> plugin_items() const;
  void set_icon(std::shared_ptr<platform::TrayIcon> icon);
  std::shared_ptr<platform::TrayIcon> icon() const;

 private:
  mutable std::mutex hosts_mutex_, items_mutex_, icon_mutex_;
  std::vector<TrayHost> hosts_;
  std::vector<TrayPluginItem> items_;
  std::shared_ptr<platform::TrayIcon> icon_;
};

TrayState& tray_state();

// The menu for the given lists, top to bottom.
std::vector<platform::TrayMenuItem> tray_menu_layout(const std::vector<TrayHost>& hosts,
                                                     const std::vector<TrayPluginItem>& items);

// Builds the menu from the state and puts it on the icon (when there is one).
core::Result<void> rebuild_tray_menu();

// A chosen menu entry / a left click on the icon.
void handle_tray_menu_event(const std::string& id);
void handle_tray_icon_activated();

// How the tray quits the program (installed by start-up).
void set_tray_quit(std::function<void()> quit);

// The fixed menu ids and the tray's id.
inline constexpr const char* kTrayId = "main-tray";

}  // namespace pallex::app
