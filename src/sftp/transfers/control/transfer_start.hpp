#pragma once
// Starting a transfer, for the start commands and for restarts. A start comes
// in two halves. The first, on the caller's (main) thread, checks what it is
// given, registers the transfer with its TransferSpec, claims it (its running flag),
// names its host and announces it. The second, off the main thread, saves the
// journal and only then spawns the worker, so transfers.json holds every
// transfer a start has answered with an id. When that save fails the start
// fails with the journal's error and a new transfer is taken back (out of the
// registry, announced removed): nothing runs it, and no later journal holds
// it, so a refused start never writes anything. A restart that fails there
// stays registered, idle.

#include "core/result.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"
#include "sftp/transfers/worker/transfer_worker.hpp"

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pallex::sftp {

// The first half's result, handed to the second.
struct PendingStart {
  std::string id;
  std::shared_ptr<TransferEntry> entry;
  std::optional<std::string> session_id;
  TransferJob job;
  // Registered by this start (not a restart): taken back when its journal save fails.
  bool fresh = true;
};

// A presentation the page sends may not claim a sync rule's owner text:
// "taskId `sync-rule:…` is reserved for the transfers of sync rules".
core::Result<void> refuse_reserved_task_id(const Presentation& presentation);

// Every start refuses a local path that is not absolute ("local path is not
// absolute"), and a download refuses a local path at, below or above which an
// unfinished download already writes ("another transfer is writing <local
// path> until it is done: <id>").

// sftp_upload: one local file (links followed; a FIFO, device or socket is
// refused) from `offset` on.
core::Result<PendingStart> begin_sftp_upload(const std::string& session_id, const std::string& local_path,
                                             const std::string& remote_path, std::uint64_t offset);
// upload_dir: a local folder with the page's presentation.
core::Result<PendingStart> begin_upload_dir(const std::string& session_id, const std::string& local_path,
                                            const std::string& remote_path, Presentation presentation);
// transfer_start: a managed transfer of either direction and kind (decided from
// the local path for an upload when not given).
core::Result<PendingStart> begin_transfer_start(const std::string& session_id, TransferDirection direction,
                                                std::optional<TransferKind> kind, const std::string& local_path,
                                                const std::string& remote_path, Presentation presentation);
// sftp_download: one remote file, resumed from `offset` when its partial holds that much.
core::Result<PendingStart> begin_sftp_download(const std::string& session_id, const std::string& remote_path,
                                               const std::string& local_path, std::uint64_t offset);
// sftp_download_dir: a remote folder; the concurrency (none: 4, 0: 1, at most
// 16) and the decisions given are kept in the TransferSpec, so a restart keeps them.
core::Result<PendingStart> begin_sftp_download_dir(const std::string& session_id, const std::string& remote_dir,
                                                   const std::string& local_dir,
                                                   std::optional<std::uint64_t> concurrency,
                                                   std::optional<ConflictDecisions> decisions);
// A file of a sync apply: `spec` carries the change's Guard, `presentation`
// the apply's owner (its taskId). Registered whatever happens next; when the
// owner may not go on, the transfer is marked cancelled and done and the start
// fails with "sync rule is paused or removed". It runs unprepared (no
// conflict question: the guard decides what may be replaced).
core::Result<PendingStart> begin_sync_transfer(TransferSpec spec, Presentation presentation);

// restart_transfer's first half. Refusals, as the page reads them:
//   "transfer not found: <id>"
//   "transfer has no recorded spec"
//   "transfer worker has not stopped"
//   "another transfer is writing <local path> until it is done: <id>" (a download)
//   "transfer already running"
// Cancel, pause and waiting are cleared, nothing else.
core::Result<PendingStart> begin_restart(const std::string& id);

// The journal saved with the started transfer, blocking. On failure a new
// transfer is taken back (and the journal saved once more, should another
// save have written it meanwhile), a restarted one released (not running);
// the result is the first save's failure.
core::Result<void> journal_start(const PendingStart& start);
// The same without waiting: the save is asked for and the entry keeps its
// ticket, which the worker awaits once the scheduler admits it, before the
// transfer touches a disk (a failed write fails the transfer there). Fails,
// taking the start back, only while a journal that could not be loaded is in place.
core::Result<void> journal_start_owed(const PendingStart& start);

// journal_start_owed for many starts at once: one save carries every record
// and each entry keeps the same ticket. Fails, taking every start back, as
// journal_start_owed does.
core::Result<void> journal_starts_owed(std::span<const PendingStart> starts);
// A fresh start whose worker was never spawned leaves the registry (announced
// removed); the next save drops its record. A restart is released instead.
void withdraw_start(const PendingStart& start);

// The second half: journal_start, then the worker spawned; the transfer id.
core::Result<std::string> finish_start(PendingStart start);

// Both halves of a restart at once (transfer_retry's).
core::Result<void> restart_transfer(const std::string& id);
// The same for many (the flusher's), their records carried by one journal
// save before any of their workers starts; a result for each id, in order.
// Their workers start through the restart line (control/restart_line.hpp), a
// bounded number at a time.
std::vector<core::Result<void>> restart_transfers(const std::vector<std::string>& ids);

// The folder concurrency a start records: none 4, 0 1, above 16 16.
std::uint32_t folder_concurrency(std::optional<std::uint64_t> requested);

}  // namespace pallex::sftp
