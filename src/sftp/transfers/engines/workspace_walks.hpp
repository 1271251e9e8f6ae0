#pragma once
// The engine's walks, one per action and side, behind run_file_operation
// (which has checked the path, the target and the cancel flag first). Trees
// are walked with an explicit stack of pending items, never by recursion.

#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/records/path_result.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sftp::workspace {

// The failure of a walk stopped by its cancel flag: the code "sftp.sync_cancelled", no detail.
core::AppError cancelled_failure();

// The skipped record of a listing name that cannot be joined onto its folder
// (is_valid_entry_name says no), the name in its printable form.
PathResult invalid_name_record(std::string_view folder, std::string_view name);

struct RemoteWork {
  SftpClient& client;
  core::CancelFlag cancel;
  std::shared_ptr<TransferEntry> entry;
  std::vector<PathResult>& records;
};

// `path` is the entry form of the listed path (no trailing '/' or "/.").
core::Task<core::Result<void>> remote_delete(RemoteWork& w, std::string path);
core::Task<core::Result<void>> remote_chmod(RemoteWork& w, std::string path, std::uint32_t mode, bool recursive);
core::Task<core::Result<void>> remote_copy(RemoteWork& w, std::string path, std::string target);
core::Task<core::Result<void>> remote_move(RemoteWork& w, std::string path, std::string target);
// The server's look-up of a target that tells a missing path from a failure:
// nothing when it is not there, "stat <path>: <SFTP error>" for any other failure.
core::Task<core::Result<std::optional<FileAttributes>>> stat_workspace_target(SftpClient& client, std::string path);

// Local walks, synchronous: each runs as one job on the blocking pool. Every
// entry is reached through the folder descriptor of its parent, opened
// without following a link below the listed path's own parent.
core::Result<void> local_delete(const core::CancelFlag& cancel, const std::string& path);
core::Result<void> local_copy(const core::CancelFlag& cancel, const std::string& path, const std::string& target);
core::Result<void> local_move(const std::string& path, const std::string& target);

}  // namespace pallex::sftp::workspace
