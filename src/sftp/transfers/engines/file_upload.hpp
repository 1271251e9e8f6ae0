#pragma once
// One local file to one remote path, for a transfer of the durable queue (and
// for each file of a tree upload): through this transfer's remote partial
// beside the target, with resume. Before the partial is closed its size is
// checked on the open handle and its data forced to disk (fsync@openssh.com
// when offered); the local source is examined again; only then does the
// partial take the target's place, carrying the old target's mode.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/engines/target_commit.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pallex::sftp {

class WriteWindow;

// An admission slot for the remote target and an SFTP session of its own
// around upload_file; a failed close of that session after a good upload is
// recorded as a "failed" step of a completed transfer.
core::Task<core::Result<void>> run_file_upload(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                               std::string session_id, std::string local_path, std::string remote_path,
                                               std::uint64_t offset, TargetCommit commit = TargetCommit::Replace);

// Whether the copy saves the journal once it has recorded its source: a file
// of a folder upload leaves that to its folder, whose per-file records hold
// the source already.
enum class SourceSave { Journal, ByCaller };

// The copy itself on `client`, progress on `event_name`. `offset` is where the
// caller believes the remote partial stands; `window`, when given, bounds the
// data in flight while its owner keeps it low (paced_copy.hpp).
core::Task<core::Result<void>> upload_file(std::shared_ptr<TransferEntry> entry, std::string event_name,
                                           SftpClient& client, std::string local_path, std::string remote_path,
                                           std::uint64_t offset, TargetCommit commit = TargetCommit::Replace,
                                           SourceSave save = SourceSave::Journal,
                                           std::shared_ptr<const WriteWindow> window = {});

}  // namespace pallex::sftp
