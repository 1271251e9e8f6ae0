#pragma once
// Sidecars: one native companion program per plugin, inside the plugin's
// folder, spoken to with JSON-RPC 2.0, one compact message a line over its
// standard input and output. At most one runs per plugin id. A sidecar that
// ends on its own with a non-zero code announces it as
// "sidecar://<pluginId>/exit"; one ended by kill_sidecar announces nothing.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::extensions {

// "<os>-<architecture>" of this build: the page picks the plugin's program by it.
std::string_view sidecar_platform_key();

// The rules of a sidecar's path inside its plugin folder: relative, '/'-separated,
// no empty, ".", ".." or hidden pieces, no backslash.
core::Result<void> check_sidecar_bin_path(std::string_view bin_path);

// The time limit a call waits: the default when absent, clamped to the allowed range.
std::uint64_t effective_call_timeout_ms(std::optional<std::uint64_t> requested);

// Starts the plugin's sidecar (ending the one it runs already, if any).
core::Result<void> spawn_sidecar(const std::string& plugin_id, const std::string& bin_path,
                                 const std::vector<std::string>& args);

// Sends one request and waits for its reply's "result".
core::Result<core::Json> call_sidecar(const std::string& plugin_id, const std::string& method,
                                      const std::optional<std::string>& params_json,
                                      std::optional<std::uint64_t> timeout_ms);

// Ends the plugin's sidecar and its process group; waiting calls end at once.
// A plugin without a sidecar is no error.
void kill_sidecar(const std::string& plugin_id);
// Ends every sidecar and waits (briefly) for their readers; for the exit.
void kill_all_sidecars();

}  // namespace pallex::extensions
