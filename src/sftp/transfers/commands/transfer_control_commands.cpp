#include "platform/freed_memory.hpp"
#include "sftp/commands.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/commands/record_args.hpp"
#include "sftp/transfers/control/conflict_decisions.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/journal/journal_save.hpp"

namespace pallex::sftp {
namespace {

// The journal save of a change already made, off the main thread; the reply waits for it.
core::SyncOutcome then_save(core::Result<void> changed) {
  if (!changed) return core::CommandResult(std::move(changed).error());
  return core::DeferredReply{[] { return core::null_or_error(save_transfer_journal()); }};
}

}  // namespace

// transfer_pause, transfer_resume, transfer_retry, transfer_describe,
// transfer_forget, transfer_resolve_conflicts and sftp_download_dir_set_conflicts.
core::Commands transfer_control_commands() {
  return {
    // Answers once the transfer's worker has stopped, so that a resume or a forget right after it is taken.
    core::deferring_sync_command("transfer_pause", [](const core::Args& args) -> core::SyncOutcome {
      auto id = args.required<std::string>("transferId");
      if (auto paused = mark_transfer_paused(id); !paused) return core::CommandResult(std::move(paused).error());
      return core::DeferredReply{[id = std::move(id)] { return core::null_or_error(save_once_stopped(id)); }};
    }),

    core::deferring_sync_command("transfer_resume", [](const core::Args& args) -> core::SyncOutcome {
      auto begun = begin_restart(args.required<std::string>("transferId"));
      if (!begun) return core::CommandResult(std::move(begun).error());
      auto pending = std::make_shared<PendingStart>(std::move(*begun));
      return core::DeferredReply{[pending]() -> core::CommandResult {
        auto finished = finish_start(std::move(*pending));
        if (!finished) return std::move(finished).error();
        return core::Json(nullptr);
      }};
    }),

    core::async_command("transfer_retry", [](core::Args args) -> core::Task<core::CommandResult> {
      auto retrying = retry_transfer(args.required<std::string>("transferId"));
      co_return core::null_or_error(co_await std::move(retrying));
    }),

    core::deferring_sync_command("transfer_describe", [](const core::Args& args) -> core::SyncOutcome {
      const auto id = args.required<std::string>("transferId");
      auto presentation = required_record_arg(args, "presentation", read_presentation);
      return then_save(describe_transfer(id, std::move(presentation)));
    }),

    core::deferring_sync_command("transfer_forget", [](const core::Args& args) -> core::SyncOutcome {
      // Off the main thread: a worker that has just sent the transfer's end may still be letting it go.
      return core::DeferredReply{[id = args.required<std::string>("transferId")]() -> core::CommandResult {
        auto found = forget_transfer_once_stopped(id, kRetryWorkerWait);
        if (!found) return core::CommandResult(std::move(found).error());
        ForgottenTransfer forgotten = std::move(*found);
        auto saved = save_transfer_journal();
        // A removal owed to the host's next file session is kept from now on.
        if (remove_forgotten_partials(forgotten) && saved) saved = save_transfer_journal();
        // A folder's plan and records went with the entry.
        forgotten.entry.reset();
        platform::return_freed_memory();
        return core::null_or_error(std::move(saved));
      }};
    }),

    core::async_command("transfer_resolve_conflicts", [](core::Args args) -> core::Task<core::CommandResult> {
      auto id = args.required<std::string>("transferId");
      const auto request = args.required<std::uint64_t>("request");
      auto decisions = required_record_arg(args, "decisions", read_conflict_decisions);
      auto resolving = resolve_conflicts(std::move(id), request, std::move(decisions));
      co_return core::null_or_error(co_await std::move(resolving));
    }),

    core::async_command("sftp_download_dir_set_conflicts", [](core::Args args) -> core::Task<core::CommandResult> {
      auto id = args.required<std::string>("transferId");
      auto decisions = required_record_arg(args, "decisions", read_conflict_decisions);
      auto applying = apply_conflict_decisions(std::move(id), std::move(decisions), std::nullopt);
      co_return core::null_or_error(co_await std::move(applying));
    }),
  };
}

}  // namespace pallex::sftp
