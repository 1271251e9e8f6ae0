#pragma once
// What a rule keeps of its local side between runs: the watcher on its
// canonical root (none until a full scan could make one) and the tree as of
// the last local scan, kept current by the rescans of the dirty paths. The
// rule manager holds it between runs; a run takes it out and puts it back.

#include "sync/run/kept_scan.hpp"
#include "sync/watch/local_watcher.hpp"

#include <optional>

namespace pallex::sync {

struct LocalRuleState {
  std::optional<LocalWatcher> watcher;
  KeptScan scan;
};

}  // namespace pallex::sync
