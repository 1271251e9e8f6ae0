#pragma once
// A rule's run tells the page that it scans: the status "scanning" (no event;
// the page reads it through sync_rules_list), unless the rule is being paused.

#include <string_view>

namespace pallex::sync {

// `op_id` is "sync-rule:" and the rule id; any other text is ignored. Takes
// the process-wide manager's lock briefly: the caller holds none of its locks.
void mark_rule_scanning(std::string_view op_id);

}  // namespace pallex::sync
