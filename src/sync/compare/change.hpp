#pragma once
// The planned change of one compared path, and the plan: one change for every
// path either side holds, in ascending byte order of the path ("a", "a-b",
// "a/b"), "unchanged" and "skipped" ones included.

#include "core/json_writer.hpp"
#include "sftp/identity.hpp"
#include "sync/scan/inventory.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync {

enum class ChangeAction { New, Mkdir, Changed, Unchanged, Delete, Skipped, Blocked };

// "new", "mkdir", "changed", "unchanged", "delete", "skipped", "blocked".
std::string_view change_action_text(ChangeAction action);

// What an apply may carry out: new, mkdir, changed and delete.
inline bool is_actionable(ChangeAction a) {
  return a == ChangeAction::New || a == ChangeAction::Mkdir || a == ChangeAction::Changed || a == ChangeAction::Delete;
}

struct Change {
  std::string path;
  ChangeAction action = ChangeAction::Skipped;
  // From the source side's entry when it holds the path, else the target's.
  std::uint64_t size = 0;
  bool directory = false;

  friend bool operator==(const Change&, const Change&) = default;
};

// Decides one path (at least one side holds it), first rule that applies:
//   both sides, different kinds          -> blocked (a link facing a file too)
//   source "symlink" or "other"          -> skipped
//   source only                          -> mkdir for "dir", else new
//   target "symlink" or "other"          -> skipped
//   both "dir"                           -> unchanged
//   both the same other kind             -> unchanged when the sizes are equal and
//                                           both whole-second times present and equal, else changed
//   target only                          -> delete with `mirror`, else skipped
// Every kind other than "dir", "symlink" and "other" counts as a file.
Change classify_change(std::string path, const sftp::Identity* source, const sftp::Identity* target, bool mirror);

// classify_change for every path of the union of both inventories, in byte order.
std::vector<Change> plan_changes(const Inventory& source, const Inventory& target, bool mirror);

// {"path","action","size","directory"}.
void write_change(core::JsonWriter& out, const Change& change);

}  // namespace pallex::sync
