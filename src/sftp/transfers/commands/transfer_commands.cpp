#include "sftp/commands.hpp"
#include "sftp/transfers/commands/record_args.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_views.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

namespace pallex::sftp {

// transfers_snapshot, transfer_status, transfer_results, transfers_health,
// transfer_limits and transfer_cancel.
core::Commands transfer_commands() {
  return {
    core::sync_command("transfers_snapshot", [](const core::Args&) -> core::CommandResult {
      return transfers_snapshot();
    }),

    core::sync_command("transfer_status", [](const core::Args& args) -> core::CommandResult {
      auto status = transfer_status(args.required<std::string>("transferId"));
      return status ? std::move(*status) : core::Json(nullptr);
    }),

    core::sync_command("transfer_results", [](const core::Args& args) -> core::CommandResult {
      return transfer_results(args.required<std::string>("transferId"));
    }),

    core::sync_command("transfers_health", [](const core::Args&) -> core::CommandResult {
      auto health = transfers_health();
      return health ? core::Json(std::move(*health)) : core::Json(nullptr);
    }),

    core::sync_command("transfer_limits", [](const core::Args& args) -> core::CommandResult {
      if (auto limits = optional_record_arg(args, "limits", read_limits)) {
        if (auto applied = apply_transfer_limits(*limits); !applied) return std::move(applied).error();
        if (auto saved = save_transfer_journal(); !saved) return std::move(saved).error();
      }
      return limits_json(current_transfer_limits());
    }),

    core::sync_command("transfer_cancel", [](const core::Args& args) -> core::CommandResult {
      return core::null_or_error(cancel_transfer(args.required<std::string>("transferId")));
    }),
  };
}

}  // namespace pallex::sftp
