#pragma once
// Equality of identities and of whole inventories, as the baselines and the
// apply's rescan compare them.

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

// Different lengths, or a pair in path order with another path or unequal identities.
inline bool inventories_differ(const Inventory& a, const Inventory& b) { return a != b; }

}  // namespace pallex::sync
