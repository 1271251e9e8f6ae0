#pragma once
// The file manager's multi-path operations: copy, move, rename, delete and
// chmod of a selection, on remote paths over one SFTP session opened for the
// request, or on local paths (their file system calls run on the blocking
// pool). Each listed path is handled in turn and yields one PathResult, sent
// on "file-operation://" + opId as soon as the path is finished; the reply
// holds them all. The operation is registered under its opId, so
// `file_operation_cancel` stops it at its next check: the start of a path,
// each item of a tree walk, each 64 KiB piece of a copy and the waits for a
// transfer slot or for bandwidth.
//
// Nothing is ever overwritten (files are created exclusively, moves refuse an
// existing target), symbolic links are never followed (a listed link is the
// link itself; inside a tree a copy refuses one, a delete removes it, chmod
// skips it), a destination inside its source is refused, and a listing name
// that cannot be joined onto its folder safely ("", ".", "..", a '/', a '\'
// or a NUL) is never used: it is reported as a skipped PathResult
// ("invalid entry name"). Remote file copies go through the transfer
// scheduler's admission and bandwidth limits of the session's host.

#include "core/operations.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/engines/workspace_request.hpp"
#include "sftp/transfers/records/path_result.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

// Failures before the first path are the reply, without events:
// "unsupported file operation", "path is longer than 4096 bytes" (also
// "destination …", "new name …"), "permissions must be between 0000 and
// 7777", "operation already running", and the SFTP session's open failures. A close
// failure of the session after the work replaces the reply.
core::Task<core::Result<std::vector<PathResult>>> file_operation(FileOperation request);

// What every path of one request shares.
struct WorkspaceJob {
  core::CancelFlag cancel;
  FileAction action = FileAction::Copy;
  std::optional<std::uint32_t> mode;
  const std::map<std::string, std::string>* names = nullptr;
  bool recursive = false;
  // The request's SFTP session; null for local paths.
  SftpClient* client = nullptr;
  // The operation's own transfer entry (never registered): its cancel flag is
  // the operation's, its hostId the scheduler's host key.
  std::shared_ptr<TransferEntry> entry;
};

// Handles one listed path completely. Records of items below it (chmod
// failures and skips, skipped listing names) are appended to `records`.
// A set cancel flag fails with "sftp.sync_cancelled".
core::Task<core::Result<void>> run_file_operation(const WorkspaceJob& job, const std::string& path,
                                                  const std::optional<std::string>& target,
                                                  std::vector<PathResult>& records);

}  // namespace pallex::sftp
