#pragma once
// Whether copies that look alike hold the same bytes: for each path, the
// local file and the remote one are read side by side from the start and
// compared until they differ or both end. A copy that cannot be read, or
// that no longer has the size the run saw, is not equal. The files are only
// read; at most kEqualContentBytesPerRun bytes of each side are read in one
// run, and the reading stops once the rule is no longer active.

#include "core/runtime.hpp"
#include "sync/scan/inventory.hpp"

#include <set>
#include <string>
#include <vector>

namespace pallex::sync {

struct EqualContentsRequest {
  std::string local_root;
  std::string remote_root;
  std::string session_id;
  std::string op_id;  // the run's owner text
  std::vector<std::string> paths;
  const Inventory& local;  // the sizes the run saw
};

// The paths whose two copies were read and found equal.
core::Task<std::set<std::string>> find_equal_contents(EqualContentsRequest request);

}  // namespace pallex::sync
