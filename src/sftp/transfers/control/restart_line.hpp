#pragma once
// The line of the transfers restarted many at once (the flusher's restarts,
// thousands restored from the journal at start-up among them): at most
// kMaxRestartWorkers of one session's workers are alive at a time, and the others
// wait in order as held starts (control/held_starts.hpp), each spawned as an
// earlier one's worker ends. A transfer in the line is claimed, announced and
// journalled as a running one is; a pause or a cancel of it spawns it at once
// through the held table, and the line passes over it. At exit the line
// stops: what it still holds stays held and claimed, so the journal's last
// save keeps it unfinished and the next start restores it waiting. Any thread.

#include "sftp/transfers/control/transfer_start.hpp"

#include <vector>

namespace pallex::sftp {

// Holds every one of `starts` (their journal saved already) and lines them
// up behind the ones already in the line, spawning workers while fewer than
// the bound are alive.
void start_in_line(std::vector<PendingStart> starts);

// No worker is spawned from the line any more (the program is ending).
void stop_restart_line();

}  // namespace pallex::sftp
