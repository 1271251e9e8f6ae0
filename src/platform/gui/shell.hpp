#pragma once
// The desktop window layer: one GTK application (unique on the user's session
// bus) with the window "main" showing the page through a WebKit web view. The
// page's files come from the application over a custom URI scheme; the page
// talks to the application through a script-message bridge open only to the
// top frame of that view showing the scheme's own page. No GTK type leaks
// out of this header.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex::platform::gui {

struct RgbaIcon {
  std::vector<std::uint8_t> rgba;  // red, green, blue, alpha; rows top to bottom
  std::uint32_t width = 0;
  std::uint32_t height = 0;
};

struct WindowOptions {
  std::string label = "main";
  std::string title;
  int width = 800, height = 600;
  int min_width = 0, min_height = 0;
  bool decorations = true;
  bool transparent = false;
  bool resizable = true;
  bool visible = true;
  std::optional<RgbaIcon> icon;
};

struct SchemeReply {
  int status = 200;
  std::string content_type;
  std::vector<std::uint8_t> body;
  std::vector<std::pair<std::string, std::string>> headers;
};

// Where a bridge message came from. `own_page` is true only for the top frame
// of the main view while both show the scheme's own page (bridge_caller.hpp).
struct PageCaller {
  bool own_page = false;
  std::string window_label;
  std::string webview_label;
};

// What the application does for the window layer; every call is on the main thread.
class ShellDelegate {
 public:
  virtual ~ShellDelegate() = default;
  // The primary instance starts, before its window exists.
  virtual void startup() = 0;
  // A request of the page's scheme; `path` is the URI's path (still escaped).
  virtual SchemeReply serve(const std::string& path) = 0;
  // One bridge message (JSON text) from the page.
  virtual void page_message(const PageCaller& caller, const std::string& message) = 0;
  // The user followed a link away from the page; the view stays where it is.
  virtual void open_link(const std::string& url) = 0;
  // The event loop ends.
  virtual void exiting() = 0;
};

struct ShellOptions {
  std::string app_id;     // reverse-domain identifier: the single-instance name
  std::string scheme;       // the page's own URI scheme
  std::string page_origin;  // "<scheme>://<host>/": the only address the view shows
  std::string start_url;  // loaded into the main view
  WindowOptions window;
  // The main view may be driven by a WebDriver session (WebKitWebDriver): the
  // web context allows automation, the view is marked as controlled by it, and
  // the program quits when the session closes the view. Only the end-to-end
  // tests turn this on (the "--automation" switch).
  bool automation = false;
};

// Runs the application until it quits and returns the exit status. A second
// start hands over to the running instance, which presents its main window;
// the second process then returns 0.
int run_shell(const ShellOptions& options, ShellDelegate& delegate, int argc, char** argv);

// ---- main thread only ----

// Sends a bridge message to the page: `kind` is "reply" or "event", `json` its text.
void deliver_to_page(std::string_view kind, const std::string& json);

// Unminimizes, shows and focuses the main window; false when there is none.
bool show_main_window();

enum class WindowAction { Minimize, ToggleMaximize, StartDragging, Close, Hide };
// Performs `action` on the main window; false when there is none.
bool main_window_action(WindowAction action);

struct WindowState {
  bool visible = false, maximized = false, minimized = false, focused = false, fullscreen = false;
  bool decorated = false, resizable = false;
  int width = 0, height = 0;  // inner size in logical pixels
  int scale = 1;
  std::string title;
};
std::optional<WindowState> main_window_state();

// Asks the event loop to end; run_shell then returns `code`.
void quit_application(int code);

// A desktop notification from the application.
void send_notification(const std::string& title, const std::string& body);

}  // namespace pallex::platform::gui
