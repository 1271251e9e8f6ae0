#include "sync/apply/sync_transfer.hpp"

#include "core/async/timeout.hpp"
#include "sftp/transfers/control/held_starts.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sync/limits.hpp"

#include <set>
#include <tuple>

namespace pallex::sync {
namespace {

// The place of a sync file copy: its direction and both paths.
using CopyPlace = std::tuple<sftp::TransferDirection, std::string, std::string>;

// Earlier sync copies of the specs' files that never finished well (paused,
// waiting for their connection, failed) and are not running: the new copies
// replace them, so they leave the queue (their partial files go later). The
// registry is read once for all of the specs.
std::vector<sftp::ForgottenTransfer> forget_replaced_copies(const std::vector<sftp::TransferSpec>& specs) {
  std::set<CopyPlace> places;
  for (const auto& spec : specs) places.emplace(spec.direction, spec.local_path, spec.remote_path);
  std::vector<sftp::ForgottenTransfer> out;
  for (const auto& entry : sftp::snapshot_transfer_entries()) {
    if (entry->running.load()) continue;
    if (entry->done.load() && !entry->cancelled() && !entry->error.copy()) continue;  // a baseline may need it
    const bool replaced = entry->spec.with([&](const std::optional<sftp::TransferSpec>& earlier) {
      return earlier && earlier->sync_guard && earlier->kind == sftp::TransferKind::File &&
             places.count(CopyPlace{earlier->direction, earlier->local_path, earlier->remote_path});
    });
    if (!replaced) continue;
    if (auto forgotten = sftp::forget_transfer(entry->id)) out.push_back(std::move(*forgotten));
  }
  return out;
}

}  // namespace

SyncRegistration register_sync_transfers(std::vector<sftp::TransferSpec> specs,
                                         const sftp::Presentation& presentation) {
  SyncRegistration out;
  out.replaced = forget_replaced_copies(specs);
  std::vector<sftp::PendingStart> begun;
  std::vector<std::size_t> at;
  out.starts.reserve(specs.size());
  for (auto& spec : specs) {
    auto start = sftp::begin_sync_transfer(std::move(spec), presentation);
    if (start) {
      start->entry->outcome_taken = true;
      at.push_back(out.starts.size());
      begun.push_back(std::move(*start));
      out.starts.emplace_back(core::fail(std::string()));  // its start, below
    } else {
      out.starts.emplace_back(std::move(start).error());
    }
  }
  // One save carries every record; each worker waits for it once the host
  // gives it a slot, so the save goes on while they wait for one.
  if (auto owed = sftp::journal_starts_owed(begun); !owed) {
    for (std::size_t i : at) out.starts[i] = core::Result<sftp::PendingStart>(owed.error());
    return out;
  }
  for (std::size_t i = 0; i < at.size(); ++i) out.starts[at[i]] = core::Result<sftp::PendingStart>(std::move(begun[i]));
  return out;
}

core::Task<void> remove_replaced_partials(std::vector<sftp::ForgottenTransfer> replaced) {
  if (replaced.empty()) co_return;
  auto removing = core::join_blocking_job([&] {
    for (const auto& forgotten : replaced) sftp::remove_forgotten_partials(forgotten);
  });
  (void)co_await std::move(removing);
}

namespace {

// The worker's end, `ends` subscribed before the worker could end, and what
// it means for the apply.
core::Task<core::Result<void>> sync_transfer_outcome(std::shared_ptr<sftp::TransferEntry> entry,
                                                     core::async::WatchReceiver<std::uint64_t> ends,
                                                     core::CancelFlag cancel) {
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
  if (auto forgotten = sftp::forget_transfer(entry->id); forgotten && error) {
    auto removing = core::join_blocking_job([&] { sftp::remove_forgotten_partials(*forgotten); });
    (void)co_await std::move(removing);
  }
  if (error) co_return core::fail(std::move(*error));
  co_return core::Result<void>{};
}

void spawn_sync_worker(sftp::PendingStart start) {
  // No claim of its own: the apply's exclusive claim covers its paths.
  sftp::spawn_transfer_worker(
      sftp::TransferWorker{std::move(start.id), start.entry, std::move(start.session_id), std::move(start.job), false});
}

// Spawns a registered transfer's worker and waits for its end.
core::Task<core::Result<void>> run_registered_sync_transfer(sftp::PendingStart start, core::CancelFlag cancel) {
  std::shared_ptr<sftp::TransferEntry> entry = start.entry;
  // Subscribed before the worker starts, so its end cannot pass unseen.
  auto ends = entry->running_notice.subscribe();
  spawn_sync_worker(std::move(start));
  auto ending = sync_transfer_outcome(std::move(entry), std::move(ends), std::move(cancel));
  co_return co_await std::move(ending);
}

}  // namespace

std::shared_ptr<sftp::TransferEntry> hold_sync_transfer(sftp::PendingStart start) {
  std::shared_ptr<sftp::TransferEntry> entry = start.entry;
  sftp::hold_start(std::move(start), false);
  return entry;
}

core::Task<core::Result<void>> run_held_sync_transfer(std::shared_ptr<sftp::TransferEntry> entry,
                                                      core::CancelFlag cancel) {
  // Subscribed before the start is taken: a worker spawned by either side cannot end unseen.
  auto ends = entry->running_notice.subscribe();
  if (auto start = sftp::take_held_start(entry->id)) spawn_sync_worker(std::move(*start));
  auto ending = sync_transfer_outcome(std::move(entry), std::move(ends), std::move(cancel));
  co_return co_await std::move(ending);
}

core::Task<void> drop_held_sync_transfer(std::shared_ptr<sftp::TransferEntry> entry, core::CancelFlag cancel) {
  auto ends = entry->running_notice.subscribe();
  if (auto start = sftp::take_held_start(entry->id)) {
    sftp::withdraw_start(*start);
    co_return;
  }
  auto ending = sync_transfer_outcome(std::move(entry), std::move(ends), std::move(cancel));
  (void)co_await std::move(ending);
}

core::Task<core::Result<void>> run_sync_transfer(sftp::TransferSpec spec, sftp::Presentation presentation,
                                                 core::CancelFlag cancel) {
  std::vector<sftp::TransferSpec> one;
  one.push_back(std::move(spec));
  SyncRegistration registered = register_sync_transfers(std::move(one), presentation);
  auto removing = remove_replaced_partials(std::move(registered.replaced));
  co_await std::move(removing);
  if (!registered.starts.front()) co_return std::move(registered.starts.front()).error();
  auto running = run_registered_sync_transfer(std::move(*registered.starts.front()), std::move(cancel));
  co_return co_await std::move(running);
}

}  // namespace pallex::sync
