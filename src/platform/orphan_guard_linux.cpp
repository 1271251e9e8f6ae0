#include "platform/orphan_guard.hpp"

#include "platform/limits.hpp"

#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <mutex>
#include <set>

namespace pallex::platform {
namespace {

enum : std::int32_t { kTie = 1, kUntie = 2 };
struct Message {
  std::int32_t op;
  std::int32_t pgid;
};

// The guard's table of tied groups: static storage, so the forked guard needs
// no allocation (after fork in a threaded program only async-signal-safe calls
// are allowed).
pid_t guarded[kOrphanGuardMaxGroups];

void sleep_ms(long ms) {
  timespec t{ms / 1000, (ms % 1000) * 1000000L};
  while (::nanosleep(&t, &t) != 0 && errno == EINTR) {
  }
}

// The guard process: async-signal-safe calls only.
[[noreturn]] void guard_main(int sock) {
  // Not a member of the program's session or group: a terminal's Ctrl-C or a
  // kill of the program's group leaves it to do its work. It holds nothing of
  // the program's open but its end of the socket (not even a pipe to a reader,
  // who would otherwise wait for it).
  ::setsid();
  sigset_t quiet;
  sigemptyset(&quiet);
  for (int s : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGTSTP, SIGTTIN, SIGTTOU}) sigaddset(&quiet, s);
  ::sigprocmask(SIG_BLOCK, &quiet, nullptr);
  if (sock != 3) {
    ::dup2(sock, 3);
    sock = 3;
  }
  ::syscall(SYS_close_range, 0u, 2u, 0u);
  ::syscall(SYS_close_range, 4u, ~0u, 0u);

  int count = 0;
  for (;;) {
    Message m{};
    const ssize_t n = ::recv(sock, &m, sizeof m, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n != static_cast<ssize_t>(sizeof m)) break;  // end of file: the program is gone
    if (m.op == kTie && m.pgid > 1 && count < kOrphanGuardMaxGroups) {
      guarded[count++] = m.pgid;
    } else if (m.op == kUntie) {
      for (int i = 0; i < count; ++i)
        if (guarded[i] == m.pgid) {
          guarded[i] = guarded[--count];
          break;
        }
    }
  }
  for (int i = 0; i < count; ++i) ::kill(-guarded[i], SIGTERM);
  const long grace = kOrphanGuardGrace.count(), step = kOrphanGuardPollStep.count();
  for (long waited = 0; waited < grace; waited += step) {
    bool alive = false;
    for (int i = 0; i < count && !alive; ++i) alive = ::kill(-guarded[i], 0) == 0;
    if (!alive) ::_exit(0);
    sleep_ms(step);
  }
  for (int i = 0; i < count; ++i) ::kill(-guarded[i], SIGKILL);
  ::_exit(0);
}

class Guard {
 public:
  bool tie(pid_t pgid) {
    std::lock_guard lock(mutex_);
    tied_.insert(pgid);
    if (send_locked({kTie, pgid})) return true;
    // No guard yet, or it has gone: a new one gets every group still tied.
    if (!start_locked()) return false;
    for (pid_t g : tied_)
      if (!send_locked({kTie, g})) return false;
    return true;
  }

  void untie(pid_t pgid) {
    std::lock_guard lock(mutex_);
    if (tied_.erase(pgid) == 0) return;
    (void)send_locked({kUntie, pgid});
  }

 private:
  bool send_locked(Message m) {
    if (fd_ < 0) return false;
    for (;;) {
      const ssize_t n = ::send(fd_, &m, sizeof m, MSG_NOSIGNAL);
      if (n == static_cast<ssize_t>(sizeof m)) return true;
      if (n < 0 && errno == EINTR) continue;
      ::close(fd_);
      fd_ = -1;
      return false;
    }
  }

  bool start_locked() {
    int pair[2];
    if (::socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, pair) != 0) {
      std::fprintf(stderr, "pallex: no guard for child processes: socketpair: %s\n", std::strerror(errno));
      return false;
    }
    // A guard that went away is reaped before its successor starts.
    if (guard_pid_ > 0) (void)::waitpid(guard_pid_, nullptr, WNOHANG);
    const pid_t pid = ::fork();
    if (pid == 0) guard_main(pair[1]);
    ::close(pair[1]);
    if (pid < 0) {
      std::fprintf(stderr, "pallex: no guard for child processes: fork: %s\n", std::strerror(errno));
      ::close(pair[0]);
      return false;
    }
    fd_ = pair[0];
    guard_pid_ = pid;
    return true;
  }

  std::mutex mutex_;
  int fd_ = -1;
  pid_t guard_pid_ = -1;
  std::set<pid_t> tied_;
};

Guard& guard() {
  // Never destroyed: children may still be reaped while the program exits.
  static auto* g = new Guard();
  return *g;
}

}  // namespace

bool tie_process_group(pid_t pgid) { return pgid > 1 && guard().tie(pgid); }

void untie_process_group(pid_t pgid) {
  if (pgid > 1) guard().untie(pgid);
}

}  // namespace pallex::platform
