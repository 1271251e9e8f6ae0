#pragma once
// A local folder with everything below it up to a remote folder, as one
// durable transfer: the local tree is scanned, the remote folders made, the
// page asked once about files that would replace remote ones, one record per
// file kept in the transfer (so a resumed job skips finished files and goes
// on with unfinished ones from their offsets), four files sent at a time
// through the single-file upload, and at the end the folders' times set when
// the transfer's options ask for it.
//
// Each of the four lanes keeps one SFTP session for the files it sends; each
// file still takes its own scheduler slot and runs as a child transfer of its
// own id ("internal-<uuid>") that shares the parent's stop flags, so a pause
// or cancel reaches the running files at their next chunk.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

// The job the worker runs: "scanning", then the engine; a paused engine also
// sends a progress with paused set.
core::Task<core::Result<void>> run_upload_job(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                              std::string session_id, std::string local_root, std::string remote_root);

// The engine. Fails with "cancelled" / "paused" at any step; with the texts of
// the scan; "mkdir <path>: <error>" for a folder that cannot be made;
// "missing upload baseline"; and at the end with the failures of single files
// and unreadable folders joined by "; ".
core::Task<core::Result<void>> upload_tree(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                           std::string session_id, std::string local_root, std::string remote_root);

// Files of the tree: how many, how many are done, the one just finished.
struct UploadFileCounts {
  std::uint64_t total = 0;
  std::uint64_t completed = 0;
  std::string current;
};

// A progress of the folder on "transfer://<id>": the entry's counts, not done,
// the stage, the files when given, the conflict candidates when given.
void emit_upload_progress(const std::string& transfer_id, const TransferEntry& entry,
                          std::optional<UploadFileCounts> files, std::string stage,
                          std::optional<std::vector<ConflictCandidate>> candidates = std::nullopt);

}  // namespace pallex::sftp
