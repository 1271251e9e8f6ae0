#include "ssh/shell/remote_bootstrap.hpp"

#include "terminal/shell_integration.hpp"

#include <algorithm>

namespace pallex::ssh {
namespace {

// The environment part of the request: the pane's settings when it names
// variables or asks for blacklist mode, else none at all.
terminal::EnvironmentSettings pane_environment(const PaneSpec& pane) {
  terminal::EnvironmentSettings env;
  if (pane.environment_names.empty() && pane.environment_mode != "blacklist") return env;
  env.mode = pane.environment_mode;
  env.names = pane.environment_names;
  for (const auto& [name, value] : pane.environment_restore)
    if (name.find('\0') == std::string::npos && value.find('\0') == std::string::npos) env.restore.emplace(name, value);
  return env;
}

}  // namespace

std::string build_remote_shell_bootstrap(const PaneSpec& pane) {
  terminal::PosixIntegrationRequest request;
  request.environment = pane_environment(pane);
  const std::string script = terminal::posix_bootstrap_script(request);

  // A line break inside quotes is a syntax error for csh, so the script travels
  // as arguments, one line each, quoted in the form sh, fish and csh all read.
  std::string line = "exec /bin/sh -c " + terminal::posix_single_quote("eval \"$(printf '%s\\n' \"$@\")\"") + " sh";
  std::size_t start = 0;
  for (;;) {
    const auto end = script.find('\n', start);
    line += ' ';
    line += terminal::posix_single_quote(script.substr(start, end == std::string::npos ? std::string::npos : end - start));
    if (end == std::string::npos) break;
    start = end + 1;
  }
  return line;
}

}  // namespace pallex::ssh
