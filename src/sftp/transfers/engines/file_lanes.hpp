#pragma once
// Where a single-file engine runs: a scheduler slot and an SFTP session of its
// own, or, for a small file of a sync apply, a seat on a lane of its apply.
// A lane is one slot and its SFTP session carrying up to kFilesPerSharedLane
// small files (kSharedLaneFileBytes at most) of the same owner on the same
// SSH session at once, of kSharedLaneBytes together at most (the sizes the
// compare saw) and at most kOpenFilesPerSharedLane of them holding a local
// file open, each with its own target claimed; a plan of many small
// files so keeps several of them in flight on each slot the host's limit
// gives, without more slots or channels. A file that finds no lane of its
// owner with a free seat opens one, waiting for a slot in the host's line as
// any transfer does; the lane closes when its last file leaves, its session
// kept idle unless a file of the lane failed. Every file, seated or not, has
// its journal record on disk before it touches a disk.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/engines/engine_steps.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <memory>
#include <optional>
#include <string>

namespace pallex::sftp {

struct FileLane;

// What a seated file counts against its lane: its size as the compare saw it,
// and whether it keeps a local file open while it is in flight (a download's
// partial, an upload's source read in chunks; a small upload reads its source
// whole and closes it at once).
struct LaneLoad {
  std::uint64_t bytes = 0;
  bool open_file = false;
};

class FileRunPlace {
 public:
  FileRunPlace(std::shared_ptr<FileLane> lane, LaneLoad load, TargetClaim claim)
      : lane_(std::move(lane)), load_(load), claim_(std::move(claim)) {}
  explicit FileRunPlace(AdmittedSession own) : own_(std::move(own)) {}

  SftpClient& client();

 private:
  friend core::Task<void> end_file_run(FileRunPlace place, std::shared_ptr<TransferEntry> entry, bool good,
                                       std::string path, std::string target, const std::string& session_id);
  std::optional<AdmittedSession> own_;
  std::shared_ptr<FileLane> lane_;
  LaneLoad load_;  // what the file counts against its lane
  std::optional<TargetClaim> claim_;
};

// The place for one file whose target is `path` (remote or local), on the SSH
// session `session_id`. Cancel and pause end a wait with "cancelled" / "paused".
// Once the place is there, the run may make partials under the transfer's
// owner token (its fresh_owner is cleared); before, it has made none.
core::Task<core::Result<FileRunPlace>> admit_file_run(std::shared_ptr<TransferEntry> entry, std::string path,
                                                      bool remote, std::string session_id);

// The file's run is over (`good`: it ended well): its target claim goes, and
// its own session (or its lane's, once the lane's last file leaves) is kept
// idle or closed as close_after_run does.
core::Task<void> end_file_run(FileRunPlace place, std::shared_ptr<TransferEntry> entry, bool good, std::string path,
                              std::string target, const std::string& session_id);

}  // namespace pallex::sftp
