#pragma once
// Steps the single-file engines share around their copy.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/target_commit.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pallex::sftp {

// What one run of a single-file engine works with, either way. Its blocking
// steps run on the blocking pool with the run held by reference (the run
// outlives each wait).
struct FileRun {
  std::shared_ptr<TransferEntry> entry;
  std::string event_name;
  std::string remote_path;
  std::string local_path;
  std::uint64_t offset = 0;
  TargetCommit commit = TargetCommit::Replace;
  std::string owner;
  std::string partial;                    // "<target>.<owner>.pallex-part"
  std::optional<platform::OpenFile> file;  // the local side: the partial of a download, an upload's source
};

// A record asked to be saved as the transfer started is on disk before the
// transfer touches one: the save it is owed, awaited (at most once).
core::Task<core::Result<void>> owed_record_saved(std::shared_ptr<TransferEntry> entry);

// A scheduler slot for `key` and an SFTP session of the SSH session, taken in
// that order (a transfer that waits for its slot holds no channel); the slot is
// held for as long as the session is. The session is one an earlier transfer
// left idle when there is one (idle_sessions.hpp), else a new one.
struct AdmittedSession {
  TransferSlot slot;
  SftpSession session;
};
core::Task<core::Result<AdmittedSession>> admit_and_open(std::shared_ptr<TransferEntry> entry, std::string key,
                                                         bool remote, std::string session_id);

// The guard's second look, right before the commit, and then the cancel flag
// once more: a cancel may come while the copy is settled and checked (a sync
// apply hands its cancel on only at its next look). "cancelled" from either
// means the run's partial must go and the target stays as it was. With
// `pause_stops` false a pause does not hold the commit back.
core::Task<core::Result<void>> check_before_commit(std::shared_ptr<TransferEntry> entry, SftpClient& client,
                                                   bool pause_stops = true);

// A step that failed once the target was already in place (its times, the
// session's close): a "failed" result with the error's display text; the
// transfer still completes, its target being whole.
void record_failed_step(TransferEntry& entry, std::string path, std::string target, const core::AppError& error);

// Ends a run's use of its session: after a good run it is kept idle for the
// next transfer of `session_id`; after a failed one it is closed, and a failed
// close dropped.
core::Task<void> close_after_run(SftpSession session, std::shared_ptr<TransferEntry> entry, bool good, std::string path,
                                 std::string target, const std::string& session_id);

// The TransferSpec's local or remote path becomes `path` (a rename decision's free name was taken).
void set_spec_local_path(TransferEntry& entry, const std::string& path);
void set_spec_remote_path(TransferEntry& entry, const std::string& path);

}  // namespace pallex::sftp
