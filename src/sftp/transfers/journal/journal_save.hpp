#pragma once
// Writing transfers.json whole from the live registry: after every change
// that matters and every 750 ms from the journal flusher.
//
// A save reads the registry (its lock held only to copy the pairs), builds
// the document, and writes it only when it differs from the last one written:
// to a temporary file beside the journal created exclusively with mode 0600,
// flushed, renamed over transfers.json, and the folder flushed. Saves from
// several threads run side by side; the one lock they share is held only to
// compare with the last document and to rename, and a document never replaces
// a newer one on disk. So the main thread, whose commands save and reply with
// the outcome, waits for its own save, never behind another thread's write.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/transfers/records/journal.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"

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

// The Task of one entry, or nothing for an entry without a TransferSpec.
std::optional<durable::Task> journal_task_of(const std::string& id, const TransferEntry& entry);
// The Tasks of the pairs, skipping entries without a TransferSpec.
std::vector<durable::Task> collect_journal_tasks(const TransferPairs& pairs);

// The failure of the last write while it lasts, else the load error; nothing when all is well.
std::optional<std::string> transfers_health();

// Where the journal is written; none before a usable load.
std::optional<std::filesystem::path> transfer_journal_path();

}  // namespace pallex::sftp
