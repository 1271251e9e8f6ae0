#include "sftp/transfers/transfer_queue.hpp"

#include "sftp/transfers/control/restart_line.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/flusher/journal_flusher.hpp"

namespace pallex::sftp {

JournalLoad start_transfer_queue() {
  JournalLoad load = load_transfer_journal();
  // Waiting transfers go on when their host's file session is back.
  set_transfer_restarter(restart_transfers);
  if (load.usable) start_journal_flusher();
  return load;
}

void stop_transfer_queue() {
  // Nothing more starts from the restart line: what it still holds is saved unfinished.
  stop_restart_line();
  stop_journal_flusher();
}

}  // namespace pallex::sftp
