#pragma once
// The GTK host of child web views (inside the window layer only): views in an
// overlay over the main view, each in its own ephemeral web context without
// the page's scheme or bridge, so an outside page can neither load the
// application's files nor speak to the application.

#include "platform/child_views.hpp"

#include <optional>
#include <string>

typedef struct _GtkOverlay GtkOverlay;

namespace pallex::platform::gui {

// Installs the host over `overlay` (whose main child is the page's view); the window layer calls it.
void install_child_view_host(GtkOverlay* overlay);

// Where a child view is placed now and whether it is shown (for tests).
struct ChildViewPlacement {
  ViewRect rect;
  bool visible = false;
};
std::optional<ChildViewPlacement> child_view_placement(const std::string& label);

}  // namespace pallex::platform::gui
