#pragma once
// A compare's answer: its plan id, one change per path either side holds
// (after exclusions, in byte order of the path) and the paths the scans left
// out, the local scan's first. Its JSON form:
//   {"planId":…,"changes":[{"path","action","size","directory"}…],"skipped":[PathResult…]}

#include "core/json_writer.hpp"
#include "core/path_result.hpp"
#include "sync/compare/change.hpp"

#include <memory>
#include <string>
#include <vector>

namespace pallex::sync {

// A plan's changes, shared (never changed) by the answer and its registration.
using PlannedChanges = std::shared_ptr<const std::vector<Change>>;

struct Comparison {
  std::string plan_id;
  PlannedChanges changes;
  std::vector<core::PathResult> skipped;
};

void serialize_comparison(core::JsonWriter& out, const Comparison& comparison);

}  // namespace pallex::sync
