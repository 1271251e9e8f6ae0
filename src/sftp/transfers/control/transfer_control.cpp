/*
 * Carries out the controls on a registered transfer: cancel, pause, describe, forget and retry. A
 * control looks the entry up by id and acts through its shared flags; the worker sees them in its
 * own time, so the functions that need it gone go through wait_for_worker_end. A cancel or pause
 * thus has two halves, the marking, which waits for nothing, and then finish_cancel or
 * save_once_stopped, which block until the worker ends or the limit passes and save the journal. A
 * forget keeps the removed entry alive in its ForgottenTransfer, from which the partial files are
 * named afterwards.
 */
#include "sftp/transfers/control/transfer_control.hpp"

#include "core/async/timeout.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/control/held_starts.hpp"
#include "sftp/transfers/control/partial_cleanup.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "ssh/hosts/connection_requests.hpp"
#include "ssh/hosts/host_registry.hpp"

#include <vector>

namespace pallex::sftp {

void mark_transfer_cancelled(std::string_view id) {
  if (auto entry = lookup_transfer(id)) {
    entry->waiting_for_connection = false;
    // Cancel is set before pause is cleared: the other way round, a paused worker could find
    // neither flag set and carry on.
    entry->cancel->store(true);
    entry->pause->store(false);
    entry->set_outcome(true, "cancelled");
    TransferProgress p;
    p.transferred = entry->transferred.load();
    p.total = entry->total.load();
    p.done = true;
    p.error = "cancelled";
    emit_transfer_progress(transfer_event_name(id), p);
    // Last, so that a worker spawned from the held table meets the flags already set.
    spawn_held_start(id);
  }
}

// The entry is taken by value: the coroutine frame then keeps it alive while suspended, even if
// the transfer is forgotten meanwhile.
core::Task<bool> wait_for_worker_end(std::shared_ptr<TransferEntry> entry, std::chrono::milliseconds limit) {
  if (!entry) co_return true;
  // Subscribed before the flag is read, so an end in between is not missed.
  auto ends = entry->running_notice.subscribe();
  // A fixed deadline, with the rest worked out again on each pass, so notices that do not end the
  // wait cannot lengthen it. With a limit of 5000 ms and a notice after 1200 ms that leaves
  // running set, the next wait is at most 3800 ms.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  while (entry->running.load()) {
    const auto left = deadline - std::chrono::steady_clock::now();
    if (left <= std::chrono::steady_clock::duration::zero()) co_return false;
    auto ended = core::async::with_timeout(ends.changed(), left);
    (void)co_await std::move(ended);
  }
  co_return true;
}

core::Result<void> save_once_stopped(std::string_view id) {
  (void)core::block_on(wait_for_worker_end(lookup_transfer(id), transfer_timing().stop_wait));
  // Saved even when the wait ran out: the journal then records the transfer with its worker still
  // running.
  return save_transfer_journal();
}

core::Result<void> cancel_transfers_of_task(std::string_view task_id) {
  const auto ids = find_transfers_by_task(task_id);
  // The whole task is marked before any partial file is touched, so the later transfers do not run
  // on while the earlier ones are cleaned up. Unlike finish_cancel, this waits for no worker.
  for (const auto& id : ids) mark_transfer_cancelled(id);
  // Those without a worker leave their partials now; a worker's go at its end.
  for (const auto& id : ids) discard_abandoned_partials(lookup_transfer(id));
  return save_transfer_journal();
}

core::Result<void> finish_cancel(std::string_view id) {
  auto entry = lookup_transfer(id);
  (void)core::block_on(wait_for_worker_end(entry, transfer_timing().stop_wait));
  // Uses the entry looked up before the wait, so the clean-up concerns the transfer that was
  // waited for even if the id has left the registry since.
  discard_abandoned_partials(entry);
  return save_transfer_journal();
}

core::Result<void> mark_transfer_paused(const std::string& id) {
  auto found = find_transfer(id);
  if (!found) return std::move(found).error();
  TransferEntry& e = **found;
  if (e.done.load()) return core::fail("transfer is already finished");
  e.waiting_for_connection = false;
  if (e.cancelled()) return core::fail("transfer already cancelling");
  e.pause->store(true);
  // The pause must be set by now: a held start's worker spawned before it could pass its admission
  // and begin the transfer.
  spawn_held_start(id);
  return {};
}

core::Result<void> describe_transfer(const std::string& id, Presentation presentation) {
  auto found = find_transfer(id);
  if (!found) return std::move(found).error();
  TransferEntry& e = **found;
  const bool folder = e.spec.with([](const std::optional<TransferSpec>& s) { return s && s->kind == TransferKind::Dir; });
  if (folder) {
    // Overwrites a conflict group the caller sent as well, with nothing when no taskId came along.
    presentation.conflict_group = std::move(presentation.task_id);
    presentation.task_id.reset();
  }
  const Presentation current = e.presentation.copy();
  if (!presentation.options) presentation.options = current.options;
  if (!presentation.priority) presentation.priority = current.priority;
  // A sync rule's transfers are found by their owner text: the page neither
  // gives a transfer one nor takes it away.
  if (presentation.task_id != current.task_id) {
    // Reached only when the taskId changes, so a sync rule's transfer can be described again with
    // the owner text it already has.
    if (auto reserved = refuse_reserved_task_id(presentation); !reserved) return reserved;
    if (current.task_id && current.task_id->starts_with(kSyncRuleOwnerPrefix))
      return core::fail("the taskId of a sync rule's transfer cannot be changed");
  }
  e.presentation.set(std::move(presentation));
  emit_transfers_changed(id, e);
  return {};
}

core::Result<ForgottenTransfer> forget_transfer(const std::string& id) {
  auto found = find_transfer(id);
  if (!found) return std::move(found).error();
  std::shared_ptr<TransferEntry> entry = std::move(*found);
  if (entry->running.exchange(true)) return core::fail("cannot remove a running transfer");
  remove_and_announce(id, *entry);
  return ForgottenTransfer{id, std::move(entry)};
}

// A worker still transferring, with none of the three marks, is not waited for: forget_transfer
// refuses it at once. It also refuses one that outlasts the limit, so the wait's own answer can be
// ignored.
core::Result<ForgottenTransfer> forget_transfer_once_stopped(const std::string& id, std::chrono::milliseconds limit) {
  if (const auto entry = lookup_transfer(id);
      entry && entry->running.load() && (entry->done.load() || entry->paused() || entry->cancelled()))
    (void)core::block_on(wait_for_worker_end(entry, limit));
  return forget_transfer(id);
}

bool remove_forgotten_partials(const ForgottenTransfer& forgotten) {
  const TransferEntry& e = *forgotten.entry;
  const TransferOutcome outcome = e.outcome();
  // A cancelled transfer is done too, but with an error, so it does not count as completed and its
  // partial files go. The same holds for a paused one, which is not done.
  const bool completed = outcome.done && !e.cancelled() && !outcome.error;
  const auto spec = e.spec.copy();
  if (completed || e.fresh_owner.load() || !spec) return false;
  return remove_transfer_partials(transfer_partials(*spec, e.upload_baselines.copy(), owner_token(e)),
                           transfer_host_id(e, spec->session_id), spec->session_id);
}

core::Task<core::Result<void>> retry_transfer(std::string id) {
  auto found = find_transfer(id);
  if (!found) co_return std::move(found).error();
  std::shared_ptr<TransferEntry> entry = std::move(*found);
  // Only a worker that has been told to stop is waited for; any other running one would use up the
  // wait and is refused on the next line.
  if (entry->paused() || entry->cancelled()) (void)co_await wait_for_worker_end(entry, kRetryWorkerWait);
  if (entry->running.load()) co_return core::fail("transfer worker has not stopped");
  const auto spec = entry->spec.copy();
  if (!spec) co_return core::fail("transfer has no spec");
  std::optional<std::string> host_id = entry->presentation.with([](const Presentation& p) { return p.host_id; });
  if (!host_id)
    if (auto profile = ssh::find_host_profile_by_session(spec->session_id)) host_id = profile->id;
  // With no host known, the transfer restarts on the session its TransferSpec already names.
  if (host_id) {
    auto waiting = ssh::wait_for_owner_session(*host_id, ssh::OwnerKind::File);
    auto session = co_await std::move(waiting);
    if (!session) co_return std::move(session).error();
    // Changed in the entry before the restart, because restart_transfer copies the TransferSpec
    // from there into the new job.
    entry->spec.with([&](std::optional<TransferSpec>& s) {
      if (s) s->session_id = *session;
    });
  }
  // The restart saves the journal: on the blocking pool.
  auto restarted = co_await core::join_blocking_result([&] { return restart_transfer(id); });
  if (!restarted) co_return restarted;
  emit_transfers_changed(id, *entry);
  co_return core::Result<void>{};
}

}  // namespace pallex::sftp
