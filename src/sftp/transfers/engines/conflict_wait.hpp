#pragma once
// A transfer waiting for the page's conflict decisions.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <memory>

namespace pallex::sftp {

// Empties the entry's pending decisions (before a new question is asked).
void clear_pending_decisions(TransferEntry& entry);

// Waits until decisions that answer the entry's current conflict request
// arrive (answers to an older request are dropped and the wait goes on),
// looking at the stop flags every 100 ms: "cancelled", then "paused".
core::Task<core::Result<ConflictDecisions>> select_with_stop(std::shared_ptr<TransferEntry> entry);

}  // namespace pallex::sftp
