/*
 * Hands out one semaphore, never deleted, so it outlasts tasks running at exit.
 */
#include "sync/scan/scan_slots.hpp"

#include "sync/limits.hpp"

namespace pallex::sync {

core::async::Semaphore& scan_slots() {
  static auto* slots = new core::async::Semaphore(kMaxRemoteScanItemsPerProcess);
  return *slots;
}

}  // namespace pallex::sync
