#pragma once
// Acting on a transfer that exists, for the control commands and the sync
// subsystem (which cancels the unfinished transfers of a rule it changes).

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <string>
#include <string_view>

namespace pallex::sftp {

// Stops the transfer for good: not waiting, cancel set, pause cleared, done,
// error "cancelled", and a progress (done, error "cancelled") on
// "transfer://<id>", which also announces the change. A running worker then
// notices the flag at its next check. An unknown id is left alone.
void mark_transfer_cancelled(std::string_view id);

// mark_transfer_cancelled, then the journal is saved, and that save's outcome
// is the result (an unknown id only saves the journal). Call it with no
// registry lock held, and off the main thread (the command saves off it).
core::Result<void> cancel_transfer(std::string_view id);

// Cancels every unfinished transfer whose presentation's taskId is `task_id`
// (a sync rule's owner text), as cancel_transfer does, with one journal save
// for them all; that save's outcome is the result.
core::Result<void> cancel_transfers_of_task(std::string_view task_id);

// transfer_pause without its journal save: "transfer not found: <id>",
// "transfer is already finished", "transfer already cancelling" (waiting for
// the connection is cleared in that case too); else the pause flag is set
// (a running worker stops with "paused"; one without worker just becomes paused).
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
// Removes the forgotten transfer's own partial files (named by its owner
// token; never a parked copy): local ones here, remote ones through a session
// of the TransferSpec's SSH session while it lives. Blocking; nothing for a completed transfer.
void remove_forgotten_partials(const ForgottenTransfer& forgotten);

// transfer_retry: waits up to 5 s for the worker of a paused or cancelled
// transfer, then for its host's file session (the presentation's hostId, else
// the host whose connection uses the TransferSpec's session), moves the TransferSpec onto that
// session and restarts the transfer.
core::Task<core::Result<void>> retry_transfer(std::string id);

}  // namespace pallex::sftp
