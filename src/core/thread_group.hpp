#pragma once
// Plain threads with an owner. A thread that has ended is joined when the next
// one starts; join_all waits, within a limit, for the rest. No thread is ever
// detached, and none outlives its group unnoticed: the destructor joins them all.

#include <chrono>
#include <condition_variable>
#include <functional>
#include <list>
#include <mutex>
#include <thread>

namespace pallex::core {

class ThreadGroup {
 public:
  ThreadGroup() = default;
  ThreadGroup(const ThreadGroup&) = delete;
  ThreadGroup& operator=(const ThreadGroup&) = delete;
  // Waits for every thread; their owner has made them end.
  ~ThreadGroup();

  // Runs `body` on a new thread of the group (an exception it throws is
  // reported on standard error). Throws std::system_error when no thread can
  // be made, like std::thread; `body` has not run then.
  void start(std::function<void()> body);

  // Waits up to `limit` for every thread to end and joins those that did;
  // false when some still run (they stay in the group).
  bool join_all(std::chrono::steady_clock::duration limit);

  // Threads started and not yet joined.
  std::size_t size() const;

 private:
  struct Member {
    std::thread thread;
    bool ended = false;
  };
  // Under the lock: moves the members whose body has ended to `out`.
  void take_ended_locked(std::list<Member>& out);

  mutable std::mutex mutex_;
  std::condition_variable ended_;
  std::list<Member> members_;
};

}  // namespace pallex::core
