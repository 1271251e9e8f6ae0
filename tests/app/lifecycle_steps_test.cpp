/*
 * Registers exit and setup steps that append their names to one vector, runs them, and compares
 * the resulting order, with one step that throws midway.
 */
#include "app/lifecycle_steps.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pallex::app {
namespace {

TEST(LifecycleSteps, RunInOrderOnceAndPastAFailure) {
  std::vector<std::string> ran;
  add_exit_step("sidecars", [&] { ran.push_back("sidecars"); });
  add_exit_step("broken", [&] {
    ran.push_back("broken");
    throw std::runtime_error("kill failed");
  });
  add_exit_step("plugin processes", [&] { ran.push_back("plugin processes"); });
  add_setup_step("journal", [&] { ran.push_back("journal"); });
  run_exit_steps();
  // Adds nothing to `ran`: the exit steps are spent.
  run_exit_steps();
  run_setup_steps();
  EXPECT_EQ(ran, (std::vector<std::string>{"sidecars", "broken", "plugin processes", "journal"}));
}

}  // namespace
}  // namespace pallex::app
