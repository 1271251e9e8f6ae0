#pragma once
// One remote file to one local path, for a transfer of the durable queue. The
// bytes go into this transfer's partial file beside the target; only a
// complete partial of the source's length whose source did not change takes
// the target's place. A paused or failed download keeps its partial, and the
// next run of the same transfer resumes from it when its source is unchanged
// and its windows match (cancel deletes it). Runs inside the transfer's worker,
// which records the outcome.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/engines/target_commit.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <string>

namespace pallex::sftp {

// Holds an admission slot for the local path and its own SFTP session for the
// whole download. `offset` is where the caller believes the partial stands.
// A target that is in place while the modification time or the session's
// close failed ends in success with a "failed" result for that step.
core::Task<core::Result<void>> download_file(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                             std::string session_id, std::string remote_path, std::string local_path,
                                             std::uint64_t offset, TargetCommit commit = TargetCommit::Replace);

}  // namespace pallex::sftp
