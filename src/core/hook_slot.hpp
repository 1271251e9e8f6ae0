#pragma once
// A function a higher layer installs for a lower one to call (a hook), kept
// under a lock: installing it may happen while tasks read it. The caller gets
// a copy and calls it outside the lock. Meant to be held by a slot that is
// never destroyed, since task threads may read it while the process exits.

#include <mutex>
#include <utility>

namespace pallex::core {

template <class Fn>
class HookSlot {
 public:
  void set(Fn fn) {
    std::lock_guard lock(mutex_);
    fn_ = std::move(fn);
  }
  // The installed function; empty when none is.
  Fn get() const {
    std::lock_guard lock(mutex_);
    return fn_;
  }

 private:
  mutable std::mutex mutex_;
  Fn fn_;
};

}  // namespace pallex::core
