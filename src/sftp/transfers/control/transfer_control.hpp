#pragma once
// Acting on a transfer that exists, for the control commands and the sync
// subsystem (which cancels the unfinished transfers of a rule it changes).

#include "core/result.hpp"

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

}  // namespace pallex::sftp
