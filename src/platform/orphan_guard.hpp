#pragma once
// Process groups that must not outlive this program, however it ends: its
// exit, a signal it does not handle, a crash, SIGKILL. A guard process,
// forked on first use, holds one end of a socket pair whose other end only
// this program holds; when this program is gone the guard reads end of file
// and ends every group still tied to it (SIGTERM, then SIGKILL after a grace),
// then exits itself. A group is untied before its leader is reaped, so a
// number the system has handed out again is never signalled.

#include <sys/types.h>

namespace pallex::platform {

// Ties the process group `pgid` to this program. False when no guard could
// be started: the group then ends only through the program's own exit steps.
bool tie_process_group(pid_t pgid);

// Unties it (the group has been dealt with, or its leader is about to be reaped).
void untie_process_group(pid_t pgid);

}  // namespace pallex::platform
