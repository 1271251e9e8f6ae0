#pragma once
// The shell's built-in commands ("plugin:<namespace>|<command>") that the page
// uses: window actions and state, events, facts about the application and
// notifications. A granted command that is not built here answers a clear
// "unsupported" error.

#include "app/app_context.hpp"
#include "core/json.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::app {

class PageEvents;

// The window and desktop facilities the built-in commands act on.
class ShellWindow {
 public:
  virtual ~ShellWindow() = default;
  // "minimize", "toggle_maximize", "start_dragging", "close" or "hide"; false without a window.
  virtual bool act(std::string_view action) = 0;
  // {visible, maximized, minimized, focused, fullscreen, decorated, resizable, width, height, scale, title}.
  virtual std::optional<core::Json> state() = 0;
  virtual void notify(const std::string& title, const std::string& body) = 0;
};

// Runs an admitted built-in command.
core::Result<core::Json> run_builtin_command(std::string_view key, const core::Json& args, const AppContext& context,
                                             ShellWindow& window, PageEvents& events);

}  // namespace pallex::app
