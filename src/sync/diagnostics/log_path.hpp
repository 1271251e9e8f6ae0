#pragma once
// Where the sync diagnostics log (sftp-sync.jsonl, one JSON object a line)
// goes: set once at start-up; while it is unset the log writes nothing.

#include <filesystem>
#include <optional>

namespace pallex::sync {

// Records the path; a second call changes nothing. Returns whether it recorded.
bool set_sync_diagnostics_log_path(std::filesystem::path path);
std::optional<std::filesystem::path> sync_diagnostics_log_path();

// Start-up: the log folder joined with "sftp-sync.jsonl", when the folder can
// be determined. Neither the folder nor the file is created here.
void locate_sync_diagnostics_log();

}  // namespace pallex::sync
