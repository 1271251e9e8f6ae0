/*
 * Keeps each thread in a list node that stays put while others come and go, so a running body can
 * mark its own node ended. start and join_all splice ended nodes out under the mutex and join them
 * after releasing it. The destructor takes the whole list and waits without a limit.
 */
#include "core/thread_group.hpp"

#include <cstdio>
#include <exception>

namespace pallex::core {

ThreadGroup::~ThreadGroup() {
  std::list<Member> all;
  {
    std::unique_lock lock(mutex_);
    // Joining must happen without the lock: a finishing thread needs it to set its flag, so
    // holding it here would deadlock.
    all.swap(members_);
  }
  for (auto& m : all) m.thread.join();
}

void ThreadGroup::take_ended_locked(std::list<Member>& out) {
  for (auto it = members_.begin(); it != members_.end();) {
    // Splicing moves the node into `out`, where its successor is a different one, so the next
    // position is taken first.
    auto next = std::next(it);
    if (it->ended) out.splice(out.end(), members_, it);
    it = next;
  }
}

void ThreadGroup::start(std::function<void()> body) {
  std::list<Member> ended;
  std::unique_lock lock(mutex_);
  take_ended_locked(ended);
  auto member = members_.emplace(members_.end());
  try {
    // The new thread marks itself ended under the lock, so not before it is stored here.
    member->thread = std::thread([this, member, body = std::move(body)] {
      try {
        body();
      } catch (const std::exception& e) {
        std::fprintf(stderr, "pallex: a thread ended with an exception: %s\n", e.what());
      }
      std::lock_guard done(mutex_);
      member->ended = true;
      ended_.notify_all();
    });
  } catch (...) {
    // No thread was made, so the node goes; otherwise size would count it and join_all would wait
    // for it until its limit.
    members_.erase(member);
    lock.unlock();
    for (auto& m : ended) m.thread.join();
    throw;
  }
  lock.unlock();
  for (auto& m : ended) m.thread.join();
}

bool ThreadGroup::join_all(std::chrono::steady_clock::duration limit) {
  std::list<Member> ended;
  bool all_ended = false;
  {
    std::unique_lock lock(mutex_);
    ended_.wait_for(lock, limit, [&] {
      for (const auto& m : members_)
        if (!m.ended) return false;
      return true;
    });
    take_ended_locked(ended);
    all_ended = members_.empty();
  }
  for (auto& m : ended) m.thread.join();
  return all_ended;
}

std::size_t ThreadGroup::size() const {
  std::lock_guard lock(mutex_);
  return members_.size();
}

}  // namespace pallex::core
