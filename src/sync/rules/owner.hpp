#pragma once
// Owner texts: everything done on behalf of a rule carries "sync-rule:"
// followed by the rule id (the operation id of its run, the taskId of its
// transfers). Any other text, or none, names no rule.

#include <optional>
#include <string>
#include <string_view>

namespace pallex::sync {

// "sync-rule:" + id.
std::string rule_owner_text(std::string_view rule_id);

// The rule id an owner text names (possibly empty), or nothing when it names
// no rule. The prefix is compared byte for byte.
std::optional<std::string_view> owner_rule_id(std::string_view owner);

// Whether work for `owner` may go on: true for no owner and for a text that
// names no rule; for a rule, true only while it exists, is enabled and is not
// being paused. Asks the process-wide rule manager; the caller must not hold
// its lock.
bool is_sync_owner_active(const std::optional<std::string>& owner);

}  // namespace pallex::sync
