#pragma once
// What the sidecars and plugin processes share about their children: ending a
// child's whole process group, and owning the threads that read and wait.

#include "platform/launcher.hpp"

#include <atomic>
#include <chrono>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

namespace pallex::extensions {

// Ends the child's process group: SIGTERM, then SIGKILL after `grace`, and
// reaps the child. Also when the child itself has already ended, so that a
// program it started and that still holds its pipes ends with it.
void end_process_group(platform::ChildProcess& child, std::chrono::milliseconds grace);

// The owner of the reader and waiter threads of one kind of child. A thread
// holds only shared state; finished threads are joined whenever a new one
// starts, and `join_all` joins the rest at exit.
class WorkerThreads {
 public:
  ~WorkerThreads();
  void start(std::function<void()> body);
  // Joins every thread that finishes within `limit`; the others are left to
  // end on their own (they hold no reference into their owner).
  void join_all(std::chrono::milliseconds limit);

 private:
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void join_finished_locked();
  std::mutex mutex_;
  std::list<Worker> workers_;
};

}  // namespace pallex::extensions
