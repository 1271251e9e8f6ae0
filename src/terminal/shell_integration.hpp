#pragma once
// Shell integration for POSIX shells (bash, zsh, fish): a bootstrap that starts
// the shell with hooks which write the directory, prompt and command marks,
// tracked environment values and command-line state into the shell's own
// output as escape sequences. The page reads those marks; the backend only
// builds and installs the integration.

#include "terminal/environment_sync.hpp"

#include <optional>
#include <string>

namespace pallex::terminal {

// "'" + text + "'" for both sh and fish: a "'" becomes '\'' and a "\" becomes '\\'.
std::string posix_single_quote(const std::string& text);

struct PosixIntegrationRequest {
  // The shell to start; absent means the login shell ($SHELL, else /bin/sh).
  std::optional<std::string> shell;
  EnvironmentSettings environment;
  // Report directories as Windows paths through cygpath and use the 633 marks.
  bool windows_paths = false;
  std::optional<std::string> startup_script;
};

// The bootstrap script itself, for /bin/sh: it makes a private folder, writes
// the startup files into it and starts the shell with them.
std::string posix_bootstrap_script(const PosixIntegrationRequest& request);

// The private file a local shell runs with /bin/sh: it removes itself first, then bootstraps.
std::string posix_bootstrap_file(const PosixIntegrationRequest& request);

// One command line that runs the bootstrap: "exec /bin/sh -c " + the quoted script.
// It carries the restore values and startup script in its text; local shells
// run the script from a private file instead.
std::string build_posix_shell_integration(const PosixIntegrationRequest& request);

// The pieces of the bootstrap (exposed so that each can be checked by the shell it is for).
std::string posix_profile_text(const PosixIntegrationRequest& request);  // osc7.sh
std::string fish_init_text(const PosixIntegrationRequest& request);
std::string bash_startup_text(const PosixIntegrationRequest& request);  // bashrc
std::string zsh_startup_text(const std::string& file_name, const PosixIntegrationRequest& request);

}  // namespace pallex::terminal
