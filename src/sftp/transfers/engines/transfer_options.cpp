/*
 * Copies a transfer's options out of its presentation, with a default-constructed set when none
 * are held.
 */
#include "sftp/transfers/engines/transfer_options.hpp"

namespace pallex::sftp {

Options read_transfer_options(const TransferEntry& entry) {
  return entry.presentation.with([](const Presentation& p) { return p.options.value_or(Options{}); });
}

}  // namespace pallex::sftp
