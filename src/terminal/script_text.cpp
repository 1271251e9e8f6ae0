/*
 * Fills script placeholders by plain substring replacement, with the numeric limits written as
 * decimal digits.
 */
#include "terminal/script_text.hpp"

#include "terminal/limits.hpp"

namespace pallex::terminal {

void replace_all(std::string& text, std::string_view from, std::string_view to) {
  // Searching on behind the inserted text keeps a `to` that contains `from` from matching again;
  // `from` must not be empty, or the loop never ends.
  for (auto pos = text.find(from); pos != std::string::npos; pos = text.find(from, pos + to.size()))
    text.replace(pos, from.size(), to);
}

void fill_script_limits(std::string& script) {
  replace_all(script, "@ENV_NAME_MAX@", std::to_string(kEnvNameMaxBytes));
  replace_all(script, "@ENV_VALUE_MAX@", std::to_string(kEnvValueMaxBytes));
  replace_all(script, "@ENV_TOTAL_MAX@", std::to_string(kEnvTotalMaxBytes));
  replace_all(script, "@LINE_SNAPSHOT_MAX@", std::to_string(kCommandLineSnapshotMaxBytes));
}

}  // namespace pallex::terminal
