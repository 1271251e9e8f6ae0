/*
 * Starts a program on a new pseudo-terminal and serves it with two threads. One appends what the
 * terminal prints to the output; the other waits for the child, signals the drain and then stores
 * the exit code. Both publish under one mutex and notify one condition variable, on which the
 * waiting calls sleep. The destructor kills the child before joining, since the waiter blocks
 * until the child has ended.
 */
#include "shell_in_pty.hpp"

#include <gtest/gtest.h>

#include <stdexcept>

namespace pallex::testing {

ShellInPty::ShellInPty(std::string program, std::vector<std::string> args,
                       std::vector<std::pair<std::string, std::string>> extra_env) {
  auto pair = platform::open_pty(80, 24);
  if (!pair) throw std::runtime_error("open_pty failed");
  pair_.emplace(std::move(*pair));
  platform::PtyCommand command{std::move(program), std::move(args), home_.path().string(), {}};
  for (auto& [name, value] : platform::current_environment())
    if (name != "HOME" && name != "TERM" && name != "ZDOTDIR" && name != "PROMPT_COMMAND")
      command.env.emplace_back(name, value);
  command.env.emplace_back("HOME", home_.path().string());
  command.env.emplace_back("TERM", "xterm-256color");
  // An entry replaces an earlier one of the same name, so a test can override even the HOME set
  // above.
  for (auto& kv : extra_env) {
    std::erase_if(command.env, [&](const auto& e) { return e.first == kv.first; });
    command.env.push_back(std::move(kv));
  }
  auto child = platform::spawn_on_pty(*pair_, command);
  if (!child) throw std::runtime_error("spawn failed: " + child.error().detail.value_or(""));
  // The parent must drop its own slave end: while it stayed open, the master would see no hangup
  // after the child's exit.
  pair_->slave.reset();
  pid_ = child->pid();
  killer_.emplace(child->clone_killer());
  auto reader = pair_->master.clone_reader();
  auto writer = pair_->master.take_writer();
  if (!reader || !writer) throw std::runtime_error("reader or writer failed");
  writer_.emplace(std::move(*writer));
  drain_ = reader->drain_signal();
  reader_ = std::thread([this, r = std::move(*reader)]() mutable {
    char buf[8192];
    for (;;) {
      auto n = r.read(buf);
      if (!n || *n == 0) break;
      std::lock_guard lock(mutex_);
      output_.append(buf, *n);
      changed_.notify_all();
    }
    std::lock_guard lock(mutex_);
    reader_done_ = true;
    changed_.notify_all();
  });
  waiter_ = std::thread([this, c = std::move(*child)]() mutable {
    auto code = c.wait();
    drain_->drain();
    std::lock_guard lock(mutex_);
    // A failed wait is stored as -1, so that waiting callers still wake up.
    exit_code_ = code ? *code : -1;
    changed_.notify_all();
  });
}

ShellInPty::~ShellInPty() {
  (void)killer_->kill();
  waiter_.join();
  reader_.join();
}

void ShellInPty::write(const std::string& text) {
  auto r = writer_->write_all(text, std::chrono::milliseconds(5000));
  EXPECT_TRUE(r.ok());
}

std::optional<std::size_t> ShellInPty::wait_for(const std::string& needle, std::size_t from,
                                                std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  std::optional<std::size_t> found;
  changed_.wait_for(lock, limit, [&] {
    if (from > output_.size()) return false;
    auto pos = output_.find(needle, from);
    // The result is the position just past the match: "b" in "abc" gives 2. Passed as the next
    // start, it skips what was already matched.
    if (pos != std::string::npos) found = pos + needle.size();
    return found.has_value() || reader_done_;
  });
  return found;
}

std::string ShellInPty::output() const {
  std::lock_guard lock(mutex_);
  return output_;
}

std::optional<int> ShellInPty::wait_exit(std::chrono::milliseconds limit) {
  std::unique_lock lock(mutex_);
  // The child's last output is read once the reader has taken what the drain
  // left waiting: output() after an exit holds everything the child wrote.
  changed_.wait_for(lock, limit, [&] { return exit_code_.has_value() && reader_done_; });
  // After a timeout this may be empty, or hold a code while output is still being read.
  return exit_code_;
}

}  // namespace pallex::testing
