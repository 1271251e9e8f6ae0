/*
 * Reads the options afresh for each link; a rejection returns before the counter or the details
 * change, so it leaves no skipped record behind.
 */
#include "sftp/transfers/engines/tree_symlinks.hpp"

#include "sftp/transfers/engines/transfer_options.hpp"

namespace pallex::sftp {

core::Result<void> apply_symlink_policy(TransferEntry& entry, const std::string& path) {
  if (read_transfer_options(entry).reject_symlinks)
    return core::fail("symbolic link rejected by transfer policy: " + path);
  ++entry.skipped_symlinks;
  entry.add_detail(PathResult{path, std::nullopt, PathOutcome::Skipped, "symbolic links are not followed"});
  return {};
}

}  // namespace pallex::sftp
