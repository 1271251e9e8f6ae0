#pragma once

namespace pallex::platform::gui {

// Makes GtkClipboard the program's clipboard (platform/clipboard.hpp). Needs a display.
void install_gtk_clipboard();

}  // namespace pallex::platform::gui
