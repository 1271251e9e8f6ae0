/*
 * Runs one remote command on a session in two forms: ssh_exec answers with the result itself,
 * ssh_exec_with_progress only with null once its job has ended.
 */
#include "ssh/commands.hpp"
#include "ssh/session/exec.hpp"
#include "ssh/session/exec_progress.hpp"

namespace pallex::ssh {

// ssh_exec, ssh_exec_with_progress: one remote command on a session.
core::Commands exec_commands() {
  return {
    core::async_command("ssh_exec", [](core::Args a) -> core::Task<core::CommandResult> {
      // Without timeoutSecs an empty optional is passed on, which leaves the choice of a limit to
      // exec_on_session.
      auto result = co_await exec_on_session(a.required<std::string>("sessionId"), a.required<std::string>("command"),
                                             a.optional<std::uint64_t>("timeoutSecs"));
      if (!result) co_return std::move(result).error();
      co_return result->to_json();
    }),
    core::async_command("ssh_exec_with_progress", [](core::Args a) -> core::Task<core::CommandResult> {
      auto job = exec_with_progress(a.required<std::string>("opId"), a.required<std::string>("sessionId"),
                                    a.required<std::string>("command"), a.optional<std::uint64_t>("timeoutSecs"));
      // Nothing is taken from the job here, so the null reply tells that it ended and not how the
      // command went.
      co_await std::move(job);
      co_return core::Json(nullptr);
    }),
  };
}

}  // namespace pallex::ssh
