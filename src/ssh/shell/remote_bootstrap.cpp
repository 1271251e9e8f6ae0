#include "ssh/shell/remote_bootstrap.hpp"

#include "ssh/limits.hpp"
#include "terminal/shell_integration.hpp"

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

// The script as arguments of a fixed /bin/sh program, one line each: a line
// break inside quotes is a syntax error for csh, so none stands in the text.
std::string one_line(const terminal::PosixIntegrationRequest& request) {
  const std::string script = terminal::posix_bootstrap_script(request);

  // posix_single_quote gives the form sh, fish and csh all read.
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

}  // namespace

std::string build_remote_shell_bootstrap(const PaneSpec& pane) {
  terminal::PosixIntegrationRequest request;
  request.environment = pane_environment(pane);
  auto line = one_line(request);
  if (line.size() <= kRemoteShellCommandMaxBytes) return line;
  // Values that quote badly (quotes and backslashes grow fourfold at each level) would not fit.
  request.environment.restore.clear();
  return one_line(request);
}

}  // namespace pallex::ssh
