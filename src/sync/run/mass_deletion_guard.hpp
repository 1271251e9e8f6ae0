#pragma once
// A rule's run deletes nothing when what it saw looks like a lost tree
// rather than the user's deletes: a side whose baseline lists entries but
// which scanned empty (an unmounted disk, a root replaced by an empty
// folder), or a plan that would delete half or more of the files the
// baseline lists on one side, or half or more of its folders. Files and
// folders are counted apart: what a user loses is files, and a tree of deep
// folders must not hide the loss of every file in it. The run then ends with
// an error that says so; a compare and apply by hand remain possible.
//
// A rule with very few entries meets the guard early: one file deleted of
// two is half, and so is the one folder of a rule that has one.

#include "sync/decisions/rule_decisions.hpp"

#include <optional>
#include <string>

namespace pallex::sync {

// The guard's message, or nothing when the run may go on.
std::optional<std::string> check_mass_deletion(const Inventory& local, const Inventory& remote,
                                               const BaselineMap& baseline, const RuleDecisions& decisions);

}  // namespace pallex::sync
