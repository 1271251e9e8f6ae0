#include "ssh/shell/remote_bootstrap.hpp"

#include "ssh/limits.hpp"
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
  // A NUL cannot stand in a shell's text.
  for (const auto& [name, value] : pane.environment_restore)
    if (name.find('\0') == std::string::npos && value.find('\0') == std::string::npos) env.restore.emplace(name, value);
  return env;
}

// `program` run by /bin/sh from whichever login shell reads the line: one
// line, single-quoted in the form sh, fish and csh all read (a line break
// inside quotes is a syntax error for csh).
std::string sh_line(const std::string& program, std::string_view args) {
  return "exec /bin/sh -c " + terminal::posix_single_quote(program) + std::string(args);
}

std::optional<std::string> quoted_path(std::string_view path) {
  const bool usable = path.size() > 1 && path.size() <= kRemoteBootstrapPathMaxBytes && path.front() == '/' &&
                      std::none_of(path.begin(), path.end(), [](char c) {
                        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
                      });
  if (!usable) return std::nullopt;
  return terminal::posix_single_quote(std::string(path));
}

}  // namespace

std::string remote_bootstrap_script(const PaneSpec& pane) {
  terminal::PosixIntegrationRequest request;
  request.environment = pane_environment(pane);
  // sh has the file open: removing it (and its folder) first leaves nothing behind.
  return "command rm -rf -- \"${0%/*}\"\n" + terminal::posix_bootstrap_script(request) + "\n";
}

std::string remote_bootstrap_upload_command() {
  return sh_line(
      "umask 077; d=$(mktemp -d \"${TMPDIR:-/tmp}/pallex-shell.XXXXXXXX\") || exit 1; "
      "cat > \"$d/bootstrap\" || { rm -rf -- \"$d\"; exit 1; }; printf \"" + std::string(kRemoteBootstrapPathMark) +
          "%s\\n\" \"$d/bootstrap\"",
      "");
}

std::optional<std::string> remote_bootstrap_path(std::string_view output) {
  // The last line that carries the mark: a login shell may print lines of its own first.
  const auto at = output.rfind(kRemoteBootstrapPathMark);
  if (at == std::string_view::npos || (at > 0 && output[at - 1] != '\n')) return std::nullopt;
  auto path = output.substr(at + kRemoteBootstrapPathMark.size());
  path = path.substr(0, path.find('\n'));
  if (path.ends_with('\r')) path.remove_suffix(1);
  return std::string(path);
}

std::optional<std::string> remote_bootstrap_start_command(std::string_view path) {
  auto quoted = quoted_path(path);
  if (!quoted) return std::nullopt;
  std::string line = "exec /bin/sh " + *quoted;
  if (line.size() > kRemoteShellCommandMaxBytes) return std::nullopt;
  return line;
}

std::optional<std::string> remote_bootstrap_cleanup_command(std::string_view path) {
  auto quoted = quoted_path(path);
  if (!quoted) return std::nullopt;
  return sh_line("rm -rf -- \"${0%/*}\"", " " + *quoted);
}

}  // namespace pallex::ssh
