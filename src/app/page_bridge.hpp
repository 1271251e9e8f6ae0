#pragma once
// The page's invocations: each bridge message {id, cmd, args} either names a
// built-in command ("plugin:..."), admitted only as the permission data
// grants it, or one of the program's own commands, handed to the dispatcher.
// Exactly one reply {id, ok, value} goes back to the page for each ({id, ok,
// bytes} with the bytes in base64 when the result is binary).

#include "app/app_context.hpp"
#include "app/builtin_commands.hpp"
#include "app/page_events.hpp"
#include "app/permissions.hpp"

#include <functional>
#include <string>
#include <string_view>

namespace pallex::app {

struct BridgeCaller {
  bool own_page = false;  // the top frame of the main view showing the embedded page
  std::string window_label;
  std::string webview_label;
};

class PageBridge {
 public:
  using Deliver = std::function<void(const std::string& kind, const std::string& json)>;

  // `deliver` hands a message to the page and runs on the main thread.
  PageBridge(const AppContext& context, ShellWindow& window, Deliver deliver);

  // One message from the page; main thread.
  void handle(const BridgeCaller& caller, const std::string& message);

  PageEvents& events() { return events_; }

 private:
  void reply(std::uint64_t id, bool ok, const core::Json& value);
  // {"id":N,"ok":B,"value":<value_text>}
  static std::string reply_message(std::uint64_t id, bool ok, std::string_view value_text);

  const AppContext& context_;
  ShellWindow& window_;
  Deliver deliver_;
  PageEvents events_;
};

}  // namespace pallex::app
