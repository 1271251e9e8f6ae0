#pragma once
// The local side's folder creations and deletions of an apply (blocking
// calls, for the blocking pool). Each reaches the folder that holds the entry
// from the root one part at a time without following a link, and works on
// the entry's name there, so a link swapped into an ancestor meanwhile can
// never lead it outside the root. Nothing is recursive: a folder is created
// alone, and only an empty folder is removed.
//
// Failures: "<full path>: <system text>" (an existing entry included).

#include "core/result.hpp"

#include <string>

namespace pallex::sync {

core::Result<void> make_local_sync_dir(const std::string& root, const std::string& relative);
// A folder when `directory`, else a file or a link (never what a link points to).
core::Result<void> remove_local_sync_entry(const std::string& root, const std::string& relative, bool directory);

}  // namespace pallex::sync
