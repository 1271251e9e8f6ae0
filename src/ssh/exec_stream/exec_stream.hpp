#pragma once
// Exec streams: one remote command kept open, its standard output and error
// sent to the page as they arrive ("sshch://<id>/chunk", one ExecStreamChunk
// per event), its standard input written on request, and exactly one
// "sshch://<id>/exit" (ExecStreamExit) when it ends, whatever ends it.

#include "core/json.hpp"
#include "core/result.hpp"
#include "core/runtime.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pallex::ssh {

struct ExecStreamChunk {
  std::uint64_t seq = 0;  // one counter for both streams
  std::string data;       // decoded text, never empty
  std::string stream;     // "stdout" or "stderr"
  core::Json to_json() const;
};

struct ExecStreamExit {
  std::optional<std::int32_t> code;  // the remote exit status
  std::optional<std::string> error;  // "killed", the signal, or why the channel ended early
  core::Json to_json() const;
};

// Starts `command` on the session and returns the stream id ("exec-<uuid>").
core::Task<core::Result<std::string>> start_exec_stream(const std::string& session_id, const std::string& command);

// Writes `data` to the stream's standard input and waits for the reader's answer.
core::Task<core::Result<void>> write_exec_stream(const std::string& stream_id, std::string data);

// Ends the stream as killed; an unknown or ended stream is no failure.
void kill_exec_stream(const std::string& stream_id);

}  // namespace pallex::ssh
