#pragma once
// One file change of an apply as a transfer of the durable queue: registered
// with its TransferSpec (kind "file", the change's Guard) and the apply's
// presentation, announced, saved to the journal before its worker starts, and
// run without a claim of its own (the apply's exclusive claim covers its
// paths). The apply waits for it, looking every kSyncTransferPollInterval
// and whenever its worker ends, and hands its own cancel on to the transfer.
// A transfer that finished (completed, failed or cancelled) leaves the queue
// as transfer_forget removes one, with its partial file: its outcome is the
// apply's result. One that did not finish stays queued for the user until a
// later sync copy of the same file replaces it: that one first removes every
// earlier copy of the file that is not running and did not complete, with
// its partial. One that fails for good wherever it runs (also resumed by the
// user from the queue) loses its partial at its worker's end.
//
// Failures: "sync rule is paused or removed" (the owner stopped before the
// start), "transfer already running", the journal's error (the transfer is
// not started), "sync transfer is incomplete; mirror deletions blocked,
// compare again after recovery" (paused, waiting for its connection, or not
// done: it stays queued for the user), or the transfer's own error.

#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/records/presentation.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/records/transfer_spec.hpp"

#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kTransferIncompleteMessage =
    "sync transfer is incomplete; mirror deletions blocked, compare again after recovery";

core::Task<core::Result<void>> run_sync_transfer(sftp::TransferSpec spec, sftp::Presentation presentation,
                                                 core::CancelFlag cancel);

// The same in two steps, for many files at once: the transfers of the specs
// are registered, claimed and announced together, with one journal save
// asked for that carries all of their records (each worker waits for it once
// the host gives it a slot, before it touches a disk), and the earlier copies
// they replace forgotten. A start for each TransferSpec given, in order, or
// the reason its transfer will not run. Never waits.
struct SyncRegistration {
  std::vector<core::Result<sftp::PendingStart>> starts;
  std::vector<sftp::ForgottenTransfer> replaced;  // their partial files still to remove
};
SyncRegistration register_sync_transfers(std::vector<sftp::TransferSpec> specs, const sftp::Presentation& presentation);
core::Task<void> remove_replaced_partials(std::vector<sftp::ForgottenTransfer> replaced);

// A registered transfer waiting for its turn: its start is held by the queue
// (sftp/transfers/control/held_starts.hpp), where a pause or a cancel of it
// spawns its worker at once. The entry names it to the two calls below; one
// of them takes every start held so.
std::shared_ptr<sftp::TransferEntry> hold_sync_transfer(sftp::PendingStart start);
// Its turn: its worker spawned (unless a pause or cancel spawned it already)
// and its end waited for and read as run_sync_transfer does.
core::Task<core::Result<void>> run_held_sync_transfer(std::shared_ptr<sftp::TransferEntry> entry,
                                                      core::CancelFlag cancel);
// It will not run (its apply stopped first): withdrawn while still held, else
// its worker's end waited for and handled as run_held_sync_transfer does.
core::Task<void> drop_held_sync_transfer(std::shared_ptr<sftp::TransferEntry> entry, core::CancelFlag cancel);

}  // namespace pallex::sync
