#pragma once
// The options a transfer runs with, as its presentation holds them.

#include "sftp/transfers/registry/transfer_entry.hpp"

namespace pallex::sftp {

// preserveModified, preservePermissions and rejectSymlinks as the page set
// them; all false when the transfer has no options.
Options read_transfer_options(const TransferEntry& entry);

}  // namespace pallex::sftp
