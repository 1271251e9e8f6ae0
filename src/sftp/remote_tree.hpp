#pragma once
// Operations on remote trees: deleting a file, link or folder tree, and making
// a folder with its missing parents, each with progress events on
// "fs-progress://" + opId and cancellable through `fsop_cancel`.
//
// A delete never follows a symbolic link: a path is removed as a file first
// (which removes a link itself) and walked only when LSTAT shows a real folder.
// A path given as "link/" or "link/." names the link itself.
// The walk goes down one folder at a time and pipelines the removal of each
// folder's files, so at most one folder handle is open and at most
// kMaxRequestsInFlight requests are in flight per operation, whatever the
// tree's depth and width. Entry names that cannot be joined onto a path
// safely are skipped (their folder then stays, and says why).

#include "core/fs_progress.hpp"
#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace pallex::sftp {

// "fifo", "chr", "dir", "blk", "file", "symlink", "sock" from the type bits; "other" otherwise.
std::string remote_kind_name(const FileAttributes& attrs);

// What a delete walk reports: every removed path, in order.
using RemovedFn = std::function<void(const std::string& path)>;

// Removes `path` and, when it is a real folder, everything below it. Failures:
// "readdir <path> failed: …" (also for a missing path), "remove <path> failed: …"
// for an entry that is no folder and cannot be removed, "rmdir <path> failed: …"
// followed by "; directory still contains: path(kind), …" when anything is left,
// "cancelled" once `cancel` is set (seen before every folder and batch).
core::Task<core::Result<void>> delete_remote_tree(SftpClient& client, std::string path, core::CancelFlag cancel,
                                                 RemovedFn removed);

// The commands' work, each on its own SFTP session of `session_id`.
core::Task<core::Result<void>> sftp_delete(std::string session_id, std::string path);
core::Task<core::Result<void>> sftp_delete_with_progress(std::string op_id, std::string session_id,
                                                         std::vector<std::string> paths);
core::Task<core::Result<void>> sftp_mkdir_with_progress(std::string op_id, std::string session_id, std::string path);

}  // namespace pallex::sftp
