/*
 * Starts a local program with posix_spawn and keeps hold of it until its exit status is collected.
 * spawn() checks the settings, finds the program, builds argv and the environment, opens the pipes
 * or socket pair, and passes the parent's ends to a ChildProcess. The child leads its own process
 * group, so signals go to -pid and reach its descendants in that group too. Once a status is
 * stored, wait() and try_wait() return it without asking the system again, and kill() and
 * terminate() do nothing. output() builds on all of this to capture both streams, with a time
 * limit if given.
 */
#include "platform/launcher.hpp"

#include "platform/orphan_guard.hpp"
#include "platform/spawn_attributes.hpp"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <algorithm>
#include <cstring>
#include <thread>

extern char** environ;

namespace pallex::platform {

using core::fail;
using core::Result;

namespace {

std::string errno_text(int e) { return std::strerror(e); }

// stat follows links, so a link to a program counts. The regular-file test is needed because
// folders usually carry the execute bit as well.
bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

// Exit code 3 gives 3, and an end by SIGKILL (9) gives 128 + 9 = 137.
int decode_status(int status) {
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
  return -1;
}

// Owns a pipe's two ends until they are handed on.
struct Pipe {
  // -1 marks an end that is not open or was handed on, so the destructor leaves it alone.
  int fd[2] = {-1, -1};
  // The close-on-exec flag is set in the same call, so a program started by another thread
  // meanwhile cannot inherit the ends.
  bool open() { return ::pipe2(fd, O_CLOEXEC) == 0; }
  ~Pipe() {
    for (int f : fd)
      if (f >= 0) ::close(f);
  }
};

}  // namespace

std::optional<std::string> find_program(const std::string& name) {
  const char* path = std::getenv("PATH");
  // The fallback applies when PATH is unset. A PATH that is set but empty is passed on as it is
  // and finds nothing.
  return find_program(name, path ? path : "/usr/local/bin:/usr/bin:/bin");
}

std::optional<std::string> find_program(const std::string& name, std::string_view search_path) {
  if (name.empty()) return std::nullopt;
  // A name with a slash is a path already and is never searched for.
  if (name.find('/') != std::string::npos) return is_executable_file(name) ? std::optional(name) : std::nullopt;
  std::string_view rest = search_path;
  while (!rest.empty()) {
    const auto colon = rest.find(':');
    // With "bin:/usr/bin:", "bin" is skipped as relative, "/usr/bin/<name>" is tested, and the
    // last colon leaves an empty rest that ends the loop.
    std::string_view dir = rest.substr(0, colon);
    rest = colon == std::string_view::npos ? std::string_view{} : rest.substr(colon + 1);
    if (dir.empty() || dir.front() != '/') continue;  // relative entries could run a file from the cwd
    std::string candidate(dir);
    candidate += '/';
    candidate += name;
    if (is_executable_file(candidate)) return candidate;
  }
  return std::nullopt;
}

Result<ChildProcess> Launcher::spawn() const {
  const std::string fail_prefix = "failed to spawn " + program_ + ": ";
  for (const auto& [k, v] : env_set_) {
    // The system sees one "name=value" string ended by NUL: a name "A=B" with value "C" would
    // arrive as A holding "B=C", and a NUL would cut the entry short.
    if (k.empty() || k.find('=') != std::string::npos || k.find('\0') != std::string::npos ||
        v.find('\0') != std::string::npos)
      return fail(fail_prefix + "invalid environment variable name or value");
  }
  for (const auto& a : args_)
    if (a.find('\0') != std::string::npos) return fail(fail_prefix + "argument contains a NUL byte");

  // A PATH given to the child is also where its program is looked for.
  const auto path_it = env_set_.find("PATH");
  const auto resolved = path_it != env_set_.end() ? find_program(program_, path_it->second) : find_program(program_);
  if (!resolved) return fail(fail_prefix + "program not found");

  // argv and envp
  std::vector<std::string> argv_s;
  // argv[0] is the name as the caller gave it; the resolved path goes to posix_spawn only.
  argv_s.push_back(program_);
  argv_s.insert(argv_s.end(), args_.begin(), args_.end());
  std::vector<char*> argv;
  // These pointers lead into argv_s, which must not grow or change from here until posix_spawn has
  // returned. The same holds for env_s below.
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);

  std::vector<std::string> env_s;
  if (!env_clear_) {
    for (char** e = environ; e && *e; ++e) {
      std::string_view entry(*e);
      const auto eq = entry.find('=');
      const std::string name(entry.substr(0, eq));
      // An inherited variable that is set anew is left out here, so the child never gets the same
      // name twice from these two sources.
      bool dropped = env_set_.count(name) != 0;
      for (const auto& r : env_removed_) dropped = dropped || r == name;
      if (!dropped) env_s.emplace_back(entry);
    }
  }
  // Set variables are added whatever env_removed_ says. As env_remove() also erases an earlier
  // setting, the later of env() and env_remove() wins for a name.
  for (const auto& [k, v] : env_set_) env_s.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  if (stderr_ == Stdio::Socket) return fail(fail_prefix + "stderr cannot be a socket");
  // On every return these close whatever was not taken out, including the child's ends. The parent
  // must not keep those, or it would never see the end of the child's output.
  Pipe in, out, err, sock;
  if ((stdin_ == Stdio::Pipe && !in.open()) || (stdout_ == Stdio::Pipe && !out.open()) ||
      (stderr_ == Stdio::Pipe && !err.open()))
    return fail(fail_prefix + errno_text(errno));
  if (stdin_ == Stdio::Socket || stdout_ == Stdio::Socket) {
    if (::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, sock.fd) != 0) return fail(fail_prefix + errno_text(errno));
    // Past the system's limit only with the privilege for it; otherwise the limit applies.
    for (int f : sock.fd)
      if (socket_buffer_ > 0 && ::setsockopt(f, SOL_SOCKET, SO_SNDBUFFORCE, &socket_buffer_, sizeof socket_buffer_) != 0)
        (void)::setsockopt(f, SOL_SOCKET, SO_SNDBUF, &socket_buffer_, sizeof socket_buffer_);
  }

  posix_spawn_file_actions_t fa;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&fa);
  posix_spawnattr_init(&attr);
  auto cleanup = [&] {
    posix_spawn_file_actions_destroy(&fa);
    posix_spawnattr_destroy(&attr);
  };

  // Adds the action that gives the child its descriptor `target`. A pipe's end 0 is for reading
  // and end 1 for writing, so stdin gets end 0 and the outputs end 1. The copy made by dup2 lacks
  // the close-on-exec flag and so survives into the program.
  auto wire = [&](Stdio mode, Pipe& p, int target, bool child_reads) {
    switch (mode) {
      case Stdio::Null:
        posix_spawn_file_actions_addopen(&fa, target, "/dev/null", child_reads ? O_RDONLY : O_WRONLY, 0);
        break;
      case Stdio::Pipe:
        posix_spawn_file_actions_adddup2(&fa, p.fd[child_reads ? 0 : 1], target);
        break;
      case Stdio::Socket:
        posix_spawn_file_actions_adddup2(&fa, sock.fd[1], target);
        break;
      case Stdio::Inherit:
        break;
    }
  };
  // The child carries out the actions in the order they are added, so closing everything from 3
  // upward has to follow these copies, which still need the pipe ends.
  wire(stdin_, in, 0, true);
  wire(stdout_, out, 1, false);
  wire(stderr_, err, 2, false);
  // Nothing else the backend holds open reaches the child.
  posix_spawn_file_actions_addclosefrom_np(&fa, 3);
  if (cwd_) posix_spawn_file_actions_addchdir_np(&fa, cwd_->c_str());

  // kill() and terminate() signal the group -pid, which only works when the child leads a group of
  // its own.
  set_own_session_spawn_attributes(attr);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so errno is not consulted.
  const int rc = ::posix_spawn(&pid, resolved->c_str(), &fa, &attr, argv.data(), envp.data());
  cleanup();
  if (rc != 0) return fail(fail_prefix + errno_text(rc));

  auto take = [](int& fd) { return std::exchange(fd, -1); };
  int in_fd = stdin_ == Stdio::Pipe ? take(in.fd[1]) : -1;
  int out_fd = stdout_ == Stdio::Pipe ? take(out.fd[0]) : -1;
  // When both streams are the socket, stdin gets a duplicate, so each descriptor can be closed on
  // its own. This comes before the next line, which takes the original away.
  if (stdin_ == Stdio::Socket) in_fd = stdout_ == Stdio::Socket ? ::fcntl(sock.fd[0], F_DUPFD_CLOEXEC, 0) : take(sock.fd[0]);
  if (stdout_ == Stdio::Socket) out_fd = take(sock.fd[0]);
  const int err_fd = stderr_ == Stdio::Pipe ? take(err.fd[0]) : -1;
  // The child has run setsid before posix_spawn returns: its group's id is its pid.
  const bool tied = end_with_program_ && tie_process_group(pid);
  return ChildProcess(pid, in_fd, out_fd, err_fd, tied);
}

Result<Launcher::Output> Launcher::output(std::optional<std::chrono::milliseconds> limit) const {
  // Works on a copy, so the caller's own stream settings stay as they were.
  Launcher cmd = *this;
  cmd.stdout_ = Stdio::Pipe;
  cmd.stderr_ = Stdio::Pipe;
  auto child = cmd.spawn();
  if (!child) return std::move(child).error();
  Output out;
  // Both pipes are watched together: reading one to its end first could hang once the child fills
  // the other and blocks.
  pollfd fds[2] = {{child->stdout_fd(), POLLIN, 0}, {child->stderr_fd(), POLLIN, 0}};
  std::string* sinks[2] = {&out.stdout_text, &out.stderr_text};
  int open = 2;
  char buf[65536];
  const auto deadline = std::chrono::steady_clock::now() + limit.value_or(std::chrono::milliseconds(0));
  auto out_of_time = [&](ChildProcess& c) -> Result<Output> {
    c.kill();
    c.wait();
    return fail(program_ + " did not finish within " + std::to_string(limit->count()) + " ms");
  };
  while (open > 0) {
    int wait_ms = -1;
    if (limit) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return out_of_time(*child);
      // The cast rounds down, so one is added to keep poll from waking just before the deadline:
      // 1.7 ms left becomes 1, then a wait of 2. Longer waits are cut into steps of 60000 ms,
      // which also keeps the value within int.
      wait_ms = static_cast<int>(std::min<std::chrono::milliseconds::rep>(left.count() + 1, 60000));
    }
    const int ready = ::poll(fds, 2, wait_ms);
    if (ready < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (ready == 0) continue;
    for (int i = 0; i < 2; ++i) {
      // A hang-up is read as well: output may still be in the pipe, and the end shows only when
      // read returns 0.
      if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR))) continue;
      const ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
      if (n > 0) {
        sinks[i]->append(buf, static_cast<std::size_t>(n));
      } else if (n == 0 || errno != EINTR) {
        // poll ignores negative descriptors. The pipe itself stays open and is closed by the
        // ChildProcess.
        fds[i].fd = -1;
        --open;
      }
    }
  }
  // A child that closed its output may still run: the limit covers its exit too.
  while (limit && !child->try_wait()) {
    if (std::chrono::steady_clock::now() >= deadline) return out_of_time(*child);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  const int status = child->wait();
  out.status = status;
  out.signalled = status >= 128;
  return out;
}

// The source is left with pid -1 and no descriptors, so its destructor closes nothing and its
// kill() signals nobody.
ChildProcess::ChildProcess(ChildProcess&& o) noexcept
    : pid_(std::exchange(o.pid_, -1)),
      tied_(std::exchange(o.tied_, false)),
      stdin_fd_(std::exchange(o.stdin_fd_, -1)),
      stdout_fd_(std::exchange(o.stdout_fd_, -1)),
      stderr_fd_(std::exchange(o.stderr_fd_, -1)),
      status_(o.status_) {}

ChildProcess& ChildProcess::operator=(ChildProcess&& o) noexcept {
  if (this != &o) {
    // Only the pipes of the child held so far are closed; it is neither signalled nor waited for.
    close_all();
    pid_ = std::exchange(o.pid_, -1);
    tied_ = std::exchange(o.tied_, false);
    stdin_fd_ = std::exchange(o.stdin_fd_, -1);
    stdout_fd_ = std::exchange(o.stdout_fd_, -1);
    stderr_fd_ = std::exchange(o.stderr_fd_, -1);
    status_ = o.status_;
  }
  return *this;
}

ChildProcess::~ChildProcess() { close_all(); }

void ChildProcess::close_all() {
  for (int* fd : {&stdin_fd_, &stdout_fd_, &stderr_fd_})
    if (*fd >= 0) ::close(std::exchange(*fd, -1));
}

void ChildProcess::close_stdin() {
  if (stdin_fd_ < 0) return;
  // A socket's other descriptor (stdout) stays open: only the end of input is told.
  (void)::shutdown(stdin_fd_, SHUT_WR);
  ::close(std::exchange(stdin_fd_, -1));
}

bool ChildProcess::untie_if_ended(bool block) {
  if (!tied_) return true;
  // Looked at without reaping: while the child is a zombie its number cannot
  // be handed out again, so the guard never signals a stranger.
  siginfo_t info{};
  int r;
  do {
    // WNOWAIT leaves the child to be reaped by the waitpid that follows in wait() or try_wait().
    r = ::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
  } while (r < 0 && errno == EINTR);
  // With WNOHANG, success and a pid still at zero means nothing has ended yet, which is why info
  // starts zeroed. An error falls through and unties the group as well.
  if (r == 0 && info.si_pid == 0) return false;  // still running
  untie_process_group(pid_);
  tied_ = false;
  return true;
}

int ChildProcess::wait() {
  if (status_) return *status_;
  if (pid_ <= 0) return -1;
  untie_if_ended(true);
  int st = 0;
  pid_t r;
  do {
    r = ::waitpid(pid_, &st, 0);
  } while (r < 0 && errno == EINTR);
  // A failed waitpid is stored as -1, so later calls return at once.
  status_ = r == pid_ ? decode_status(st) : -1;
  return *status_;
}

std::optional<int> ChildProcess::try_wait() {
  if (status_) return status_;
  if (pid_ <= 0) return std::nullopt;
  if (!untie_if_ended(false)) return std::nullopt;
  int st = 0;
  const pid_t r = ::waitpid(pid_, &st, WNOHANG);
  if (r == pid_) status_ = decode_status(st);
  return status_;
}

void ChildProcess::kill() {
  // Once reaped, the pid may belong to another process, so a stored status stops the signal.
  if (pid_ > 0 && !status_) ::kill(-pid_, SIGKILL);
}

void ChildProcess::terminate(std::chrono::milliseconds grace) {
  if (pid_ <= 0 || status_) return;
  ::kill(-pid_, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (std::chrono::steady_clock::now() < deadline) {
    // try_wait() also reaps the child, so one that obeys SIGTERM ends the grace period within
    // about 10 ms.
    if (try_wait()) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  // Also reaps stragglers of the group that outlived the leader.
  ::kill(-pid_, SIGKILL);
  wait();
}

}  // namespace pallex::platform
