/*
 * Keeps two lists of named callbacks, one for start-up and one for exit, and runs each list in the
 * order it was filled.
 */
#include "app/lifecycle_steps.hpp"

#include <cstdio>
#include <mutex>
#include <utility>
#include <vector>

namespace pallex::app {
namespace {

using Steps = std::vector<std::pair<std::string, std::function<void()>>>;

std::mutex steps_mutex;
Steps setup_steps;
Steps exit_steps;

// Takes the steps out under the lock and runs them without it.
void run_all(Steps& list, const char* phase) {
  Steps taken;
  {
    std::lock_guard lock(steps_mutex);
    // Swapping empties the shared list, so no step runs twice. A step may add further steps
    // without deadlock; those wait for the next run of their list.
    taken.swap(list);
  }
  for (auto& [what, step] : taken) {
    try {
      step();
    } catch (const std::exception& e) {
      std::fprintf(stderr, "pallex: %s step %s failed: %s\n", phase, what.c_str(), e.what());
    }
  }
}

}  // namespace

void add_setup_step(std::string what, std::function<void()> step) {
  std::lock_guard lock(steps_mutex);
  setup_steps.emplace_back(std::move(what), std::move(step));
}

void run_setup_steps() { run_all(setup_steps, "setup"); }

void add_exit_step(std::string what, std::function<void()> step) {
  std::lock_guard lock(steps_mutex);
  exit_steps.emplace_back(std::move(what), std::move(step));
}

void run_exit_steps() { run_all(exit_steps, "exit"); }

}  // namespace pallex::app
