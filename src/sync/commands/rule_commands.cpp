/*
 * Exposes the rule manager as synchronous commands. Each handler reads the arguments it requires,
 * makes one manager call and turns the outcome into a JSON reply or an error. The handlers keep no
 * state of their own and fetch the manager anew on every call.
 */
#include "sync/commands.hpp"
#include "sync/rules/manager.hpp"

namespace pallex::sync {
namespace {

// The statuses as the page reads them: an array of snapshot objects.
core::CommandResult snapshots_reply(const std::vector<rules::Snapshot>& snapshots) {
  // The array is written as text and then parsed, because the reply is a JSON value; with no rules
  // it is an empty array.
  core::JsonWriter out;
  out.begin_array();
  for (const auto& snapshot : snapshots) rules::write_rule_snapshot(out, snapshot);
  out.end_array();
  return core::Json::parse(out.text());
}

}  // namespace

// The rule manager's commands; each body is one call of its domain API.
core::Commands rule_commands() {
  return {
    core::sync_command("sync_rules_list", [](const core::Args&) -> core::CommandResult {
      auto snapshots = sync_rule_manager().list_snapshots();
      if (!snapshots) return std::move(snapshots).error();
      return snapshots_reply(*snapshots);
    }),
    core::sync_command("sync_rule_save", [](const core::Args& a) -> core::CommandResult {
      return core::null_or_error(sync_rule_manager().save_rule(a.required<Rule>("rule")));
    }),
    core::sync_command("sync_rule_delete", [](const core::Args& a) -> core::CommandResult {
      return core::null_or_error(sync_rule_manager().delete_rule(a.required<std::string>("ruleId")));
    }),
    core::sync_command("sync_rule_scan", [](const core::Args& a) -> core::CommandResult {
      // The reply tells only whether the request succeeded and carries no scan findings.
      return core::null_or_error(sync_rule_manager().request_rule_scan(a.required<std::string>("ruleId")));
    }),
    core::sync_command("sync_remote_watch", [](const core::Args& a) -> core::CommandResult {
      auto enabled = sync_rule_manager().set_remote_watch_enabled(a.required<bool>("enabled"));
      if (!enabled) return std::move(enabled).error();
      // Answers with the value the manager returned, not with the argument.
      return core::Json(*enabled);
    }),
  };
}

}  // namespace pallex::sync
