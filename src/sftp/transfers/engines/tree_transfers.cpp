/*
 * Ends a folder download with an error without using any of its arguments, so nothing is listed,
 * created or counted first.
 */
#include "sftp/transfers/engines/tree_transfers.hpp"

namespace pallex::sftp {

core::Task<core::Result<void>> download_directory(std::shared_ptr<TransferEntry>, std::string, std::string,
                                                  std::string, std::string, std::uint32_t,
                                                  std::optional<ConflictDecisions>) {
  co_return core::fail("folder downloads are not available yet");
}

}  // namespace pallex::sftp
