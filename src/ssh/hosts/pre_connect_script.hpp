#pragma once
// A host's pre-connect script: the profile's text, run locally by /bin/sh
// before the connection is made (the script is meant for a shell; nothing else
// is ever put into the command). Its output and status are not looked at, and
// it never fails the connection: one that does not end within its limit is
// killed with its whole process group and the connection goes on.

#include "core/runtime.hpp"

#include <string>

namespace pallex::ssh {

enum class PreConnectOutcome {
  Skipped,     // the script is empty or white space only
  NotStarted,  // the shell could not be started
  Finished,
  TimedOut,    // killed after ssh_timing().pre_connect_script
};

core::Task<PreConnectOutcome> run_pre_connect_script(std::string script);

// The text with white space trimmed at both ends.
std::string trim_script(std::string_view script);

}  // namespace pallex::ssh
