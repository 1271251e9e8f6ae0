#pragma once
// The progress of one transfer, sent on "transfer://<id>"; the entry keeps
// what its summary shows of it. Optional members are left out of the JSON object when
// absent; FolderProgress and ConflictCandidate always carry all their keys.

#include "core/json.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

struct FolderProgress {
  std::uint64_t total_files = 0;
  std::uint64_t completed_files = 0;
  std::string current_file;
  std::uint64_t current_transferred = 0;
  std::uint64_t current_total = 0;

  friend bool operator==(const FolderProgress&, const FolderProgress&) = default;
};

// A target that exists already and needs the page's decision.
struct ConflictCandidate {
  std::string remote_path;
  std::string local_path;
  std::uint64_t size = 0;           // of the source
  std::uint64_t existing_size = 0;  // of the target that exists

  friend bool operator==(const ConflictCandidate&, const ConflictCandidate&) = default;
};

struct TransferProgress {
  std::uint64_t transferred = 0;
  std::uint64_t total = 0;  // 0 while unknown
  bool done = false;
  std::optional<bool> paused;  // set only by the events that report a pause
  std::optional<std::string> error;
  std::optional<FolderProgress> folder;
  // The phase the engine reports: "scanning", "preparing", "awaiting-conflicts", "transferring", "finalizing".
  std::optional<std::string> stage;
  std::optional<std::vector<ConflictCandidate>> needs_conflicts;

  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

// What a transfer's summary shows of its progress events: the folder counts
// and the stage reported last (an event without them keeps the earlier ones),
// and the conflict question of the last event. The rest of an event (bytes,
// done, error) is the entry's own to show.
struct ShownProgress {
  std::optional<FolderProgress> folder;
  std::optional<std::string> stage;
  std::optional<std::vector<ConflictCandidate>> needs_conflicts;

  // Takes in the next event.
  void merge(const TransferProgress& p) {
    if (p.folder) folder = p.folder;
    if (p.stage) stage = p.stage;
    needs_conflicts = p.needs_conflicts;
  }
};

// {"transferred","total","done","paused"?,"error"?,"folder"?,"stage"?,"needsConflicts"?}.
core::Json transfer_progress_json(const TransferProgress& p);
// {"remotePath","localPath","size","existingSize"}.
core::Json conflict_candidate_json(const ConflictCandidate& c);

}  // namespace pallex::sftp
