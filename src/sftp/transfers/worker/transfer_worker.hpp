#pragma once
// The worker that owns one running transfer: it claims the transfer's paths
// (shared, so compares and sync runs over them wait), runs its job, and then,
// whatever the job's outcome, records the final state (completed, paused,
// cancelled, failed, or waiting for its connection when the SSH session went
// away), sends the final "transfer://" event, releases the transfer (running
// cleared), announces it, wakes the waiters of its running notice and saves
// the journal.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <functional>
#include <memory>
#include <optional>
#include <string>

namespace pallex::sftp {

// The work of one run: an engine called with its arguments, or the job of a TransferSpec.
using TransferJob = std::function<core::Task<core::Result<void>>()>;

struct TransferWorker {
  std::string id;
  std::shared_ptr<TransferEntry> entry;
  // The TransferSpec's session as the starter read it: a failure once it is gone
  // means the connection was lost, not that the transfer failed.
  std::optional<std::string> session_id;
  TransferJob job;
  // Off for the transfers of a sync run, whose run holds an exclusive claim over the same paths.
  bool claim_scope = true;
};

// The worker's whole life; the entry's running flag must already be claimed.
core::Task<void> run_transfer_task(TransferWorker worker);

// Starts it on the task runtime.
void spawn_transfer_worker(TransferWorker worker);

}  // namespace pallex::sftp
