/*
 * Accepts a caller by address prefix; an empty origin is refused, since every address starts with
 * it.
 */
#include "platform/gui/bridge_caller.hpp"

namespace pallex::platform::gui {

bool is_own_page_caller(std::string_view page_origin, std::string_view view_uri, const BridgeFrame& frame) {
  if (page_origin.empty()) return false;
  return frame.top && view_uri.starts_with(page_origin) && frame.href.starts_with(page_origin);
}

}  // namespace pallex::platform::gui
