#pragma once
// The notification-area icon and its menu, as the application describes them.
// The window layer installs the real icon (a StatusNotifierItem on the session bus).

#include "core/result.hpp"

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::platform {

struct TrayMenuItem {
  enum class Kind { Item, Separator, Submenu };
  Kind kind = Kind::Item;
  std::string id;     // what a choice reports; empty for separators and submenus
  std::string label;
  std::vector<TrayMenuItem> children;  // submenus only
};

struct TrayIconImage {
  std::vector<std::uint8_t> rgba;
  std::uint32_t width = 0, height = 0;
};

struct TrayIconSettings {
  std::string id;
  std::string tooltip;
  std::optional<TrayIconImage> image;
};

struct TrayHandlers {
  std::function<void(const std::string& item_id)> menu_chosen;  // main thread
  std::function<void()> activated;                              // left click; main thread
};

class TrayIcon {
 public:
  virtual ~TrayIcon() = default;
  // Replaces the whole menu.
  virtual core::Result<void> set_menu(const std::vector<TrayMenuItem>& menu) = 0;
};

}  // namespace pallex::platform
