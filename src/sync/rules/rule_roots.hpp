#pragma once
// Where a rule's local root may lie, looked at when the rule is saved. A root
// that exists must be a real folder: a symbolic link, FIFO, device or socket
// is refused. No root may be, hold or lie inside one of the program's own
// folders (its data and log folders: settings, known hosts, journals, keys),
// which a sync would copy away or overwrite while the program writes them.
// Both are compared with their links resolved, so a link to a folder never
// hides where a root really is. A root that does not exist yet is compared
// through its nearest existing ancestor.

#include "core/result.hpp"

#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

inline constexpr std::string_view kLocalRootNotFolderPrefix = "invalid sync rule; localPath must be a real folder, ";
inline constexpr std::string_view kLocalRootOwnFolderPrefix =
    "invalid sync rule; localPath may not be, hold or lie inside the program's own folder ";

// The program's data and log folders as they are resolved now (those that
// cannot be resolved are left out).
std::vector<std::string> program_folders();

core::Result<void> check_local_rule_root(const std::string& local_path, const std::vector<std::string>& own_folders);

}  // namespace pallex::sync
