#include "sync/apply/sync_transfer.hpp"

#include "core/async/timeout.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sync/limits.hpp"

namespace pallex::sync {

core::Task<core::Result<void>> run_sync_transfer(sftp::TransferSpec spec, sftp::Presentation presentation,
                                                 core::CancelFlag cancel) {
  auto begun = sftp::begin_sync_transfer(std::move(spec), std::move(presentation));
  if (!begun) co_return std::move(begun).error();
  sftp::PendingStart start = std::move(*begun);
  auto saving = sftp::save_transfer_journal_off_thread();
  if (auto saved = co_await std::move(saving); !saved) {
    start.entry->running = false;
    co_return std::move(saved).error();
  }
  const std::shared_ptr<sftp::TransferEntry> entry = start.entry;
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
  if (auto error = entry->error.copy()) co_return core::fail(std::move(*error));
  co_return core::Result<void>{};
}

}  // namespace pallex::sync
