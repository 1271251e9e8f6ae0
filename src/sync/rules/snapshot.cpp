/*
 * Makes a rule's first status and turns a status into JSON. write_rule_snapshot writes into the
 * caller's writer, so the object can be part of a larger text, and serialize_rule_snapshot runs it
 * on a writer of its own. No state is kept between calls.
 */
#include "sync/rules/snapshot.hpp"

namespace pallex::sync::rules {

std::string_view rule_status_text(RuleStatus status) {
  // Without a default case, compilers can warn when a new status has no text here; the return
  // after the switch serves values outside the enum.
  switch (status) {
    case RuleStatus::Waiting:
      return "waiting";
    case RuleStatus::Paused:
      return "paused";
    case RuleStatus::Pausing:
      return "pausing";
    case RuleStatus::Resuming:
      return "resuming";
    case RuleStatus::Scanning:
      return "scanning";
    case RuleStatus::Syncing:
      return "syncing";
    case RuleStatus::Watching:
      return "watching";
    case RuleStatus::Conflict:
      return "conflict";
    case RuleStatus::Error:
      return "error";
  }
  return "error";
}

Snapshot new_rule_snapshot(const Rule& rule) {
  Snapshot s;
  s.rule = rule;
  s.status = rule.enabled ? RuleStatus::Waiting : RuleStatus::Paused;
  return s;
}

// With `keep` false even a completed result goes; with it true a skipped one still does.
bool is_completed_result(bool keep, const core::PathResult& result) {
  return keep && result.outcome == core::PathOutcome::Completed;
}

void write_rule_snapshot(core::JsonWriter& out, const Snapshot& snapshot) {
  out.begin_object();
  serialize_rule_field(out, snapshot.rule);
  out.member("status", rule_status_text(snapshot.status));
  out.member("lastRun", snapshot.last_run);
  out.key("results");
  out.begin_array();
  for (const auto& result : snapshot.results) core::write_path_result(out, result);
  out.end_array();
  out.member("error", snapshot.error);
  // The key comes first because each branch writes only a value; null means that no mode is set,
  // which differs from "polling".
  out.key("remoteWatch");
  if (!snapshot.remote_watch)
    out.null();
  else
    out.string(*snapshot.remote_watch == RemoteWatchMode::Active ? "active" : "polling");
  out.end_object();
}

std::string serialize_rule_snapshot(const Snapshot& snapshot) {
  core::JsonWriter out;
  write_rule_snapshot(out, snapshot);
  return out.take();
}

}  // namespace pallex::sync::rules
