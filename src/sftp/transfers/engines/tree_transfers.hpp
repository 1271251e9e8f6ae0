#pragma once
// The engines of folder transfers, as the worker and the start commands call
// them: a remote folder down (up to `concurrency` files at once, with the
// conflict decisions given up front) and a local folder up. Until they are
// built each run fails, and the transfer with it, with a text that says so.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

namespace pallex::sftp {

core::Task<core::Result<void>> download_directory(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                                  std::string session_id, std::string remote_root,
                                                  std::string local_root, std::uint32_t concurrency,
                                                  std::optional<ConflictDecisions> decisions);

core::Task<core::Result<void>> run_upload_job(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                              std::string session_id, std::string local_root, std::string remote_root);

}  // namespace pallex::sftp
