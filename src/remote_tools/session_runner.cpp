/*
 * Runs a remote tool's command on a registered SSH session, with or without standard input, and
 * wraps that call as a ToolRunner bound to one session id.
 */
#include "remote_tools/runner.hpp"

#include "ssh/session/session_registry.hpp"

namespace pallex::remote_tools {

core::Task<core::Result<ExecResult>> run_remote_tool_command(std::string session_id, ToolCommand command) {
  if (command.input) {
    auto job = ssh::exec_on_session_with_input(std::move(session_id), std::move(command.line),
                                               std::move(*command.input), command.limit_s);
    co_return co_await std::move(job);
  }
  auto job = ssh::exec_on_session(std::move(session_id), std::move(command.line), command.limit_s);
  co_return co_await std::move(job);
}

ToolRunner session_tool_runner(std::string session_id) {
  // The lambda owns the id and passes a copy with each command, so one runner can be called many
  // times.
  return [session_id = std::move(session_id)](ToolCommand command) {
    return run_remote_tool_command(session_id, std::move(command));
  };
}

bool is_registered_session(const std::string& session_id) { return ssh::lookup_ssh_session(session_id).ok(); }

}  // namespace pallex::remote_tools
