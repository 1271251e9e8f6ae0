#include "extensions/child_control.hpp"

#include <signal.h>

#include <cerrno>

namespace pallex::extensions {
namespace {

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

void end_process_group(platform::ChildProcess& child, std::chrono::milliseconds grace) {
  const pid_t pgid = child.pid();
  if (pgid <= 0) return;
  if (!child.try_wait()) {
    child.terminate(grace);
    return;
  }
  // The leader is gone; what is left of its group still gets both signals.
  if (!group_alive(pgid)) return;
  ::kill(-pgid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (group_alive(pgid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-pgid, SIGKILL);
}

WorkerThreads::~WorkerThreads() {
  std::lock_guard lock(mutex_);
  for (auto& w : workers_)
    if (w.thread.joinable()) w.thread.detach();
}

void WorkerThreads::join_finished_locked() {
  for (auto it = workers_.begin(); it != workers_.end();) {
    if (it->done->load()) {
      it->thread.join();
      it = workers_.erase(it);
    } else {
      ++it;
    }
  }
}

void WorkerThreads::start(std::function<void()> body) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread t([body = std::move(body), done] {
    body();
    done->store(true);
  });
  std::lock_guard lock(mutex_);
  join_finished_locked();
  workers_.push_back({std::move(t), std::move(done)});
}

void WorkerThreads::join_all(std::chrono::milliseconds limit) {
  std::list<Worker> taken;
  {
    std::lock_guard lock(mutex_);
    taken.swap(workers_);
  }
  const auto deadline = std::chrono::steady_clock::now() + limit;
  for (auto& w : taken) {
    while (!w.done->load() && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    if (w.done->load())
      w.thread.join();
    else
      w.thread.detach();
  }
}

}  // namespace pallex::extensions
