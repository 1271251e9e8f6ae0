#include "app/page_bridge.hpp"

#include "app/dispatcher.hpp"
#include "core/base64.hpp"
#include "core/main_thread.hpp"
#include "core/request_line.hpp"

#include <cstdio>

namespace pallex::app {

PageBridge::PageBridge(const AppContext& context, ShellWindow& window, Deliver deliver)
    : context_(context), window_(window), deliver_(deliver), events_(deliver) {}

void PageBridge::reply(std::uint64_t id, bool ok, const core::Json& value) {
  // A binary result (file bytes for a preview) travels as base64 under "bytes",
  // which the page's bridge turns into an ArrayBuffer; as a JSON value it would
  // arrive as a list of numbers inside a {bytes, subtype} object.
  if (value.is_binary()) {
    const auto& bytes = value.get_binary();
    const std::string encoded = core::base64_encode(
        std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
    return deliver_("reply", core::dump_json(core::Json{{"id", id}, {"ok", ok}, {"bytes", encoded}}));
  }
  deliver_("reply", reply_message(id, ok, core::dump_json(value)));
}

std::string PageBridge::reply_message(std::uint64_t id, bool ok, std::string_view value_text) {
  // The bytes dump_json gives {"id", "ok", "value"}, without building that object.
  std::string message;
  const std::string head = "{\"id\":" + std::to_string(id) + (ok ? ",\"ok\":true" : ",\"ok\":false") + ",\"value\":";
  message.reserve(head.size() + value_text.size() + 1);
  message += head;
  message += value_text;
  message += '}';
  return message;
}

void PageBridge::handle(const BridgeCaller& caller, const std::string& message) {
  auto read = core::read_request_line(message);
  if (auto* refused = std::get_if<core::RequestError>(&read)) {
    // Without a number to answer to, the page could not match a reply.
    if (!refused->id.is_number_unsigned()) {
      std::fprintf(stderr, "page bridge: unanswerable message refused: %s\n", refused->message.c_str());
      return;
    }
    return reply(refused->id.get<std::uint64_t>(), false, refused->message);
  }
  auto& request = std::get<core::Request>(read);
  if (!request.id.is_number_unsigned()) {
    std::fprintf(stderr, "page bridge: message without a request number refused\n");
    return;
  }
  const auto id = request.id.get<std::uint64_t>();
  const std::string cmd = std::move(request.cmd);
  core::Json args = std::move(request.args);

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
  invocation.caller_label = caller.webview_label;
  // Replies of asynchronous commands arrive on other threads.
  invocation.reply = [this, id](core::Reply r) {
    core::post_to_main([this, id, r = std::move(r)]() mutable {
      const bool ok = r.kind == core::Reply::Kind::Ok;
      if (!r.text) return reply(id, ok, r.value);
      // A result already written as text goes on as it is; only the message holds it then.
      const std::string message = reply_message(id, ok, *r.text);
      r.text.reset();
      deliver_("reply", message);
    });
  };
  if (!dispatch_command(std::move(invocation))) reply(id, false, "command " + cmd + " not found");
}

}  // namespace pallex::app
