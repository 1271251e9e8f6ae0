/*
 * Keeps the one shared set of watch intervals, built with its defaults on the first call.
 */
#include "sync/watch/watch_limits.hpp"

namespace pallex::sync {

WatchTiming& watch_timing() {
  static WatchTiming timing;
  return timing;
}

}  // namespace pallex::sync
