#pragma once
// A remote folder down into a local folder, as one transfer of the durable
// queue: the scan (the tree walked, local folders made), the conflict round
// and the plan, the files (several at once, each through its own partial file
// and resumed from it), and the folders' modification times.
//
// A file counts as already there only when this transfer committed it (its
// record names the same source and target, and the target still has the
// source's size) or, with preserveModified, when the target has the source's
// size and modification time; a different local file of the same size is
// never kept silently. Files move in lanes: each lane keeps one SFTP session
// of its own for the files it takes, and every file holds an admission slot
// for its local path while it moves.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pallex::sftp {

// Runs inside the transfer's worker; returns once every lane has ended. With
// `decisions` (even none) no question is asked: the files they name are
// skipped, renamed or overwritten, the others overwrite what is there unless
// it already counts as there.
core::Task<core::Result<void>> download_directory(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                                  std::string session_id, std::string remote_root,
                                                  std::string local_root, std::uint32_t concurrency,
                                                  std::optional<ConflictDecisions> decisions);

}  // namespace pallex::sftp
