#pragma once
// Who may speak through the bridge: only the top frame of the main view, and
// only while both the view and that frame show the application's own page.
// The bridge script reports its frame from the isolated world it runs in,
// where the page's own scripts cannot change what it sees.

#include <string_view>

namespace pallex::platform::gui {

// What the bridge script says of the frame a message came from.
struct BridgeFrame {
  bool top = false;        // the frame is the view's top frame
  std::string_view href;   // the frame's address
};

// Whether a message from `frame` comes from the application's page, the view
// showing `view_uri`; `page_origin` is "<scheme>://<host>/".
bool is_own_page_caller(std::string_view page_origin, std::string_view view_uri, const BridgeFrame& frame);

}  // namespace pallex::platform::gui
