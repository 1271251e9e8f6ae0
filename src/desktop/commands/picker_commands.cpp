/*
 * Answers the page's three picker commands. Each handler only builds a dialog request from its
 * arguments; reply_path then shows the dialog and turns its outcome into the reply.
 */
#include "desktop/commands.hpp"
#include "desktop/pickers.hpp"

namespace pallex::desktop {
namespace {

// The request is taken by value, so it lives in this coroutine's frame while the dialog is open.
core::Task<core::CommandResult> reply_path(platform::FileDialogRequest request) {
  auto path = co_await pick_path(std::move(request));
  if (!path) co_return std::move(path).error();
  // The outer result holds a failure, the inner optional the choice: no path is a successful null,
  // not an error.
  co_return *path ? core::Json(**path) : core::Json(nullptr);
}

}  // namespace

// pick_local_file, pick_local_save_path, pick_local_dir.
core::Commands picker_commands() {
  return {
    core::async_command("pick_local_file", [](core::Args a) -> core::Task<core::CommandResult> {
      auto request = open_file_request(a.optional<std::vector<std::string>>("extensions"));
      co_return co_await reply_path(std::move(request));
    }),
    core::async_command("pick_local_save_path", [](core::Args a) -> core::Task<core::CommandResult> {
      auto request = save_file_request(a.optional<std::string>("defaultName"), a.optional<std::vector<std::string>>("extensions"));
      co_return co_await reply_path(std::move(request));
    }),
    core::async_command("pick_local_dir", [](core::Args) -> core::Task<core::CommandResult> {
      auto request = folder_request();
      co_return co_await reply_path(std::move(request));
    }),
  };
}

}  // namespace pallex::desktop
