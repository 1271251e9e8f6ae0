#pragma once
// What a symbolic link inside a folder transfer becomes: with the transfer's
// rejectSymlinks option the job fails ("symbolic link rejected by transfer
// policy: <path>"); otherwise it is skipped, counted, and recorded as a
// "skipped" result ("symbolic links are not followed"). Both folder engines
// (down and up) use it.

#include "core/result.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <string>

namespace pallex::sftp {

core::Result<void> apply_symlink_policy(TransferEntry& entry, const std::string& path);

}  // namespace pallex::sftp
