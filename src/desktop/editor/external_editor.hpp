#pragma once
// A user-configured editor command started on a file. The command line is split
// into words like a shell would (no expansion, no shell in between); "{path}"
// in any word is replaced by the file's path, which is appended as a last word
// when no word names it. The editor's end is sent as the event
// "editor://<id>/exit" with an EditorExit payload.

#include "core/json.hpp"
#include "core/result.hpp"

#include <optional>
#include <string>
#include <vector>

namespace pallex::desktop {

struct EditorExit {
  bool success = false;
  std::optional<int> code;             // none when waiting for the editor failed
  std::optional<std::string> error;    // left out of the JSON when none

  core::Json to_json() const;
};

// The program and its arguments for `command` on `path`.
// Failures: "invalid editor command: missing closing quote", "editor command is empty".
core::Result<std::vector<std::string>> editor_argv(const std::string& command, const std::string& path);

// Starts the editor and a task that waits for its end; returns the editor id
// ("editor-0", "editor-1", ...; a failed start takes no id).
// Failure: "spawn editor <program> failed: <why>", or one of editor_argv's.
core::Result<std::string> editor_open_with(const std::string& command, const std::string& path);

}  // namespace pallex::desktop
