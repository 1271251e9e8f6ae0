#pragma once
// The page's settings document, config.json in the application data folder.
// The backend never edits it: the page reads it whole and replaces it whole.

#include "core/result.hpp"

#include <filesystem>
#include <string>
#include <string_view>

namespace pallex::app {

// The path of config.json; creates the application data folder when missing.
core::Result<std::filesystem::path> resolve_store_path();

// The text of config.json; "{}" when there is none.
core::Result<std::string> read_store();

// Replaces config.json with `json` atomically (via config.json.tmp). When the
// text is JSON, the stored copy is replaced and the connection manager catches up.
core::Result<void> write_store(std::string_view json);

// Start-up: fills the stored copy from config.json when it reads and parses.
void load_stored_config();

}  // namespace pallex::app
