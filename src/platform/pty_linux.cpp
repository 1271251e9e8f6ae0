/*
 * Opens a terminal pair, starts a program on its slave side and carries bytes through non-blocking
 * duplicates of the master. Reader and writer wait in poll, which lets a drain request end a read
 * and a deadline end a write. The child's lifetime rests on a PtyReapState shared by PtyChild and
 * its killers: its mutex orders signalling against reaping, so a process id is not used after it
 * has been given back. A caller opens the pair, spawns on it, and then waits for the child or lets
 * its destructor kill and reap it.
 */
#include "platform/pty.hpp"

#include "core/atomic_file.hpp"
#include "platform/limits.hpp"
#include "platform/spawn_attributes.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <sstream>

extern char** environ;

namespace pallex::platform {
namespace {

core::AppError plain_error(std::string text) { return core::AppError(core::AppErrorCode::ErrorFallback, std::move(text)); }
core::AppError os_error(int err) { return plain_error(core::errno_message(err)); }

core::Result<void> set_window_size(int fd, std::uint16_t cols, std::uint16_t rows) {
  winsize ws{};
  ws.ws_row = rows;
  ws.ws_col = cols;
  if (::ioctl(fd, TIOCSWINSZ, &ws) != 0) return os_error(errno);
  return {};
}

core::Result<UniqueFd> dup_fd(int fd) {
  const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, 0);
  if (copy < 0) return os_error(errno);
  return UniqueFd(copy);
}

bool is_executable_file(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

}  // namespace

std::optional<std::string> resolve_pty_program(const PtyCommand& command) {
  // A name with a slash is returned untested; if it is wrong, the spawn reports the error.
  if (command.program.find('/') != std::string::npos) return command.program;
  std::string path_value = "/usr/local/bin:/usr/bin:/bin";
  // There is no break, so the last PATH entry wins when the list holds several.
  for (const auto& [name, value] : command.env)
    if (name == "PATH") path_value = value;
  std::size_t start = 0;
  // For "bin:/usr/bin" the first round takes "bin" and skips it as relative, the second starts at
  // 4 and takes "/usr/bin". `start` then becomes 13, past the length of 12, and the loop ends.
  while (start <= path_value.size()) {
    std::size_t end = path_value.find(':', start);
    if (end == std::string::npos) end = path_value.size();
    const std::string dir = path_value.substr(start, end - start);
    if (!dir.empty() && dir[0] == '/') {
      const std::string candidate = dir + "/" + command.program;
      if (is_executable_file(candidate)) return candidate;
    }
    start = end + 1;
  }
  return std::nullopt;
}

namespace {

// Session ids of the processes now running, read from /proc/<pid>/stat.
std::vector<pid_t> processes_of_session(pid_t session) {
  std::vector<pid_t> out;
  DIR* dir = ::opendir("/proc");
  if (!dir) return out;
  while (dirent* entry = ::readdir(dir)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only entries that are numbers throughout are processes; names such as "self" are passed
    // over.
    if (pid <= 0 || *end != '\0') continue;
    // Read with plain read(2): a process that ends meanwhile makes the read fail, which only skips it.
    const int fd = ::open((std::string("/proc/") + entry->d_name + "/stat").c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) continue;
    char buf[1024];
    const ssize_t n = ::read(fd, buf, sizeof buf - 1);
    ::close(fd);
    if (n <= 0) continue;
    const std::string stat(buf, static_cast<std::size_t>(n));
    // The program name stands in parentheses and may itself hold spaces or parentheses, so fields
    // are counted from the last one. "42 (a) b) S 1 42 42" leaves "S 1 42 42": state, parent,
    // group, session.
    const auto close = stat.rfind(')');
    if (close == std::string::npos) continue;
    std::istringstream fields(stat.substr(close + 1));
    char state = 0;
    long ppid = 0, pgrp = 0, sid = 0;
    if (fields >> state >> ppid >> pgrp >> sid && sid == session) out.push_back(static_cast<pid_t>(pid));
  }
  ::closedir(dir);
  return out;
}

}  // namespace

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

core::Result<PtyPair> open_pty(std::uint16_t cols, std::uint16_t rows) {
  // O_NOCTTY keeps the terminal from becoming this process's own controlling terminal; the slave
  // is opened with it below for the same reason.
  UniqueFd master(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!master) return os_error(errno);
  if (::grantpt(master.get()) != 0 || ::unlockpt(master.get()) != 0) return os_error(errno);
  char name[128];
  if (const int err = ::ptsname_r(master.get(), name, sizeof name); err != 0) return os_error(err);
  // The pair keeps this descriptor open. As long as it is, the reader does not meet the end of the
  // stream, even when the child has exited, so it has to be closed after the spawn.
  UniqueFd slave(::open(name, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave) return os_error(errno);
  termios tio{};
  if (::tcgetattr(slave.get(), &tio) == 0) {
    // Lets the terminal's line editing erase a whole multi-byte character at once. Failure to set
    // it is tolerated.
    tio.c_iflag |= IUTF8;
    ::tcsetattr(slave.get(), TCSANOW, &tio);
  }
  if (auto r = set_window_size(master.get(), cols, rows); !r) return std::move(r).error();
  // Reads and writes on the master never block a thread outright: they poll, so
  // a reader can be told to drain and a writer can give up.
  const int flags = ::fcntl(master.get(), F_GETFL);
  // The flag belongs to the open file description, so the duplicates made for readers and the
  // writer share it.
  if (flags < 0 || ::fcntl(master.get(), F_SETFL, flags | O_NONBLOCK) != 0) return os_error(errno);
  return PtyPair{PtyMaster(std::move(master)), std::move(slave), name};
}

std::optional<std::uint64_t> character_device_number(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISCHR(st.st_mode)) return std::nullopt;
  return static_cast<std::uint64_t>(st.st_rdev);
}

core::Result<void> PtyMaster::resize(std::uint16_t cols, std::uint16_t rows) { return set_window_size(fd_.get(), cols, rows); }

core::Result<PtyReader> PtyMaster::clone_reader() const {
  auto fd = dup_fd(fd_.get());
  if (!fd) return std::move(fd).error();
  return PtyReader(std::move(*fd));
}

core::Result<PtyWriter> PtyMaster::take_writer() {
  if (writer_taken_) return plain_error("the writer was already taken");
  auto fd = dup_fd(fd_.get());
  if (!fd) return std::move(fd).error();
  // Set only after the duplicate exists, so a failed attempt can be repeated.
  writer_taken_ = true;
  return PtyWriter(std::move(*fd));
}

PtyDrainSignal::PtyDrainSignal() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}

PtyDrainSignal::~PtyDrainSignal() {
  if (fd_ >= 0) ::close(fd_);
}

void PtyDrainSignal::drain() {
  const std::uint64_t one = 1;
  // Nothing reads the counter back, so the signal stays on: a drain requested before the reader
  // polls still counts, and repeated requests are harmless. The write can be refused when the
  // counter is full, but then it is readable already.
  [[maybe_unused]] const auto n = ::write(fd_, &one, sizeof one);
}

std::size_t PtyReader::read_waiting(std::span<char> buffer, std::size_t have) {
  // A pseudo-terminal hands out a few KiB per read; what is already waiting is
  // read on into the same buffer (the descriptor never blocks), so one pass
  // carries up to the whole buffer. An error or the end stays for the next read.
  while (have < buffer.size()) {
    const ssize_t n = ::read(fd_.get(), buffer.data() + have, buffer.size() - have);
    if (n > 0) {
      have += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    break;
  }
  return have;
}

// Waits for output or a drain request, then returns one buffer's worth. Once draining, it no
// longer polls: it reads until nothing is waiting and reports the end.
core::Result<std::size_t> PtyReader::read(std::span<char> buffer) {
  for (;;) {
    if (!draining_) {
      pollfd fds[2] = {{fd_.get(), POLLIN, 0}, {drain_->fd(), POLLIN, 0}};
      if (::poll(fds, 2, -1) < 0) {
        if (errno == EINTR) continue;
        return os_error(errno);
      }
      if (fds[1].revents != 0) {
        draining_ = true;
        drained_ = 0;
      }
    }
    // A process still writing to the terminal could keep a drain going forever, so the total is
    // capped. The test comes before the read, so the last buffer may carry the total past the
    // limit.
    if (draining_ && drained_ >= kPtyDrainByteLimit) return std::size_t{0};
    const ssize_t n = ::read(fd_.get(), buffer.data(), buffer.size());
    if (n > 0) {
      const std::size_t got = read_waiting(buffer, static_cast<std::size_t>(n));
      if (draining_) drained_ += got;
      return got;
    }
    if (n == 0) return std::size_t{0};
    if (errno == EINTR) continue;
    if (errno == EAGAIN || errno == EWOULDBLOCK) {
      // While draining, an empty terminal is the end; otherwise the loop goes back to poll.
      if (draining_) return std::size_t{0};
      continue;
    }
    // EIO: every slave descriptor is closed.
    if (errno == EIO) return std::size_t{0};
    return os_error(errno);
  }
}

core::Result<void> PtyWriter::write_all(std::span<const char> bytes, std::chrono::milliseconds limit) {
  if (!fd_) return plain_error("the terminal input is closed");
  // The deadline is fixed once for the whole call, so partial progress does not extend it. It is
  // checked only when the terminal takes nothing more, so even a zero limit gets a first attempt.
  // On failure, part of the bytes may already have been delivered.
  const auto deadline = std::chrono::steady_clock::now() + limit;
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd_.get(), bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN && errno != EWOULDBLOCK) return os_error(errno);
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0)
      return plain_error("the terminal did not take its input within " + std::to_string(limit.count()) + " ms");
    pollfd fds{fd_.get(), POLLOUT, 0};
    // A timeout is not handled here: the loop tries one more write and then finds no time left.
    if (::poll(&fds, 1, static_cast<int>(left.count())) < 0 && errno != EINTR) return os_error(errno);
  }
  return {};
}

core::Result<void> PtyKiller::kill() const {
  // Negating a zero id would signal the caller's own process group.
  if (session_ <= 0) return {};
  // Held through all passes, so wait() cannot reap the child while its id is being signalled.
  std::lock_guard lock(reap_->mutex);
  if (reap_->reaped) return {};
  // A process may fork while the session is scanned; a few passes catch it.
  for (int pass = 0; pass < 3; ++pass) {
    ::kill(-session_, SIGKILL);
    // The group signal above misses job groups that a shell created in the same session; the scan
    // finds those.
    const auto members = processes_of_session(session_);
    if (members.empty()) break;
    for (pid_t pid : members) ::kill(pid, SIGKILL);
  }
  return {};
}

PtyChild::~PtyChild() {
  // A moved-from child and one already waited for both hold -1 and need nothing. Otherwise the
  // kill must come first, since wait() blocks until the child ends.
  if (pid_ <= 0) return;
  (void)clone_killer().kill();
  (void)wait();
}

core::Result<std::int32_t> PtyChild::wait() {
  if (pid_ <= 0) return plain_error("the child was already waited for");
  // Wait without reaping first: while the child is a zombie its id cannot be
  // reused, and killers are shut out before it is reaped.
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) != 0)
    if (errno != EINTR) return os_error(errno);
  int status = 0;
  {
    std::lock_guard lock(reap_->mutex);
    // Set under the same lock as the reaping, so a killer that was waiting for the lock sees it
    // and returns. The child has already ended, so waitpid holds the lock only briefly.
    reap_->reaped = true;
    while (::waitpid(pid_, &status, 0) < 0)
      if (errno != EINTR) return os_error(errno);
  }
  pid_ = -1;
  if (WIFEXITED(status)) return static_cast<std::int32_t>(WEXITSTATUS(status));
  // A child ended by SIGKILL, signal 9, gives 137, as shells report it.
  if (WIFSIGNALED(status)) return static_cast<std::int32_t>(128 + WTERMSIG(status));
  return std::int32_t{-1};
}

core::Result<PtyChild> spawn_on_pty(const PtyPair& pair, const PtyCommand& command) {
  const auto program = resolve_pty_program(command);
  // Gives the same text as a program file that does not exist.
  if (!program) return os_error(ENOENT);

  std::vector<std::string> env_text;
  env_text.reserve(command.env.size());
  for (const auto& [name, value] : command.env) env_text.push_back(name + "=" + value);
  std::vector<char*> envp;
  // Pointers are taken only after `env_text` is complete, because growing the vector could move
  // the strings they point into. The argument list below follows the same order, and both text
  // vectors must live until the spawn returns.
  for (auto& e : env_text) envp.push_back(e.data());
  envp.push_back(nullptr);
  // argv[0] is the name as given, while the spawn runs the resolved path.
  std::vector<std::string> argv_text{command.program};
  argv_text.insert(argv_text.end(), command.args.begin(), command.args.end());
  std::vector<char*> argv;
  for (auto& a : argv_text) argv.push_back(a.data());
  argv.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  posix_spawn_file_actions_init(&actions);
  posix_spawnattr_init(&attr);
  // After setsid, opening the slave by name (without O_NOCTTY) makes it the
  // child's controlling terminal.
  posix_spawn_file_actions_addopen(&actions, 0, pair.slave_path.c_str(), O_RDWR, 0);
  posix_spawn_file_actions_adddup2(&actions, 0, 1);
  posix_spawn_file_actions_adddup2(&actions, 0, 2);
  // Runs in the child before the program starts, so a relative program path containing a slash is
  // looked up from the new folder.
  if (command.cwd) posix_spawn_file_actions_addchdir_np(&actions, command.cwd->c_str());
  // Comes after the terminal has been copied to 0, 1 and 2, so just those three stay open in the
  // program.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  // Attributes take effect before the file actions, so the child already leads its session when it
  // opens the slave.
  set_own_session_spawn_attributes(attr);

  pid_t pid = -1;
  const int err = ::posix_spawn(&pid, program->c_str(), &actions, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (err != 0) return os_error(err);
  return PtyChild(pid);
}

std::vector<std::pair<std::string, std::string>> current_environment() {
  std::vector<std::pair<std::string, std::string>> out;
  for (char** e = environ; e && *e; ++e) {
    std::string_view entry(*e);
    // Splits at the first "=", so "A=b=c" gives "A" and "b=c". Entries without a name are left
    // out.
    const auto eq = entry.find('=');
    if (eq == std::string_view::npos || eq == 0) continue;
    out.emplace_back(std::string(entry.substr(0, eq)), std::string(entry.substr(eq + 1)));
  }
  return out;
}

std::string temp_dir_path() {
  if (const char* t = std::getenv("TMPDIR"); t && t[0] == '/') {
    struct stat st {};
    // A TMPDIR that is missing or no folder falls through to /tmp.
    if (::stat(t, &st) == 0 && S_ISDIR(st.st_mode)) return t;
  }
  return "/tmp";
}

}  // namespace pallex::platform
