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
    // The list of every transfer is built off the main thread (tens of
    // milliseconds with ten thousand of them).
    core::deferring_sync_command("transfers_snapshot", [](const core::Args&) -> core::SyncOutcome {
      return core::DeferredReply{[]() -> core::CommandResult { return transfers_snapshot_text(); }};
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

    // The journal saves of these two run off the main thread; their replies wait for them.
    core::deferring_sync_command("transfer_limits", [](const core::Args& args) -> core::SyncOutcome {
      auto limits = optional_record_arg(args, "limits", read_limits);
      if (!limits) return core::CommandResult(limits_json(current_transfer_limits()));
      if (auto applied = apply_transfer_limits(*limits); !applied) return core::CommandResult(std::move(applied).error());
      return core::DeferredReply{[]() -> core::CommandResult {
        if (auto saved = save_transfer_journal(); !saved) return std::move(saved).error();
        return limits_json(current_transfer_limits());
      }};
    }),

    // Answers once the transfer's worker has stopped and its partial files are gone.
    core::deferring_sync_command("transfer_cancel", [](const core::Args& args) -> core::SyncOutcome {
      auto id = args.required<std::string>("transferId");
      mark_transfer_cancelled(id);
      return core::DeferredReply{[id = std::move(id)] { return core::null_or_error(finish_cancel(id)); }};
    }),
  };
}

}  // namespace pallex::sftp
