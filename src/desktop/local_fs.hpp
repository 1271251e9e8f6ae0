#pragma once
// The page's short local file system operations: where the user's folders
// are, what a folder holds, a bounded walk, and the plain changes. Paths are
// used as the page sends them (no normalisation, no "~"); names and paths that
// go back are UTF-8. A listed path always names the entry it lists: an entry
// whose name is not valid UTF-8 (which the page could not send back) is left
// out of listings, with a line on standard error. Failures are texts with the
// system's message ("<message> (os error N)").

#include "core/file_entry.hpp"
#include "core/result.hpp"
#include "platform/local_fs.hpp"

#include <cstdint>
#include <string>
#include <vector>

namespace pallex::desktop {

// The page's record of a local entry (permissions, owner and group unset).
core::FileEntry local_file_entry(const std::string& name, const std::string& path, const platform::EntryInfo& info);

// The user's home folder; "home directory not found" without one.
core::Result<std::string> home_folder();
// The user's download folder (not created, not tested).
core::Result<std::string> default_download_dir();
// One entry per file-system root that can be read ("/" here).
std::vector<core::FileEntry> drives();

// The entries of one folder in the system's order; unreadable entries, and
// those whose names are not valid UTF-8, are left out.
core::Result<std::vector<core::FileEntry>> list_dir(const std::string& path);

// Files and links below `root`, depth first; folders are descended into (links
// never) but not listed. Depth 0 is root's own entries. Never fails.
inline constexpr std::uint32_t kDefaultWalkDepth = 8;
std::vector<core::FileEntry> walk_tree(const std::string& root, std::uint32_t max_depth = kDefaultWalkDepth);

// Creates `path` and its missing parents ("mkdir <path> failed: ..."); "" succeeds.
core::Result<void> make_dirs(const std::string& path);
// The same with its own texts; an empty path fails.
core::Result<void> ensure_dir(const std::string& path);
// Renames, replacing a file at the destination; never copies across file systems.
core::Result<void> rename_path(const std::string& old_path, const std::string& new_path);
// The path a delete examines and removes: the entry `path` names itself, so
// that "link/", "link/." and "link//" remove the link and never walk the
// folder it points to. A file named with a trailing '/' stays as given (the
// system refuses it: it is no folder).
std::string deleted_entry(const std::string& path);
// Deletes a file, a link (never followed) or a folder with everything in it.
// A path that is not there at all (not even as a dangling link) succeeds.
core::Result<void> remove_tree(const std::string& path);
// Copies one file, creating the destination's folder; refuses to copy a file onto itself.
core::Result<void> copy_file(const std::string& src, const std::string& dest);
// Replaces the file with `content` whole (temporary file + rename); keeps the old file's mode.
core::Result<void> write_text(const std::string& path, const std::string& content);

}  // namespace pallex::desktop
