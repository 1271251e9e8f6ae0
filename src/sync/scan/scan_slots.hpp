#pragma once
// The remote entries in progress across every scan of the process: one
// permit each, kMaxRemoteScanItemsPerProcess in all.

#include "core/async/semaphore.hpp"

namespace pallex::sync {

// Created on first use, never closed.
core::async::Semaphore& scan_slots();

}  // namespace pallex::sync
