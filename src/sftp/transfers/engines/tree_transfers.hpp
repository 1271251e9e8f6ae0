#pragma once
// The engine of folder downloads, as the worker and the start commands call
// it: a remote folder down (up to `concurrency` files at once, with the
// conflict decisions given up front). Until it is built each run fails, and
// the transfer with it, with a text that says so. (Folder uploads:
// tree_upload.hpp.)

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

}  // namespace pallex::sftp
