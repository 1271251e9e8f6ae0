#pragma once
// Web panes: outside pages (http and https only) in child web views over the
// main window, named by the page's pane id. The window's registry of views is
// the only record of panes; nothing is kept here.

#include "core/json.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>

namespace pallex::desktop {

// A pane's rectangle in logical pixels relative to the main window's content.
struct Bounds {
  double x = 0, y = 0, width = 0, height = 0;
  // For the argument reader: all four keys required, unknown keys ignored.
  static std::optional<Bounds> from_json_arg(const core::Json& value, std::string& error);
};

// "workspace access required" unless the caller is the main view; "invalid
// web pane bounds" for a value that is not finite or a negative size.
core::Result<void> check_web_pane_request(const std::string& caller_label, const Bounds& bounds);

// "web-pane-" + id.
std::string web_pane_label(const std::string& id);

// Parses `text` as a URL; the parser's message when it is none. The URL comes back serialized.
core::Result<std::string> parse_web_url(const std::string& text);

// Whether the address's scheme is exactly http or https.
bool is_web_url_scheme(const std::string& address);

core::Result<void> web_pane_create(const std::string& caller, const std::string& id, const std::string& url,
                                   const Bounds& bounds);
core::Result<void> web_pane_sync(const std::string& caller, const std::string& id, const Bounds& bounds, bool visible);
core::Result<void> web_pane_close(const std::string& caller, const std::string& id);
core::Result<void> web_pane_open_external(const std::string& caller, const std::string& id);

}  // namespace pallex::desktop
