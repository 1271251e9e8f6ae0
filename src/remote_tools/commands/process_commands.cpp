/*
 * Exposes process listing and killing as commands that run through a session's tool runner. A
 * listing comes back as a JSON array, a kill as text, and a failure of either as the error itself.
 */
#include "remote_tools/commands.hpp"
#include "remote_tools/processes.hpp"

#include "core/ids.hpp"

namespace pallex::remote_tools {

namespace {
// Starts from an explicit array, so no rows still gives an empty array.
core::Json rows_json(const std::vector<ProcessEntry>& rows) {
  core::Json list = core::Json::array();
  for (const auto& row : rows) list.push_back(row.to_json());
  return list;
}
}  // namespace

// list_processes, kill_process.
core::Commands process_commands() {
  return {
    core::async_command("list_processes", [](core::Args a) -> core::Task<core::CommandResult> {
      auto session_id = a.required<std::string>("sessionId");
      // Tested before a runner is built, so an unregistered session gets this command's own error
      // code.
      if (!is_registered_session(session_id)) co_return core::fail("proc.ssh_session_not_found: " + core::echoed_id(session_id));
      auto job = list_processes(session_tool_runner(session_id));
      auto rows = co_await std::move(job);
      if (!rows) co_return std::move(rows).error();
      co_return rows_json(*rows);
    }),

    core::async_command("kill_process", [](core::Args a) -> core::Task<core::CommandResult> {
      auto session_id = a.required<std::string>("sessionId");
      const auto pid = a.required<std::uint32_t>("pid");
      // Handed on as it was read; no default grace is filled in here.
      const auto grace_ms = a.optional<std::uint64_t>("graceMs");
      auto job = kill_process(session_tool_runner(session_id), pid, grace_ms);
      co_return core::text_or_error(co_await std::move(job));
    }),
  };
}

}  // namespace pallex::remote_tools
