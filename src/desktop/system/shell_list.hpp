#pragma once
// The local shells a terminal can start: the system's list of login shells,
// the user's $SHELL, then bash, zsh, fish and pwsh wherever PATH has them.
// Each shell once (one file under one name; the first path found is kept),
// sorted by name.

#include "core/json.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::desktop {

struct ShellInfo {
  std::string path;
  std::string name;  // the last component of path (UTF-8, invalid bytes replaced)

  core::Json to_json() const;
};

// Where the detection looks; the default is this machine's.
struct ShellSources {
  std::string shells_file = "/etc/shells";
  std::optional<std::string> login_shell;  // $SHELL
  std::optional<std::string> search_path;  // $PATH
  static ShellSources from_environment();
};

// Program names looked up on the search path, in this order.
inline constexpr const char* kShellProgramNames[] = {"bash", "zsh", "fish", "pwsh"};

// Blocking (reads files): run it as a blocking job.
std::vector<ShellInfo> detect_shells(const ShellSources& sources = ShellSources::from_environment());

core::Json shells_to_json(const std::vector<ShellInfo>& shells);

}  // namespace pallex::desktop
