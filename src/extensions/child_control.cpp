#include "extensions/child_control.hpp"

#include <signal.h>

#include <cerrno>
#include <thread>

namespace pallex::extensions {
namespace {

bool group_alive(pid_t pgid) { return ::kill(-pgid, 0) == 0 || errno == EPERM; }

}  // namespace

void end_process_group(platform::ChildProcess& child, std::chrono::milliseconds grace) {
  const pid_t pgid = child.pid();
  if (pgid <= 0) return;
  if (!child.try_wait()) {
    child.terminate(grace);
    return;
  }
  // The leader is gone; what is left of its group still gets both signals.
  if (!group_alive(pgid)) return;
  ::kill(-pgid, SIGTERM);
  const auto deadline = std::chrono::steady_clock::now() + grace;
  while (group_alive(pgid) && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ::kill(-pgid, SIGKILL);
}

}  // namespace pallex::extensions
