#pragma once
// Plugin processes: ordinary local programs that a plugin starts through the
// page, with piped standard streams. Their output reaches the page as
// "proc://<procId>/chunk" events (sequence numbers rising from 1 across both
// streams, no chunk splitting a character), their end as exactly one
// "proc://<procId>/exit" event after the last chunk.

#include "core/json.hpp"
#include "core/result.hpp"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace pallex::extensions {

struct ProcessSpawnRequest {
  std::string plugin_id;
  std::string command;
  std::vector<std::string> args;
  std::optional<std::string> cwd;
  std::map<std::string, std::string> env;  // set on top of the inherited environment
};

// Payload of "proc://<procId>/chunk".
struct ProcChunk {
  std::uint64_t seq = 0;
  std::string data;
  std::string stream;  // "stdout" or "stderr"
  core::Json to_json() const;
};

// Payload of "proc://<procId>/exit": a code, or null with the reason.
struct ProcExit {
  std::optional<std::int32_t> code;
  std::optional<std::string> error;  // "killed", "process handle lost"
  core::Json to_json() const;
};

// Starts the program for an installed plugin; returns its id ("proc-<uuid>").
core::Result<std::string> spawn_local_process(const ProcessSpawnRequest& request);

// Queues `data` unchanged for the process's standard input and returns at
// once (process_input.hpp); an earlier write that failed is reported here.
core::Result<void> write_local_process(const std::string& proc_id, std::string_view data);

// Ends a process and its process group; an unknown id is no error.
void kill_local_process(const std::string& proc_id);
// Ends every process whose plugin id equals `plugin_id` exactly.
void kill_local_processes_of_plugin(const std::string& plugin_id);
// Ends every plugin process and waits (briefly) for their threads; for the exit.
void kill_all_local_processes();

}  // namespace pallex::extensions
