#pragma once
// The scan of one side of a sync root: relative path (the names below the
// root joined by '/', no leading or trailing '/', never empty) to the identity
// of the entry found there, in byte order of the paths.

#include "sftp/identity.hpp"

#include <map>
#include <string>

namespace pallex::sync {

using Inventory = std::map<std::string, sftp::Identity>;

// A scan holds at most this many entries on one side.
inline constexpr std::size_t kMaxInventoryEntries = 200000;

}  // namespace pallex::sync
