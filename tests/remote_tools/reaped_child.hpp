#pragma once
// A local process the test starts and reaps as soon as it ends, so an ended
// one is gone for `kill -0` at once (never a lingering zombie). Its whole
// process group is killed when the test is done with it.

#include "platform/launcher.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace pallex::remote_tools::testing {

struct ReapedChild {
  explicit ReapedChild(std::vector<std::string> argv) {
    platform::Launcher launcher(argv[0]);
    for (std::size_t i = 1; i < argv.size(); ++i) launcher.arg(argv[i]);
    auto spawned = launcher.spawn();
    EXPECT_TRUE(spawned);
    child.emplace(std::move(*spawned));
    pid = child->pid();
    reaper = std::thread([this] { child->wait(); });
  }
  ~ReapedChild() {
    child->kill();
    reaper.join();
  }
  std::optional<platform::ChildProcess> child;
  pid_t pid = 0;
  std::thread reaper;
};

}  // namespace pallex::remote_tools::testing
