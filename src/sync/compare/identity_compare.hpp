#pragma once
// Equality of identities, as the baselines compare them, and of whole
// inventories, as the apply's rescan compares them with the compare's.

#include "core/sha256.hpp"
#include "sftp/identity.hpp"
#include "sync/scan/inventory.hpp"

#include <optional>

namespace pallex::sync {

// Kind texts equal, sizes equal, and each time absent on both sides or equal.
inline bool identity_equals(const sftp::Identity& a, const sftp::Identity& b) { return a == b; }

// Both absent, or both present and identity_equals.
inline bool same_optional_identity(const std::optional<sftp::Identity>& a, const std::optional<sftp::Identity>& b) {
  return a == b;
}

// What a registered plan keeps of a scan in place of the scan itself: the
// SHA-256 of every path and every field of its identity in path order, each
// text with its length, so two inventories have one digest only when they
// are equal. About 50 bytes per entry are hashed a piece at a time.
using InventoryDigest = core::Sha256Digest;
InventoryDigest inventory_digest(const Inventory& inventory);

}  // namespace pallex::sync
