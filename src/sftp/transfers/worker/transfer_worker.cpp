#include "sftp/transfers/worker/transfer_worker.hpp"

#include "platform/freed_memory.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/control/partial_cleanup.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"

namespace pallex::sftp {
namespace {

// The job under the transfer's shared claim on its paths (an entry without a TransferSpec claims nothing).
core::Task<core::Result<void>> run_claimed(TransferWorker& w) {
  std::optional<ScopeGuard> claim;
  if (w.claim_scope) {
    auto host_id = w.entry->presentation.with([](const Presentation& p) { return p.host_id; });
    auto scope = w.entry->spec.with([&](const std::optional<TransferSpec>& s) -> std::optional<ScopeClaim> {
      if (!s) return std::nullopt;
      return build_scope_claim(s->session_id, host_id, s->local_path, s->remote_path);
    });
    if (scope) {
      auto acquiring = acquire_shared_scope(std::move(*scope), w.entry);
      auto acquired = co_await std::move(acquiring);
      if (!acquired) co_return std::move(acquired).error();
      claim.emplace(std::move(*acquired));
    }
  }
  auto job = w.job();
  co_return co_await std::move(job);
}

TransferProgress final_progress(const TransferEntry& e, bool done) {
  TransferProgress p;
  p.transferred = e.transferred.load();
  p.total = e.total.load();
  p.done = done;
  return p;
}

// The TransferSpec's source path (an upload's local path, a download's remote path), if it has a TransferSpec.
std::optional<std::string> source_path(const TransferEntry& e) {
  return e.spec.with([](const std::optional<TransferSpec>& s) -> std::optional<std::string> {
    if (!s) return std::nullopt;
    return s->direction == TransferDirection::Upload ? s->local_path : s->remote_path;
  });
}

// Records how the run ended. A transfer that waits for its connection (the end
// of its session stopped it, or its failure came with that end) is neither
// paused nor done whatever its job returned; a success no longer waits. The
// done flag and the error go out as one change, so a reader never sees the
// transfer finished without its outcome.
void record_outcome(TransferWorker& w, const core::Result<void>& result) {
  TransferEntry& e = *w.entry;
  const std::string event = transfer_event_name(w.id);
  if (result) {
    e.pause->store(false);
    e.waiting_for_connection = false;
    e.set_done(true);
    emit_transfer_progress(event, final_progress(e, true));
    return;
  }
  const core::AppError& error = result.error();
  const bool cancelled = e.cancelled();
  if (app_error_is(error, "paused")) {
    TransferProgress p = final_progress(e, false);
    p.paused = true;
    emit_transfer_progress(event, p);
    if (e.waiting_for_connection.load() && !cancelled) {
      e.pause->store(false);
      e.set_done(false);
    }
    return;
  }
  const std::string text = core::fmt_app_error(error);
  // A failure that came with the end of its connection waits for the next one,
  // even before the SSH side has taken the session out of its registry.
  if (!cancelled && w.session_id && !ssh_session_open(*w.session_id)) e.waiting_for_connection = true;
  const bool waiting = !cancelled && e.waiting_for_connection.load();
  e.pause->store(false);
  e.set_outcome(!waiting, text);
  if (auto path = source_path(e)) {
    const PathOutcome outcome = app_error_is(error, "cancelled") ? PathOutcome::Cancelled : PathOutcome::Failed;
    e.add_detail(PathResult{std::move(*path), std::nullopt, outcome, text});
  }
  TransferProgress p = final_progress(e, !waiting);
  p.error = text;
  emit_transfer_progress(event, p);
}

// A failure on a session whose server has gone silent, even to a probe, came
// from a link gone dark under the copy (bytes stopped, nothing closed it):
// the transfer waits for its connection as it does when its session ends,
// and the dark session is remembered so it is not restarted on it blindly.
core::Task<void> wait_if_link_dark(TransferWorker& w, const core::Result<void>& result) {
  TransferEntry& e = *w.entry;
  if (result || !w.session_id || e.cancelled() || app_error_is(result.error(), "paused")) co_return;
  auto probing = dark_link_heard(*w.session_id, transfer_timing().request_limit);
  const auto heard = co_await std::move(probing);
  if (!heard || e.cancelled() || e.paused()) co_return;  // a stop that came meanwhile stands
  e.dark_link.set(DarkLink{*w.session_id, *heard});
  e.waiting_for_connection = true;
}

}  // namespace

core::Task<void> run_transfer_task(TransferWorker w) {
  TransferEntry& e = *w.entry;
  // This run may make partials under the token; a single file's run says so
  // itself once it has its place (one stopped before it made none).
  const bool single_file =
      e.spec.with([](const std::optional<TransferSpec>& s) { return s && s->kind == TransferKind::File; });
  if (!single_file) e.fresh_owner = false;
  auto running = run_claimed(w);
  core::Result<void> result = co_await std::move(running);
  auto probing = wait_if_link_dark(w, result);
  co_await std::move(probing);
  // A cancel that came after the copy took its place is too late: the target
  // is there, so the transfer completed. Only a copy that stopped is cancelled.
  if (!result && e.cancelled()) result = cancelled_error();
  record_outcome(w, result);
  // A sync transfer that failed for good takes its partials with it before
  // it lets go: a later copy of the file is a new transfer.
  if (!e.cancelled() && will_not_go_on(e)) {
    auto discarding = core::join_blocking_job([entry = w.entry] { discard_failed_sync_partials(*entry); });
    (void)co_await std::move(discarding);
  }
  e.running = false;
  emit_transfers_changed(w.id, e);
  // Woken after the last summary: a control that waited for this end answers
  // once the page has seen the transfer stop.
  e.notify_worker_ended();
  // A cancelled transfer's partials leave with it (unless its cancel took
  // them already); one whose copy took its place before the cancel left none.
  if (e.cancelled() && !result) {
    auto discarding = core::join_blocking_job([entry = w.entry] { discard_abandoned_partials(entry); });
    (void)co_await std::move(discarding);
  }
  // A run that ended well, for a starter that takes its outcome and its
  // record out of the queue, leaves the journal to the save that carries the
  // record's removal.
  const bool taken = e.outcome_taken.load() && e.done.load() && !e.cancelled() && !e.error.copy() &&
                     !e.waiting_for_connection.load() && !e.paused();
  // The save is asked for and waited for on no thread of the blocking pool:
  // the ends of thousands of transfers in a row share the writes, and each
  // write looks at the transfers that ended, not at all the queue keeps.
  if (!taken) {
    auto ticket = request_transfer_journal_save(w.entry);
    if (!ticket) {
      emit_persistence_error(core::fmt_app_error(ticket.error()));
    } else {
      auto saving = transfer_journal_saved(*ticket);
      if (auto saved = co_await std::move(saving); !saved) emit_persistence_error(core::fmt_app_error(saved.error()));
    }
  }
  // What a folder's run held (its listing and plan, its records' text for the
  // save) goes back to the system; the worker lets go of the entry and its job
  // first, as a forget that came meanwhile left it the last one holding them.
  // A single file's run holds a few buffers: asking the allocator what it
  // keeps (every heap walked) after each of a thousand small ones costs more
  // than the files.
  const bool folder =
      e.spec.with([](const std::optional<TransferSpec>& s) { return s && s->kind == TransferKind::Dir; });
  w.job = nullptr;
  w.entry.reset();
  if (folder) platform::return_freed_memory();
}

void spawn_transfer_worker(TransferWorker worker) {
  core::spawn_task(run_transfer_task(std::move(worker)), "transfer worker");
}

}  // namespace pallex::sftp
