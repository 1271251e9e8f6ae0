/*
 * Keeps a mutex-guarded list of named cleanup callbacks and runs them in order on the calling
 * thread.
 */
#include "app/shutdown.hpp"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace pallex::app {
namespace {
std::mutex steps_mutex;
std::vector<std::pair<std::string, std::function<void()>>> steps;
}  // namespace

void add_exit_step(std::string what, std::function<void()> step) {
  std::lock_guard lock(steps_mutex);
  steps.emplace_back(std::move(what), std::move(step));
}

void run_exit_steps() {
  std::vector<std::pair<std::string, std::function<void()>>> taken;
  {
    // Emptying the list under the lock, then running unlocked, lets a step call add_exit_step
    // without deadlock; a second run finds only steps added since.
    std::lock_guard lock(steps_mutex);
    taken.swap(steps);
  }
  for (auto& [what, step] : taken) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pallex: exit step %s failed: %s\n", what.c_str(), e.what());
    }
  }
}

}  // namespace pallex::app
