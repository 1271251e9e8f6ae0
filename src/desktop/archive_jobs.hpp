#pragma once
// Extraction and compression as jobs the page follows and stops: one
// "working" event, the tool runs under a cancel flag registered for opId,
// then exactly one "finalizing" event that carries the outcome.

#include "core/runtime.hpp"
#include "desktop/fs_progress.hpp"

#include <optional>
#include <string>

namespace pallex::desktop {

// The error of a tool that exited with a non-zero status: stderr when it
// holds anything but white space, else stdout likewise, else nothing.
std::optional<std::string> pick_tool_error_text(const std::string& stderr_text, const std::string& stdout_text);

core::Task<void> run_extract_job(std::string op_id, std::string archive, std::string dest, ProgressFn progress);
core::Task<void> run_compress_job(std::string op_id, std::string src, std::string archive, std::string format,
                                  ProgressFn progress);

}  // namespace pallex::desktop
