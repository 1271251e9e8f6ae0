/*
 * Finds the rule behind an operation id and has the manager mark it as scanning.
 */
#include "sync/run/rule_scanning.hpp"

#include "sync/rules/manager.hpp"
#include "sync/rules/owner.hpp"

namespace pallex::sync {

void mark_rule_scanning(std::string_view op_id) {
  if (const auto rule_id = owner_rule_id(op_id)) sync_rule_manager().mark_scanning(std::string(*rule_id));
}

}  // namespace pallex::sync
