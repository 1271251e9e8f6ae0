// The page's small desktop commands: the data folder, the file manager, the
// browser, the clipboard and the tray's lists.

#include "app/commands.hpp"
#include "app/tray.hpp"
#include "core/utf8.hpp"
#include "platform/clipboard.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"

#include <filesystem>
#include <system_error>

namespace pallex::app {
namespace {

using core::Args;
using core::CommandResult;
using core::Json;

// A list argument of records that can be read from JSON (from_json_arg).
template <class T>
std::vector<T> read_list(const Args& a, std::string_view key) {
  // The code below relies on fail() not returning, since it would otherwise iterate a value that
  // is no array and dereference an empty record.
  const Json& v = a.raw(key);
  if (!v.is_array()) a.fail(key, "invalid type: " + core::describe_json_value(v) + ", expected a sequence");
  std::vector<T> out;
  for (const auto& element : v) {
    std::string error;
    // The first bad element ends the whole read with its own error, so a caller gets the complete
    // list or none of it.
    auto record = T::from_json_arg(element, error);
    if (!record) a.fail(key, error);
    out.push_back(std::move(*record));
  }
  return out;
}


}  // namespace

core::Commands desktop_commands() {
  return {
    core::sync_command("app_data_dir", [](const Args&) -> CommandResult {
      auto dir = platform::resolve_app_data_dir();
      // The message uses the error's detail when it has one and the formatted error otherwise.
      if (!dir) return core::fail("failed to resolve app data dir: " + dir.error().detail.value_or(core::fmt_app_error(dir.error())));
      std::error_code ec;
      // An existing folder is no error here, so the reply depends on ec and not on the returned
      // bool, which is false in that case.
      std::filesystem::create_directories(*dir, ec);
      if (ec) return core::fail("failed to create " + dir->string() + ": " + ec.message());
      // JSON text is UTF-8 while a path may hold other bytes, so the text sent to the page can
      // differ from the real name.
      return Json(core::to_utf8_lossy(dir->string()));
    }),

    core::sync_command("reveal_in_dir", [](const Args& a) -> CommandResult {
      return core::null_or_error(platform::reveal_in_file_manager(a.path("path")));
    }),

    core::sync_command("open_web_url", [](const Args& a) -> CommandResult {
      return core::null_or_error(platform::open_external_url(a.required<std::string>("url")));
    }),

    core::sync_command("write_clipboard_text", [](const Args& a) -> CommandResult {
      return core::null_or_error(platform::clipboard_write_text(a.required<std::string>("text")));
    }),

    core::sync_command("read_clipboard_text", [](const Args&) -> CommandResult {
      auto text = platform::clipboard_read_text();
      if (!text) return std::move(text).error();
      return Json(std::move(*text));
    }),

    core::sync_command("tray_set_hosts", [](const Args& a) -> CommandResult {
      // The list is read in full before set_hosts() is called, so a malformed argument leaves the
      // earlier hosts in place.
      tray_state().set_hosts(read_list<TrayHost>(a, "hosts"));
      // The rebuild comes after the new state is set; if it reports an error, the page sees that
      // error but the new hosts stay stored.
      return core::null_or_error(rebuild_tray_menu());
    }),

    core::sync_command("tray_set_plugin_items", [](const Args& a) -> CommandResult {
      tray_state().set_plugin_items(read_list<TrayPluginItem>(a, "items"));
      return core::null_or_error(rebuild_tray_menu());
    }),
  };
}

}  // namespace pallex::app
