/*
 * Surrounds a single-file copy with its shared steps. Before the copy come the scheduler slot, the
 * owed journal save and the session, in that order; before the commit, a last look at the guard
 * and the cancel flag; at the end, the session is kept or closed. The steps work on one
 * TransferEntry, whose ticket, details and spec they change.
 */
#include "sftp/transfers/engines/engine_steps.hpp"

#include "sftp/limits.hpp"
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"

namespace pallex::sftp {

core::Task<core::Result<void>> owed_record_saved(std::shared_ptr<TransferEntry> entry) {
  // Swapping in 0 claims the ticket, so a second call finds nothing owed and succeeds at once.
  if (const std::uint64_t owed = entry->journal_ticket.exchange(0)) {
    auto saving = transfer_journal_saved(JournalTicket{owed});
    co_return co_await std::move(saving);
  }
  co_return core::Result<void>{};
}

core::Task<core::Result<AdmittedSession>> admit_and_open(std::shared_ptr<TransferEntry> entry, std::string key,
                                                         bool remote, std::string session_id) {
  auto admitting = admit_transfer(entry, std::move(key), remote);
  auto slot = co_await std::move(admitting);
  if (!slot) co_return std::move(slot).error();
  // Placed between the slot and the session, so a failed save ends the transfer before a channel
  // is taken for it.
  auto recording = owed_record_saved(entry);
  if (auto saved = co_await std::move(recording); !saved) co_return std::move(saved).error();
  auto opening = take_or_open_sftp_session(std::move(session_id), transfer_sftp_timing());
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  // Members are destroyed in reverse order of declaration, so the session goes before the slot
  // that admitted it.
  co_return AdmittedSession{std::move(*slot), std::move(*opened)};
}

core::Task<core::Result<void>> check_before_commit(std::shared_ptr<TransferEntry> entry, SftpClient& client,
                                                   bool pause_stops) {
  auto guarding = check_sync_guard(entry, client, pause_stops);
  if (auto guarded = co_await std::move(guarding); !guarded) co_return guarded;
  // `pause_stops` reaches only the guard; a cancel stops the commit whatever its value.
  if (entry->cancelled()) co_return cancelled_error();
  co_return core::Result<void>{};
}

// Returns nothing to stop the caller: a download that could not keep its modification time records
// that here and goes on to commit.
void record_failed_step(TransferEntry& entry, std::string path, std::string target, const core::AppError& error) {
  entry.add_detail(PathResult{std::move(path), std::move(target), PathOutcome::Failed, core::fmt_app_error(error)});
}

core::Task<void> close_after_run(SftpSession session, std::shared_ptr<TransferEntry> entry, bool good, std::string path,
                                 std::string target, const std::string& session_id) {
  // Kept under the same session id that admit_and_open passes when it looks for a session to
  // reuse.
  if (good) co_return keep_idle_sftp_session(session_id, std::move(session));
  auto closing = close_sftp_session(std::move(session));
  auto closed = co_await std::move(closing);
  if (!good || closed) co_return;
  const std::string detail = closed.error().detail.value_or(core::fmt_app_error(closed.error()));
  record_failed_step(*entry, std::move(path), std::move(target), core::fail("close SFTP subsystem failed: " + detail));
}

// Changes the spec in memory and asks for no journal save; an entry without a spec stays without
// one.
void set_spec_local_path(TransferEntry& entry, const std::string& path) {
  entry.spec.with([&](std::optional<TransferSpec>& s) {
    if (s) s->local_path = path;
  });
}

void set_spec_remote_path(TransferEntry& entry, const std::string& path) {
  entry.spec.with([&](std::optional<TransferSpec>& s) {
    if (s) s->remote_path = path;
  });
}

}  // namespace pallex::sftp
