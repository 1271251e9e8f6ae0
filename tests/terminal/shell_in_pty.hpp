#pragma once
// A real shell in a real pseudo-terminal for the integration tests: the
// bootstrap is written to a private file and run by /bin/sh, everything the
// terminal prints is collected, and the whole session is killed at the end.

#include "platform/pty.hpp"
#include "support/temp_dir.hpp"

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace pallex::testing {

class ShellInPty {
 public:
  // Runs `program` with `args` in a terminal of 24 x 80 with HOME at a fresh
  // folder; `extra_env` adds to the environment or replaces its entries.
  ShellInPty(std::string program, std::vector<std::string> args,
             std::vector<std::pair<std::string, std::string>> extra_env = {});
  ~ShellInPty();

  void write(const std::string& text);
  // Waits until the output holds `needle` after position `from`; the position after it, or nothing.
  std::optional<std::size_t> wait_for(const std::string& needle, std::size_t from = 0,
                                      std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  std::string output() const;
  // Waits for the child to end and its output to be read; its exit code.
  std::optional<int> wait_exit(std::chrono::milliseconds limit = std::chrono::milliseconds(10000));
  pid_t pid() const { return pid_; }
  const TempDir& home() const { return home_; }
  platform::PtyMaster& master() { return pair_->master; }

 private:
  TempDir home_;
  std::optional<platform::PtyPair> pair_;
  std::optional<platform::PtyWriter> writer_;
  std::shared_ptr<platform::PtyDrainSignal> drain_;
  std::optional<platform::PtyKiller> killer_;
  pid_t pid_ = -1;
  mutable std::mutex mutex_;
  std::condition_variable changed_;
  std::string output_;
  std::optional<int> exit_code_;
  bool reader_done_ = false;
  std::thread reader_;
  std::thread waiter_;
};

}  // namespace pallex::testing
