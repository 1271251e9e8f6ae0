#include "sftp/commands.hpp"
#include "sftp/transfers/commands/record_args.hpp"
#include "sftp/transfers/engines/workspace_operations.hpp"

namespace pallex::sftp {

// The file manager's multi-path operations; file_operation_cancel (a shell
// command) stops one by its opId.
core::Commands workspace_commands() {
  return {
    core::async_command("file_operation", [](core::Args a) -> core::Task<core::CommandResult> {
      auto request = required_record_arg(a, "request", read_file_operation);
      auto job = file_operation(std::move(request));
      auto results = co_await std::move(job);
      if (!results) co_return std::move(results).error();
      core::Json out = core::Json::array();
      for (const auto& r : *results) out.push_back(path_result_json(r));
      co_return out;
    }),
  };
}

}  // namespace pallex::sftp
