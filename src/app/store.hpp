#pragma once
// The page's settings document, config.json in the application data folder.
// The backend never edits it: the page reads it whole and replaces it whole.

#include "core/json.hpp"
#include "core/result.hpp"

#include <filesystem>
#include <functional>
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

// The parsed config.json the backend keeps; null until start-up reads one or
// store_write writes one.
core::Json stored_config();

// Start-up: the application is up; from now on store_write tells the observer.
void mark_application_up();

// Called with the new document after store_write replaced the stored copy,
// once the application is up. A subsystem that follows the settings (the SSH
// hosts and tunnels) is installed here when the program starts.
void set_stored_config_observer(std::function<void(const core::Json&)> observer);

}  // namespace pallex::app
