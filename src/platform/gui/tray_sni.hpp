#pragma once
#include "platform/tray.hpp"

namespace pallex::platform::gui {

// Publishes a StatusNotifierItem with a D-Bus menu on the session bus and
// registers it with the desktop's watcher when there is one. Main thread.
core::Result<std::shared_ptr<TrayIcon>> create_status_notifier(const TrayIconSettings& settings,
                                                               const std::vector<TrayMenuItem>& menu,
                                                               TrayHandlers handlers);

}  // namespace pallex::platform::gui
