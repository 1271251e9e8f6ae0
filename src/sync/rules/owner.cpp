/*
 * Builds and splits owner texts, and passes the activity question to the process-wide manager.
 */
#include "sync/rules/owner.hpp"

#include "sync/limits.hpp"
#include "sync/rules/manager.hpp"

namespace pallex::sync {

std::string rule_owner_text(std::string_view rule_id) {
  std::string out(kRuleOwnerPrefix);
  out.append(rule_id);
  return out;
}

std::optional<std::string_view> owner_rule_id(std::string_view owner) {
  if (!owner.starts_with(kRuleOwnerPrefix)) return std::nullopt;
  // The view points into the caller's text and must not outlive it.
  return owner.substr(kRuleOwnerPrefix.size());
}

bool is_sync_owner_active(const std::optional<std::string>& owner) { return sync_rule_manager().is_owner_active(owner); }

}  // namespace pallex::sync
