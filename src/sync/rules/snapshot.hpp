#pragma once
// A rule's published status, as sync_rules_list lists it and "sync://rules"
// carries it: {"rule","status","lastRun","results","error","remoteWatch"},
// every key always written. It never holds the baseline.

#include "core/json_writer.hpp"
#include "core/path_result.hpp"
#include "sync/rules/rule.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::sync::rules {

enum class RuleStatus { Waiting, Paused, Pausing, Resuming, Scanning, Syncing, Watching, Conflict, Error };

// "waiting", "paused", "pausing", "resuming", "scanning", "syncing", "watching", "conflict", "error".
std::string_view rule_status_text(RuleStatus status);

// How remote changes are being found: the watch agent runs ("active"), or
// the rule rescans over its file session ("polling").
enum class RemoteWatchMode { Active, Polling };

struct Snapshot {
  Rule rule;
  RuleStatus status = RuleStatus::Waiting;
  // When the last run that reached the host ended, in seconds since the epoch.
  std::optional<std::uint64_t> last_run;
  std::vector<core::PathResult> results;
  std::optional<std::string> error;
  std::optional<RemoteWatchMode> remote_watch;
};

// A new rule's status: "waiting" when enabled, "paused" when not, nothing else set.
Snapshot new_rule_snapshot(const Rule& rule);

// Whether a result survives a save that changed only `enabled` (`keep` true):
// only completed ones do.
bool is_completed_result(bool keep, const core::PathResult& result);

// Writes the status object into `out`.
void write_rule_snapshot(core::JsonWriter& out, const Snapshot& snapshot);
// The status object as compact JSON text.
std::string serialize_rule_snapshot(const Snapshot& snapshot);

}  // namespace pallex::sync::rules
