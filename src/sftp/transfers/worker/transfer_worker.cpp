#include "sftp/transfers/worker/transfer_worker.hpp"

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

void record_outcome(TransferWorker& w, const core::Result<void>& result) {
  TransferEntry& e = *w.entry;
  const std::string event = transfer_event_name(w.id);
  if (result) {
    e.pause->store(false);
    e.done = true;
    emit_transfer_progress(event, final_progress(e, true));
    return;
  }
  const core::AppError& error = result.error();
  if (app_error_is(error, "paused")) {
    TransferProgress p = final_progress(e, false);
    p.paused = true;
    emit_transfer_progress(event, p);
    return;
  }
  const std::string text = core::fmt_app_error(error);
  e.pause->store(false);
  e.done = true;
  e.error.set(text);
  // A failure that came with the end of its connection waits for the next one,
  // even before the SSH side has taken the session out of its registry.
  if (!e.cancelled() && w.session_id && !ssh_session_open(*w.session_id)) {
    e.waiting_for_connection = true;
    e.done = false;
  }
  if (auto path = source_path(e)) {
    const PathOutcome outcome = app_error_is(error, "cancelled") ? PathOutcome::Cancelled : PathOutcome::Failed;
    e.add_detail(PathResult{std::move(*path), std::nullopt, outcome, text});
  }
  TransferProgress p = final_progress(e, !e.waiting_for_connection.load());
  p.error = text;
  emit_transfer_progress(event, p);
}

}  // namespace

core::Task<void> run_transfer_task(TransferWorker w) {
  TransferEntry& e = *w.entry;
  auto running = run_claimed(w);
  core::Result<void> result = co_await std::move(running);
  if (e.cancelled()) result = cancelled_error();
  record_outcome(w, result);
  // A transfer the end of its session stopped waits for the connection, neither paused nor done.
  if (e.waiting_for_connection.load() && !e.cancelled()) {
    if (result) {
      e.waiting_for_connection = false;
    } else {
      e.pause->store(false);
      e.done = false;
    }
  } else if (result) {
    e.waiting_for_connection = false;
  }
  e.running = false;
  e.notify_worker_ended();
  emit_transfers_changed(w.id, e);
  if (auto saved = co_await save_transfer_journal_off_thread(); !saved)
    emit_persistence_error(core::fmt_app_error(saved.error()));
}

void spawn_transfer_worker(TransferWorker worker) {
  core::spawn_task(run_transfer_task(std::move(worker)), "transfer worker");
}

}  // namespace pallex::sftp
