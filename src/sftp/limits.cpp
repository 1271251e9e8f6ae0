/*
 * Holds the one mutable TransferTiming, built on first use and shared by reference.
 */
#include "sftp/limits.hpp"

namespace pallex::sftp {

TransferTiming& transfer_timing() {
  static TransferTiming timing;
  return timing;
}

}  // namespace pallex::sftp
