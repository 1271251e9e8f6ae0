#pragma once
// A remote command run under an opId that the page can cancel (`fsop_cancel`),
// with its start and outcome sent as progress events on "fs-progress://" + opId.

#include "core/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pallex::ssh {

// Runs `command` on the session with the opId's cancel flag registered while
// it runs: a "working" event, then one "finalizing" event with done, and
// cancelled or the error when there is one. A non-zero exit status is an
// error: the trimmed standard error, else the trimmed standard output, else
// "exit code <N>". An unknown session gives only the final event.
core::Task<void> exec_with_progress(std::string op_id, std::string session_id, std::string command,
                                    std::optional<std::uint64_t> timeout_secs);

}  // namespace pallex::ssh
