#pragma once
// A rule's run deletes nothing when what it saw looks like a lost tree
// rather than the user's deletes: a side whose baseline lists entries but
// which scanned empty (an unmounted disk, a root replaced by an empty
// folder), or a plan that would delete half or more of the entries the
// baseline lists on one side. The run then ends with an error that says so;
// a compare and apply by hand remain possible.

#include "sync/decisions/rule_decisions.hpp"

#include <optional>
#include <string>

namespace pallex::sync {

// The guard's message, or nothing when the run may go on.
std::optional<std::string> check_mass_deletion(const Inventory& local, const Inventory& remote,
                                               const BaselineMap& baseline, const RuleDecisions& decisions);

}  // namespace pallex::sync
