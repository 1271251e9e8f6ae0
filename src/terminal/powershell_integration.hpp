#pragma once
// PowerShell integration: the script "integration.ps1" that a local PowerShell
// dot-sources at start. It restores captured values, then (in full language
// mode, once per process) wraps prompt and PSConsoleHostReadLine so that the
// shell writes the same directory, prompt, command, environment and
// command-line marks as the POSIX shells.

#include "terminal/environment_sync.hpp"

#include <optional>
#include <string>

namespace pallex::terminal {

// "'" + text + "'" with every character PowerShell reads as a single quote
// (U+0027 and U+2018 to U+201B) doubled, so no text can end the literal.
std::string powershell_single_quote(const std::string& text);

// The whole file: UTF-8 with a byte-order mark, lines ended by LF.
std::string build_powershell_integration(const EnvironmentSettings& environment,
                                         const std::optional<std::string>& startup_script);

}  // namespace pallex::terminal
