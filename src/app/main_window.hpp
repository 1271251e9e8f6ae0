#pragma once
// Bringing the window "main" to the front (unminimized, shown, focused), for
// the tray and a second start. The window layer installs how; without a
// window it does nothing.

#include <functional>

namespace pallex::app {

void set_main_window_presenter(std::function<void()> presenter);
void show_main_window();

}  // namespace pallex::app
