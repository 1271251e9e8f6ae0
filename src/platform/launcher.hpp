#pragma once
// The one way the backend starts a local program (archive tools, ssh-keygen,
// plugin processes, sidecars). The child runs in its own session and process
// group, inherits no descriptor but the three it is given, reads /dev/null
// unless a pipe is asked for, and gets argv only: never a shell string.
// A bare program name is searched on PATH, skipping relative entries.

#include "core/result.hpp"

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::platform {

// Socket: stdin and stdout share one end of a local stream socket pair; the
// other end is handed over as both stdin_fd and stdout_fd (two descriptors of
// one socket). Unlike a pipe, a socket lets the child read while the parent
// writes, without both taking one lock for every copy.
enum class Stdio { Null, Pipe, Inherit, Socket };

class ChildProcess;

// One child to start: its program, arguments, folder, environment and
// standard streams, set step by step; spawn() starts it.
class Launcher {
 public:
  explicit Launcher(std::string program) : program_(std::move(program)) {}

  Launcher& arg(std::string a) {
    args_.push_back(std::move(a));
    return *this;
  }
  Launcher& args(const std::vector<std::string>& a) {
    args_.insert(args_.end(), a.begin(), a.end());
    return *this;
  }
  Launcher& current_dir(std::string dir) {
    cwd_ = std::move(dir);
    return *this;
  }
  // Sets a variable; a name that is empty or holds '=' or NUL makes spawn fail.
  Launcher& env(std::string name, std::string value) {
    env_set_[std::move(name)] = std::move(value);
    return *this;
  }
  Launcher& env_remove(std::string name) {
    env_set_.erase(name);
    env_removed_.push_back(std::move(name));
    return *this;
  }
  Launcher& env_clear() {
    env_clear_ = true;
    return *this;
  }
  Launcher& stdin_mode(Stdio s) {
    stdin_ = s;
    return *this;
  }
  Launcher& stdout_mode(Stdio s) {
    stdout_ = s;
    return *this;
  }
  Launcher& stderr_mode(Stdio s) {
    stderr_ = s;
    return *this;
  }
  // With Stdio::Socket: both ends' send buffers, in bytes (0: the system's default).
  Launcher& socket_buffer(int bytes) {
    socket_buffer_ = bytes;
    return *this;
  }
  // The child's process group ends when this program ends, also by a crash
  // or SIGKILL (orphan_guard.hpp), unless it was reaped before.
  Launcher& end_with_program() {
    end_with_program_ = true;
    return *this;
  }

  const std::string& program() const { return program_; }

  // Starts the child; the error text says what failed ("failed to spawn <program>: <reason>").
  core::Result<ChildProcess> spawn() const;

  struct Output {
    int status = -1;           // exit code, or 128+signal
    bool signalled = false;
    std::string stdout_text;
    std::string stderr_text;
  };
  // Runs to the end with stdout and stderr captured (blocking; use from a blocking job).
  // With a time limit, a child still running then is killed (its whole group)
  // and the run fails with "<program> did not finish within <n> ms".
  core::Result<Output> output(std::optional<std::chrono::milliseconds> limit = std::nullopt) const;

 private:
  std::string program_;
  std::vector<std::string> args_;
  std::optional<std::string> cwd_;
  std::map<std::string, std::string> env_set_;
  std::vector<std::string> env_removed_;
  bool env_clear_ = false;
  Stdio stdin_ = Stdio::Null;
  Stdio stdout_ = Stdio::Null;
  Stdio stderr_ = Stdio::Null;
  int socket_buffer_ = 0;
  bool end_with_program_ = false;
};

// Finds a program on PATH like execvp, but never in a relative PATH entry.
std::optional<std::string> find_program(const std::string& name);
// The same search in `search_path` (a PATH value) instead of the backend's own.
std::optional<std::string> find_program(const std::string& name, std::string_view search_path);

// A running child. Its pipes (if asked for) are owned here and closed on destruction.
class ChildProcess {
 public:
  ChildProcess(pid_t pid, int in, int out, int err) : pid_(pid), stdin_fd_(in), stdout_fd_(out), stderr_fd_(err) {}
  // A child whose group is tied to the program (Launcher::end_with_program):
  // reaping it unties the group first.
  ChildProcess(pid_t pid, int in, int out, int err, bool tied) : ChildProcess(pid, in, out, err) { tied_ = tied; }
  ChildProcess(ChildProcess&& o) noexcept;
  ChildProcess& operator=(ChildProcess&& o) noexcept;
  ChildProcess(const ChildProcess&) = delete;
  ~ChildProcess();

  pid_t pid() const { return pid_; }
  int stdin_fd() const { return stdin_fd_; }
  int stdout_fd() const { return stdout_fd_; }
  int stderr_fd() const { return stderr_fd_; }
  // Hands a pipe over to the caller, who then closes it.
  int take_stdin() { return std::exchange(stdin_fd_, -1); }
  int take_stdout() { return std::exchange(stdout_fd_, -1); }
  int take_stderr() { return std::exchange(stderr_fd_, -1); }
  void close_stdin();

  // Waits for the exit; exit code, or 128+signal. Blocking.
  int wait();
  // The exit status if the child has ended.
  std::optional<int> try_wait();
  // Ends the whole process group: SIGTERM, then SIGKILL after `grace`.
  void terminate(std::chrono::milliseconds grace = std::chrono::milliseconds(2000));
  // SIGKILL to the whole process group.
  void kill();

 private:
  void close_all();
  // Unties the group once the child has ended, before it is reaped; false while it runs.
  bool untie_if_ended(bool block);
  pid_t pid_ = -1;
  bool tied_ = false;
  int stdin_fd_ = -1;
  int stdout_fd_ = -1;
  int stderr_fd_ = -1;
  std::optional<int> status_;
};

}  // namespace pallex::platform
