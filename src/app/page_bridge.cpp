#include "app/page_bridge.hpp"

#include "app/dispatcher.hpp"
#include "core/json_byte_lists.hpp"
#include "core/main_thread.hpp"

namespace pallex::app {

PageBridge::PageBridge(const AppContext& context, ShellWindow& window, Deliver deliver)
    : context_(context), window_(window), deliver_(deliver), events_(deliver) {}

void PageBridge::reply(std::uint64_t id, bool ok, const core::Json& value) {
  const std::string text = core::dump_json(core::Json{{"id", id}, {"ok", ok}, {"value", value}});
  deliver_("reply", text);
}

void PageBridge::handle(const BridgeCaller& caller, const std::string& message) {
  // Long lists of byte values (pictures, file contents) arrive as binary values.
  core::Json msg = core::parse_json_with_byte_lists(message);
  if (msg.is_discarded() || !msg.is_object() || !msg.contains("id") || !msg["id"].is_number_unsigned()) return;
  const auto id = msg["id"].get<std::uint64_t>();
  if (!msg.contains("cmd") || !msg["cmd"].is_string()) return reply(id, false, "invalid invocation: no command name");
  const std::string cmd = msg["cmd"].get<std::string>();
  core::Json args = msg.contains("args") ? std::move(msg["args"]) : core::Json::object();

  // Only the embedded page may invoke anything at all.
  if (!caller.own_page) return reply(id, false, "invocation refused: the caller is not the application's page");

  if (cmd.starts_with("plugin:")) {
    const CallerInfo who{ContentOrigin::Local, caller.window_label, caller.webview_label};
    if (!admit_builtin_command(context_.command_authority, cmd, who))
      return reply(id, false, cmd + " not allowed: the page holds no permission for it");
    auto result = run_builtin_command(cmd, args, context_, window_, events_);
    if (!result) return reply(id, false, core::app_error_to_value(result.error()));
    return reply(id, true, *result);
  }

  core::Invocation invocation;
  invocation.name = cmd;
  invocation.payload = std::move(args);
  // Replies of asynchronous commands arrive on other threads.
  invocation.reply = [this, id](core::Reply r) {
    const bool ok = r.kind == core::Reply::Kind::Ok;
    core::post_to_main([this, id, ok, value = std::move(r.value)] { reply(id, ok, value); });
  };
  if (!dispatch_command(std::move(invocation))) reply(id, false, "command " + cmd + " not found");
}

}  // namespace pallex::app
