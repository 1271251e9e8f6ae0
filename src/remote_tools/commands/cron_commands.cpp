/*
 * Binds the two cron commands to the cron functions: each handler reads its arguments, builds a
 * runner for the session, awaits the job and turns the result into JSON or an error.
 */
#include "remote_tools/commands.hpp"
#include "remote_tools/cron.hpp"

namespace pallex::remote_tools {

// list_cron_jobs, save_user_crontab.
core::Commands cron_commands() {
  return {
    core::async_command("list_cron_jobs", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = list_cron_jobs(session_tool_runner(a.required<std::string>("sessionId")));
      auto listing = co_await std::move(job);
      if (!listing) co_return std::move(listing).error();
      co_return listing->to_json();
    }),

    core::async_command("save_user_crontab", [](core::Args a) -> core::Task<core::CommandResult> {
      auto session_id = a.required<std::string>("sessionId");
      auto content = a.required<std::string>("content");
      auto job = save_user_crontab(session_tool_runner(session_id), std::move(content));
      // Success has no value to report, so the caller gets either null or the error of the save.
      co_return core::null_or_error(co_await std::move(job));
    }),
  };
}

}  // namespace pallex::remote_tools
