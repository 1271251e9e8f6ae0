#pragma once
// How a local terminal request becomes a program to start: the shell text is
// split into program and arguments, the working folder resolved, the
// environment built, and the kind of shell recognised so that it gets its
// integration (bash, zsh, fish: the POSIX bootstrap; PowerShell: its script).

#include "core/result.hpp"
#include "terminal/environment_sync.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::terminal {

// What the page asks for (pty_create), absent optional values as their empty forms.
struct LocalPtyRequest {
  std::string shell;
  std::optional<std::string> cwd;
  std::uint16_t cols = 80;
  std::uint16_t rows = 24;
  EnvPairs env;
  EnvironmentSettings environment;
  std::string startup_script;
};

// Trims Unicode white space at both ends.
std::string trim_unicode_space(const std::string& text);

// Program and arguments. An existing file named by the whole trimmed text is
// the program alone; otherwise the text is split into words like a POSIX shell
// would (quotes and backslashes, no expansion).
core::Result<std::vector<std::string>> split_shell_command(const std::string& shell);

// The folder to start in, when one was asked for: "~" and "~/..." are taken
// from the home folder; it must exist.
core::Result<std::optional<std::string>> resolve_working_directory(const std::optional<std::string>& cwd);

// CR LF and lone CR become LF; a script of nothing but white space is none.
std::optional<std::string> normalize_startup_script(const std::string& script);

// A script typed into a shell without integration: every LF as CR, ending with CR.
std::string startup_input(const std::string& normalized_script);

enum class ShellKind { PowerShell, Posix, Other };

// True when every argument is exactly "-NoProfile" or "-NoLogo" (also for none).
bool is_plain_powershell_args(const std::vector<std::string>& args);

// The kind a program gets its integration as, from the last component of its
// path (ASCII case ignored). POSIX shells qualify only without arguments.
ShellKind classify_shell(const std::string& program, const std::vector<std::string>& args);

// The child's environment: `base`, then the request's pairs (a later pair wins),
// then TERM and COLORTERM unless the request sets them. A name that is empty or
// holds "=" or NUL, or a value holding NUL, is refused.
core::Result<EnvPairs> build_child_environment(EnvPairs base, const EnvPairs& requested);

// Why a variable cannot be set: an empty name, "=" or NUL in the name, NUL in the value.
std::optional<std::string> environment_entry_error(const std::string& name, const std::string& value);

// The value of `name` in an environment, if set.
std::optional<std::string> env_value(const EnvPairs& env, const std::string& name);

}  // namespace pallex::terminal
