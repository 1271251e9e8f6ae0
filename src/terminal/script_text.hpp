#pragma once
// Filling in the generated shell-integration scripts: their placeholders
// ("@NAME@") and the limits they share with the backend.

#include <string>
#include <string_view>

namespace pallex::terminal {

// Replaces every `from` in `text` with `to`.
void replace_all(std::string& text, std::string_view from, std::string_view to);

// Puts the environment and command-line limits of terminal/limits.hpp in
// place of @ENV_NAME_MAX@, @ENV_VALUE_MAX@, @ENV_TOTAL_MAX@ and @LINE_SNAPSHOT_MAX@.
void fill_script_limits(std::string& script);

}  // namespace pallex::terminal
