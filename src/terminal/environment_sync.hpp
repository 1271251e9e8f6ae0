#pragma once
// Which environment variables a shell reports back to the page and which
// captured values a new shell gets restored. Shared by local shells (all
// integrations) and remote shells.

#include "terminal/limits.hpp"
#include <array>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex::terminal {

using EnvPairs = std::vector<std::pair<std::string, std::string>>;

// What the page asks of a shell's environment: "blacklist" mode reports every
// syncable variable but `names`; any other mode reports only `names`. `restore`
// holds values captured from an earlier shell, ordered by name.
struct EnvironmentSettings {
  std::string mode;
  std::vector<std::string> names;
  std::map<std::string, std::string> restore;

  bool blacklist() const { return mode == "blacklist"; }
};

// Names that look like secrets or belong to the shell or the session are never
// carried (compared upper-cased): containing a word, starting with a prefix, or equal.
inline constexpr std::array<std::string_view, 10> kSecretNameWords{
    "TOKEN", "SECRET", "PASSWORD", "PASSWD", "CREDENTIAL", "PRIVATE", "AUTH", "COOKIE", "SESSION", "KEY"};
inline constexpr std::array<std::string_view, 9> kShellNamePrefixes{"SSH_", "PALLEX_", "LD_", "DYLD_", "BASH",
                                                                    "ZSH",  "FISH",    "PROMPT", "PS"};
inline constexpr std::array<std::string_view, 12> kSessionNames{"ENV",  "ZDOTDIR",   "HOME", "USER",   "LOGNAME", "SHELL",
                                                                "TERM", "COLORTERM", "PWD",  "OLDPWD", "SHLVL",   "_"};

// A name worth carrying between shells: a plain identifier that does not look
// like a secret nor belong to the shell or the session.
bool is_syncable_env_name(std::string_view name);

// The first 32 syncable names of the request, in request order.
std::vector<std::string> tracked_env_names(const std::vector<std::string>& names);

// The captured values a new shell gets, within the limits above.
EnvPairs select_restore_environment(const EnvironmentSettings& settings);

}  // namespace pallex::terminal
