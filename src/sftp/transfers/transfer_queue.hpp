#pragma once
// The transfer queue's start and end in the life of the program: at start-up
// (before the first window event) the journal is loaded and, when it is
// usable, the flusher starts; at exit the restart line and the flusher stop
// and the journal is saved once more.

#include "sftp/transfers/journal/journal_load.hpp"

namespace pallex::sftp {

// Loads transfers.json from the application data folder; starts the flusher
// after a usable load. Once per process.
JournalLoad start_transfer_queue();

// Stops the restart line and the flusher and saves the journal.
void stop_transfer_queue();

}  // namespace pallex::sftp
