/*
 * Binds the browser command names to the functions that do the remote work. A handler reads its
 * arguments by key, builds the task in its own statement, so that argument temporaries are gone
 * before the wait, and then awaits it. Failures go back as the command's error. Commands without a
 * result answer through null_or_error, while the listing and the stat build their own JSON.
 */
#include "sftp/browser.hpp"
#include "sftp/commands.hpp"

namespace pallex::sftp {

// The remote browser: one folder of one host at a time.
core::Commands browser_commands() {
  return {
    core::async_command("sftp_list", [](core::Args a) -> core::Task<core::CommandResult> {
      // A folder of 200,000 entries goes to the page as the text written here, never as a tree.
      core::JsonWriter out;
      out.begin_array();
      // The callback writes into `out` by reference, which holds because `out` lives in this
      // coroutine's frame until the task has finished.
      auto job = sftp_list(a.required<std::string>("sessionId"), a.path("path"),
                           [&out](FileEntry e) { write_file_entry(out, e); });
      // A failure may come after some entries were written; the unfinished array is then dropped
      // and the page gets the error alone.
      if (auto listed = co_await std::move(job); !listed) co_return std::move(listed).error();
      out.end_array();
      co_return core::JsonText{out.take()};
    }),
    core::async_command("sftp_stat", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = sftp_stat(a.required<std::string>("sessionId"), a.path("path"));
      auto entry = co_await std::move(job);
      if (!entry) co_return std::move(entry).error();
      // Two levels are tested: a failed call was returned above as an error, while a call that
      // succeeded without finding an entry answers null.
      co_return *entry ? write_file_entry(**entry) : core::Json(nullptr);
    }),
    core::async_command("sftp_mkdir", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = sftp_mkdir(a.required<std::string>("sessionId"), a.path("path"));
      co_return core::null_or_error(co_await std::move(job));
    }),
    core::async_command("sftp_create_file", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = sftp_create_file(a.required<std::string>("sessionId"), a.path("path"));
      co_return core::null_or_error(co_await std::move(job));
    }),
    core::async_command("sftp_rename", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = sftp_rename(a.required<std::string>("sessionId"), a.path("oldPath"), a.path("newPath"));
      co_return core::null_or_error(co_await std::move(job));
    }),
    core::async_command("sftp_chmod", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = sftp_chmod(a.required<std::string>("sessionId"), a.path("path"), a.required<std::uint32_t>("mode"));
      co_return core::null_or_error(co_await std::move(job));
    }),
  };
}

}  // namespace pallex::sftp
