#pragma once

namespace pallex::platform::gui {

// Makes GTK's file chooser the program's file dialogs (platform/file_dialogs.hpp).
// Each dialog is built and answered on the main thread. Needs a display.
void install_gtk_file_dialogs();

}  // namespace pallex::platform::gui
