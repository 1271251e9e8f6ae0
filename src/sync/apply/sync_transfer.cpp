#include "sync/apply/sync_transfer.hpp"

#include "core/async/timeout.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sync/limits.hpp"

namespace pallex::sync {
namespace {

// Earlier sync copies of the same file that never finished well (paused,
// waiting for their connection, failed) and are not running: this copy
// replaces them, so they leave the queue with their partial files.
std::vector<sftp::ForgottenTransfer> forget_replaced_copies(const sftp::TransferSpec& spec) {
  std::vector<sftp::ForgottenTransfer> out;
  for (const auto& [id, entry] : sftp::snapshot_transfer_registry()) {
    if (entry->running.load()) continue;
    if (entry->done.load() && !entry->cancelled() && !entry->error.copy()) continue;  // a baseline may need it
    const auto earlier = entry->spec.copy();
    if (!earlier || !earlier->sync_guard || earlier->kind != sftp::TransferKind::File ||
        earlier->direction != spec.direction || earlier->local_path != spec.local_path ||
        earlier->remote_path != spec.remote_path)
      continue;
    if (auto forgotten = sftp::forget_transfer(id)) out.push_back(std::move(*forgotten));
  }
  return out;
}

}  // namespace

core::Task<core::Result<void>> run_sync_transfer(sftp::TransferSpec spec, sftp::Presentation presentation,
                                                 core::CancelFlag cancel) {
  if (auto replaced = forget_replaced_copies(spec); !replaced.empty()) {
    auto removing = core::join_blocking_job([&] {
      for (const auto& forgotten : replaced) sftp::remove_forgotten_partials(forgotten);
    });
    (void)co_await std::move(removing);
  }
  auto begun = sftp::begin_sync_transfer(std::move(spec), std::move(presentation));
  if (!begun) co_return std::move(begun).error();
  sftp::PendingStart start = std::move(*begun);
  // The worker waits for the record's save once the host gives it a slot, so
  // the save goes on while it waits for one.
  if (auto owed = sftp::journal_start_owed(start); !owed) co_return std::move(owed).error();
  const std::shared_ptr<sftp::TransferEntry> entry = start.entry;
  entry->outcome_taken = true;
  const std::string id = start.id;
  // Subscribed before the worker starts, so its end cannot pass unseen.
  auto ends = entry->running_notice.subscribe();
  sftp::spawn_transfer_worker(
      sftp::TransferWorker{std::move(start.id), entry, std::move(start.session_id), std::move(start.job), false});
  // The running flag is looked at every poll interval (handing a cancel on),
  // and as soon as the worker ends.
  while (entry->running.load()) {
    if (core::is_cancelled(cancel)) entry->cancel->store(true);
    auto ended = core::async::with_timeout(ends.changed(), kSyncTransferPollInterval);
    (void)co_await std::move(ended);
  }
  if (!entry->done.load() || entry->waiting_for_connection.load() || entry->paused())
    co_return core::fail(std::string(kTransferIncompleteMessage));
  // Finished: from here on the apply's result carries its outcome, so the
  // queue lets it go (finished sync transfers never pile up in the registry
  // or the journal), with the partial file a failed one left behind.
  std::optional<std::string> error = entry->error.copy();
  if (auto forgotten = sftp::forget_transfer(id); forgotten && error) {
    auto removing = core::join_blocking_job([&] { sftp::remove_forgotten_partials(*forgotten); });
    (void)co_await std::move(removing);
  }
  if (error) co_return core::fail(std::move(*error));
  co_return core::Result<void>{};
}

}  // namespace pallex::sync
