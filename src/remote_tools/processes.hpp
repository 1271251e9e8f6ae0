#pragma once
// The processes of a host: listed with ps, ended with TERM and, when TERM was
// not enough within about a second, KILL.

#include "core/json.hpp"
#include "core/result.hpp"
#include "remote_tools/runner.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::remote_tools {

// One row of the process listing.
struct ProcessEntry {
  std::uint32_t pid = 0;
  std::string user;
  float pcpu = 0;
  float pmem = 0;
  std::string etime;
  std::string comm;
  // The command line, its words joined by single blanks; empty when ps printed none.
  std::string args;

  core::Json to_json() const;
};

// The command line of the listing.
extern const std::string_view kProcessListCommand;

// The rows of ps output in its order; header lines and lines that do not read
// as a row (fewer than six words, a pid, pcpu or pmem that is not a number)
// are left out. Fails with "proc.ps_failed: unreadable output, line <n>:
// <field> <text> is out of range" for a pid beyond 32 bits or a share beyond
// a float, and with "proc.ps_failed: unreadable output, none of its <n> lines
// reads as a process" when lines came but no row.
core::Result<std::vector<ProcessEntry>> parse_process_list(std::string_view ps_output);

// Runs ps on the host; a non-zero exit fails with "proc.ps_failed: exit=<n> stderr=<text>",
// output that does not read as a listing with the failures of parse_process_list.
core::Task<core::Result<std::vector<ProcessEntry>>> list_processes(ToolRunner run);

// Refuses pid 0 and pids beyond any kernel's range before anything is sent.
core::Result<void> check_pid(std::uint64_t pid);

// Ends process `pid`: TERM, a wait of about one second, then KILL if it is
// still there. Answers "TERM pid <pid>" or "TERM then KILL pid <pid>".
// `grace_ms` (default 1500, at least 100) only sets the wait step's time limit.
core::Task<core::Result<std::string>> kill_process(ToolRunner run, std::uint32_t pid,
                                                   std::optional<std::uint64_t> grace_ms);

}  // namespace pallex::remote_tools
