#pragma once
// Writing transfers.json from the live registry: after every change that
// matters and every 750 ms from the journal flusher.
//
// A save reads the registry (its lock held only to copy the pairs), builds
// the document, and writes it only when it differs from the last one written:
// to a temporary file beside the journal created exclusively with mode 0600,
// flushed, renamed over transfers.json, and the folder flushed. Once the
// document is large (kJournalChangesMinBytes), a save that changed only some
// tasks appends them, as one line, to transfers.json.changes and flushes it,
// and the next whole write (once those lines add up to the document's size,
// or the limits or the owed cleanups change) makes them part of the
// document and removes the file: what is written follows what changed, not
// how many transfers the queue keeps. The load reads both. Saves
// coalesce: one write at a time, and every save that asks while a write runs
// is carried by the next one, which reads the registry after they asked. So a
// burst of saves from many transfers costs two writes, not one each; and a
// task that did not change since the last write keeps its text, so building
// the document costs what changed. A save returns once a write that began
// after it asked has ended, with that write's outcome. Every caller saves off
// the main thread (the commands through their deferred replies).

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/records/journal.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

// Writes the journal when it changed. Succeeds without writing before the
// journal was loaded (or has no path); fails with the load error while a
// journal that could not be loaded is still in place; else fails with the
// system's error text (the old transfers.json stays), which
// transfers_health reports until a later save succeeds.
core::Result<void> save_transfer_journal();

// The same on the blocking pool, for tasks (the flusher, workers).
core::Task<core::Result<void>> save_transfer_journal_off_thread();

// A save asked for now and waited for later: the write that covers it starts
// on the blocking pool (or is the next one, when a write runs), and reads the
// registry after the request was taken. A ticket of 0 is a save that has
// nothing to write (no journal path).
struct JournalTicket {
  std::uint64_t request = 0;
};
// Fails, as save_transfer_journal does, while a journal that could not be loaded is in place.
// With `changed`, the save is for a change of that transfer alone (a worker's
// end): the write that covers it may look only at the transfers named so, not
// at every one the queue keeps. Any change of another transfer still goes with
// the next save that names none (the flusher's, every command's).
core::Result<JournalTicket> request_transfer_journal_save(std::shared_ptr<TransferEntry> changed = nullptr);
// Returns once the ticket's write (or a later one) has ended, with its outcome.
core::Task<core::Result<void>> transfer_journal_saved(JournalTicket ticket);

// The Task of one entry, or nothing for an entry without a TransferSpec.
std::optional<durable::Task> journal_task_of(const std::string& id, const TransferEntry& entry);
// The Tasks of the pairs, skipping entries without a TransferSpec.
std::vector<durable::Task> collect_journal_tasks(const TransferPairs& pairs);

// The failure of the last write while it lasts, else the load error; nothing when all is well.
std::optional<std::string> transfers_health();

// What the journal's writes have cost in this process: documents written
// whole, lines of changes appended beside them, the bytes of both, and the
// tasks whose text was made anew (the rest kept theirs), and the transfers
// looked at to find what changed.
struct JournalWrites {
  std::uint64_t documents = 0;
  std::uint64_t bytes = 0;
  std::uint64_t task_texts = 0;
  std::uint64_t changes = 0;
  std::uint64_t looked_at = 0;
};
JournalWrites transfer_journal_writes();

// Where the journal is written; none before a usable load.
std::optional<std::filesystem::path> transfer_journal_path();

}  // namespace pallex::sftp
