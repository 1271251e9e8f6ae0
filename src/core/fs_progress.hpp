#pragma once
// The progress record of the long file operations, local and remote (file and
// archive jobs, tree deletes, remote commands run under an opId), sent on
// "fs-progress://" + opId.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>

namespace pallex::core {

struct FsProgress {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string current_path;  // a remote command's text for a command run under an opId
  std::string stage;         // "scanning", "working" or "finalizing"
  bool done = false;         // only on the last event of an operation
  bool cancelled = false;    // only on the last event of a stopped operation
  std::optional<std::string> error;

  // {completed, total, currentPath, stage[, done][, cancelled][, error]}: unset keys left out.
  Json to_json() const;
};

// Sends one event on "fs-progress://" + opId; a failure to send is ignored.
void emit_fs_progress(const std::string& op_id, const FsProgress& p);

}  // namespace pallex::core
