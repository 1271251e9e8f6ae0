#pragma once
// A private X server (Xvfb) for window tests: started, DISPLAY pointed at it,
// and exactly that process stopped at the end.

#include "platform/launcher.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

namespace pallex::testing {

class XServer {
 public:
  // Xvfb picks a free display itself and writes its number to our pipe.
  void start() {
    auto child = platform::Launcher("Xvfb")
                     .args({"-displayfd", "1", "-screen", "0", "1024x768x24", "-nolisten", "tcp"})
                     .stdout_mode(platform::Stdio::Pipe)
                     .spawn();
    ASSERT_TRUE(child) << core::fmt_app_error(child.error());
    server_.emplace(std::move(*child));
    std::string number;
    char c;
    while (::read(server_->stdout_fd(), &c, 1) == 1 && c != '\n') number += c;
    ASSERT_FALSE(number.empty()) << "Xvfb reported no display";
    ::setenv("DISPLAY", (":" + number).c_str(), 1);
  }
  void stop() {
    if (server_) server_->terminate();
    server_.reset();
  }

 private:
  std::optional<platform::ChildProcess> server_;
};

}  // namespace pallex::testing
