#pragma once
// Reading transfers.json once at start-up and restoring its transfers.
//
// A journal that cannot be read, parsed, is of another version or holds limits
// out of bounds restores nothing. It is moved aside as
// "transfers.json.unreadable-<UTC timestamp>" (nothing is deleted), its error
// and where it went are kept for transfers_health and printed on standard
// error ("Transfer journal unavailable: ..."), and the queue goes on with an
// empty, writable journal. Only when it cannot be moved aside does it stay in
// place, and then no save writes over it for the rest of the run.

#include "sftp/transfers/records/journal.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <cstddef>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace pallex::sftp {

struct JournalLoad {
  // Saves write the journal: the flusher may start.
  bool usable = false;
  std::size_t restored = 0;
  // The load error's display text ("error.fallback: read transfer journal: ...").
  std::optional<std::string> error;
  // Where an unreadable journal was moved.
  std::optional<std::filesystem::path> moved_to;
};

// Loads <application data folder>/transfers.json (the folder is not created).
JournalLoad load_transfer_journal();
// The same for a given folder; every call starts the journal's state afresh.
JournalLoad load_transfer_journal_from(const std::filesystem::path& data_dir);

// The entry a journalled task comes back as: moving transfers come back
// waiting for their connection, paused ones paused, cancelled ones finished
// with the error "cancelled".
std::shared_ptr<TransferEntry> restore_journal_task(const durable::Task& task);

}  // namespace pallex::sftp
