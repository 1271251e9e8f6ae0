#pragma once

namespace pallex::platform::gui {

// Opens the display named by DISPLAY for the toolkit; false when there is none.
bool init_toolkit();

// Makes GtkClipboard the program's clipboard (platform/clipboard.hpp). Needs a display.
void install_gtk_clipboard();

}  // namespace pallex::platform::gui
