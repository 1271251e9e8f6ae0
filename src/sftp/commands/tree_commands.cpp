/*
 * Binds the tree commands to the remote tree functions, with no tree walking of its own. The
 * handlers differ in what they pass: the progress variants take an opId in front of the session,
 * and the plain delete has none. Each one answers with null or the error of the awaited task.
 */
#include "sftp/commands.hpp"
#include "sftp/remote_tree.hpp"

namespace pallex::sftp {

// Deletes of whole trees and folder creation with parents, with progress on "fs-progress://" + opId.
core::Commands tree_commands() {
  return {
    core::async_command("sftp_delete", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = sftp_delete(a.required<std::string>("sessionId"), a.path("path"));
      co_return core::null_or_error(co_await std::move(job));
    }),
    core::async_command("sftp_delete_with_progress", [](core::Args a) -> core::Task<core::CommandResult> {
      // The braces make a list of the one path, so a single delete takes the same route as a
      // delete of many.
      auto job = sftp_delete_with_progress(a.required<std::string>("opId"), a.required<std::string>("sessionId"),
                                           {a.path("path")});
      co_return core::null_or_error(co_await std::move(job));
    }),
    core::async_command("sftp_delete_many_with_progress", [](core::Args a) -> core::Task<core::CommandResult> {
      // The whole list goes into one call, so its paths share one opId and end in one result.
      auto job = sftp_delete_with_progress(a.required<std::string>("opId"), a.required<std::string>("sessionId"),
                                           a.paths("paths"));
      co_return core::null_or_error(co_await std::move(job));
    }),
    core::async_command("sftp_mkdir_with_progress", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = sftp_mkdir_with_progress(a.required<std::string>("opId"), a.required<std::string>("sessionId"),
                                          a.path("path"));
      co_return core::null_or_error(co_await std::move(job));
    }),
  };
}

}  // namespace pallex::sftp
