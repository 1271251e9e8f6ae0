/*
 * Connects the editor and preview commands to the functions that do the work. A handler takes its
 * arguments by name, makes one call and turns the outcome into a JSON reply, or passes the error
 * on. The handlers share no state, so the commands can come in any order. Only the preview read is
 * handed to the blocking pool; the other calls run directly in their handlers.
 */
#include "core/utf8.hpp"
#include "desktop/commands.hpp"
#include "desktop/editor/external_editor.hpp"
#include "desktop/editor/local_files.hpp"
#include "desktop/editor/preview.hpp"

namespace pallex::desktop {
namespace {

using core::Args;
using core::CommandResult;
using core::Json;
using core::null_or_error;
using core::text_or_error;


}  // namespace

// editor_* and preview_local_read_bytes.
core::Commands editor_commands() {
  return {
    core::sync_command("editor_temp_dir", [](const Args&) -> CommandResult {
      auto dir = editor_temp_dir();
      if (!dir) return std::move(dir).error();
      // JSON strings must be UTF-8 while a path may hold any bytes. Invalid ones become U+FFFD, so
      // such a path no longer names the same folder when the page sends it back.
      return Json(core::to_utf8_lossy(dir->string()));
    }),

    core::sync_command("editor_local_read_text", [](const Args& a) -> CommandResult {
      return text_or_error(editor_read_text(a.path("path"), a.required<std::uint64_t>("maxBytes")));
    }),

    core::sync_command("editor_local_read_bytes", [](const Args& a) -> CommandResult {
      return text_or_error(editor_read_base64(a.path("path"), a.required<std::uint64_t>("maxBytes")));
    }),

    core::sync_command("editor_local_write_text", [](const Args& a) -> CommandResult {
      return null_or_error(editor_write_text(a.path("path"), a.required<std::string>("content")));
    }),

    core::sync_command("editor_local_stat", [](const Args& a) -> CommandResult {
      auto st = editor_stat(a.path("path"));
      if (!st) return std::move(st).error();
      return st->to_json();
    }),

    core::sync_command("editor_local_remove", [](const Args& a) -> CommandResult {
      return null_or_error(editor_remove(a.path("path")));
    }),

    core::sync_command("editor_open_external", [](const Args& a) -> CommandResult {
      return null_or_error(editor_open_external(a.path("path")));
    }),

    core::async_command("editor_open_with", [](Args a) -> core::Task<CommandResult> {
      // Nothing is awaited here: although the command is async, the call runs to its end inside
      // the coroutine itself.
      co_return text_or_error(editor_open_with(a.required<std::string>("command"), a.path("path")));
    }),

    // The reply is the file's bytes as a binary value.
    core::async_command("preview_local_read_bytes", [](Args a) -> core::Task<CommandResult> {
      auto path = a.path("path");
      const auto max_bytes = a.required<std::uint64_t>("maxBytes");
      // A named job: g++ 12 may destroy a temporary with captures in a co_await expression twice.
      auto job = [path, max_bytes] { return read_preview_bytes(path, max_bytes); };
      // A single result comes back, so one test below is enough; there is no separate check of the
      // join as with join_blocking_job.
      auto bytes = co_await core::join_blocking_result(std::move(job));
      if (!bytes) co_return std::move(bytes).error();
      // The bytes are copied into the container type the JSON library uses for binary values. An
      // empty file gives an empty binary value, not null.
      co_return Json::binary(Json::binary_t::container_type(bytes->begin(), bytes->end()));
    }),
  };
}

}  // namespace pallex::desktop
