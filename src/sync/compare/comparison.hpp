#pragma once
// A compare's answer: its plan id, one change per path either side holds
// (after exclusions, in byte order of the path) and the paths the scans left
// out, the local scan's first. Its JSON form:
//   {"planId":…,"changes":[{"path","action","size","directory"}…],"skipped":[PathResult…]}

#include "core/json_writer.hpp"
#include "core/path_result.hpp"
#include "sync/compare/change.hpp"

#include <string>
#include <vector>

namespace pallex::sync {

struct Comparison {
  std::string plan_id;
  std::vector<Change> changes;
  std::vector<core::PathResult> skipped;
};

void serialize_comparison(core::JsonWriter& out, const Comparison& comparison);

}  // namespace pallex::sync
