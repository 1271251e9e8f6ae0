#pragma once
// Acting on a transfer that exists, for the control commands and the sync
// subsystem (which cancels the unfinished transfers of a rule it changes).

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

namespace pallex::sftp {

// Stops the transfer for good: not waiting, cancel set, pause cleared, done,
// error "cancelled", and a progress (done, error "cancelled") on
// "transfer://<id>", which also announces the change. A running worker then
// notices the flag at its next check; a held start (control/held_starts.hpp)
// gets its worker at once, which ends at its admission. An unknown id is left
// alone.
void mark_transfer_cancelled(std::string_view id);

// Waits until no worker owns the transfer (its running flag is clear), at
// most `limit`; whether it came to that (an unknown id: at once).
core::Task<bool> wait_for_worker_end(std::shared_ptr<TransferEntry> entry, std::chrono::milliseconds limit);

// The rest of a pause, blocking, off the main thread: once the transfer's
// worker has stopped (at most the stop wait of the transfer timing), the
// journal is saved; that save's outcome is the result. So when the command
// answers, the next control (a resume, a forget) finds the transfer stopped.
core::Result<void> save_once_stopped(std::string_view id);

// The rest of a cancel, blocking, off the main thread: once the transfer's
// worker has stopped (at most the stop wait of the transfer timing), its
// partial files go (discard_abandoned_partials; a worker that has not stopped
// by then removes them at its end), then the journal is saved; that save's
// outcome is the result.
core::Result<void> finish_cancel(std::string_view id);

// Cancels every unfinished transfer whose presentation's taskId is `task_id`
// (a sync rule's owner text), as transfer_cancel marks one, their partial
// files removed as a cancel removes them, with one journal save for them all;
// that save's outcome is the result.
core::Result<void> cancel_transfers_of_task(std::string_view task_id);

// transfer_pause without its journal save: "transfer not found: <id>",
// "transfer is already finished", "transfer already cancelling" (waiting for
// the connection is cleared in that case too); else the pause flag is set
// (a running worker stops with "paused", a held start's worker is spawned to
// stop so at its admission; one without worker just becomes paused).
core::Result<void> mark_transfer_paused(const std::string& id);

// transfer_describe without its journal save: the presentation replaced (a
// folder's taskId becomes its conflictGroup; missing options and priority keep
// the current ones) and announced.
core::Result<void> describe_transfer(const std::string& id, Presentation presentation);

// What forgetting a transfer leaves to clean up: its own partial files.
struct ForgottenTransfer {
  std::string id;
  std::shared_ptr<TransferEntry> entry;
};
// transfer_forget's removal: "transfer not found: <id>", "cannot remove a
// running transfer" (the running flag is swapped, so no starter can take the
// removed entry); {"id","revision","removed":true} on "transfers://changed".
core::Result<ForgottenTransfer> forget_transfer(const std::string& id);
// The command's form: a worker that has already sent its transfer's end (done,
// paused or cancelled) but has not let it go yet is waited for, up to `limit`,
// so a forget sent on the final event is not refused. Blocking.
core::Result<ForgottenTransfer> forget_transfer_once_stopped(const std::string& id, std::chrono::milliseconds limit);
// Removes the forgotten transfer's own partial files (named by its owner
// token; never a parked copy) as control/partial_cleanup.hpp says: local ones
// here, remote ones through the host's current file session or its next.
// Blocking; nothing for a completed transfer. Whether a removal is owed now
// (the next journal save keeps it).
bool remove_forgotten_partials(const ForgottenTransfer& forgotten);

// transfer_retry: waits up to 5 s for the worker of a paused or cancelled
// transfer, then for its host's file session (the presentation's hostId, else
// the host whose connection uses the TransferSpec's session), moves the TransferSpec onto that
// session and restarts the transfer.
core::Task<core::Result<void>> retry_transfer(std::string id);

}  // namespace pallex::sftp
