#pragma once
// How a pane's remote shell gets its shell integration. The POSIX bootstrap
// (with every value the page gives, quoted) is tens of kilobytes, more than
// some servers take in one request (some end the connection for a long
// command), so it never goes in a request: it is stored first in a private
// file on the server, and the pane's shell starts with a short command that
// runs that file, which removes itself first.

#include "ssh/hosts/pane_spec.hpp"

#include <optional>
#include <string>
#include <string_view>

namespace pallex::ssh {

// The file's text: it removes its own folder, then bootstraps the login shell
// with the pane's environment settings.
std::string remote_bootstrap_script(const PaneSpec& pane);

// The command (run by whatever login shell the user has: sh, bash, zsh, fish,
// csh) that stores its standard input as a file in a new private folder of the
// server's temporary folder and prints the file's path on a line of its own
// after kRemoteBootstrapPathMark.
inline constexpr std::string_view kRemoteBootstrapPathMark = "PALLEX_BOOTSTRAP=";
std::string remote_bootstrap_upload_command();

// The path in that command's output, or none.
std::optional<std::string> remote_bootstrap_path(std::string_view output);

// The command a pane's shell starts with when its bootstrap is stored at
// `path`, at most kRemoteShellCommandMaxBytes long; none for a path it cannot
// carry (not absolute, control characters, too long).
std::optional<std::string> remote_bootstrap_start_command(std::string_view path);

// The command that removes a stored bootstrap's folder, for a pane whose shell
// never started; none as for the start command.
std::optional<std::string> remote_bootstrap_cleanup_command(std::string_view path);

}  // namespace pallex::ssh
