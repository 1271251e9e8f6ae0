#pragma once
// The journal's process-wide state, shared by its save and its load (not a
// public header: everyone else goes through journal_save.hpp and journal_load.hpp).

#include "core/async/notifier.hpp"
#include "sftp/transfers/records/journal.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

namespace pallex::sftp::detail {

// What a task's text was made from: the versions of its entry's locked
// fields and its flags and counters. The same stamp means the same text.
struct TaskStamp {
  std::uint64_t spec = 0, presentation = 0, owner = 0, upload = 0, error = 0, details = 0;
  std::uint64_t transferred = 0, total = 0;
  bool done = false, paused = false, cancelled = false, waiting = false, prepared = false, managed = false;
  friend bool operator==(const TaskStamp&, const TaskStamp&) = default;
};

struct JournalState {
  // Where transfers.json goes, what the load reported, and the failure of the
  // last write while it lasts.
  std::mutex mutex;
  std::optional<std::filesystem::path> path;  // none: saves write nothing (or fail, when blocked)
  std::optional<std::string> load_error;      // display text, reported for the whole run
  bool blocked = false;                       // a journal that failed to load is still in place
  std::optional<std::string> write_error;

  // Saves coalesce. Each save takes a request number; one writer at a time
  // builds the document from the registry as it stands and writes it, which
  // covers every request numbered before it began to build. Saves that come
  // while a write runs wait for the next one, which carries all their changes.
  std::mutex write_mutex;
  std::condition_variable written;
  std::uint64_t requested = 0;          // the last request number handed out
  std::uint64_t covered = 0;            // every request up to it has its write's outcome
  bool writing = false;                 // a writer builds or writes now
  std::optional<std::string> outcome;   // the last write's failure (display text), or none
  // A blocking job writes for the saves asked for without a thread of their
  // own (request_transfer_journal_save) until every one is covered; one at a time.
  bool owed_writer = false;
  // Tasks waiting for a write to cover their ticket, woken after each write.
  core::async::Notifier covered_notice;
  // What the requests not yet taken by a writer need it to look at: every
  // transfer (a save that names none), or only the ones named. The writer
  // takes both as it takes the requests to cover.
  bool every_task_owed = true;
  std::vector<std::shared_ptr<TransferEntry>> named;

  // The writer's own: each task's text as last written, with the versions and
  // counters of the entry it was made from, so a task that did not change is
  // not written out again; and the document's head (version and limits, the
  // task list opened) and its end (the task list closed, the cleanups).
  // Found by the entry's address, a pass over every transfer compares no
  // texts; the weak reference keeps the address from going to another entry
  // while the text is kept (an entry at a kept address is the kept one only
  // when it shares its reference count).
  // A finished task's text is let go once a write has put it on disk (the
  // user may keep thousands of finished transfers all day): a whole write
  // makes it again from its entry, costing about what writing it does.
  struct TaskText {
    TaskStamp stamp;
    std::string id;
    std::string text;  // empty: let go, made again when the whole document is written
    std::weak_ptr<const TransferEntry> entry;
    std::uint64_t pass = 0;  // the last refresh that found its task in the registry
    std::size_t bytes = 0;   // the text's length
  };
  std::unordered_map<const TransferEntry*, TaskText> task_texts;
  std::uint64_t refresh_pass = 0;
  std::string head_text, tail_text;
  // The file on disk, with the changes beside it, holds the document those
  // texts and that head make.
  bool written_current = false;
  // The document transfers.json holds (its length and digest), when known,
  // and what the changes file beside it holds: its bytes (0: none made for
  // this document yet), and whether one may be there at all (a stale one
  // follows another document and is ignored, but goes with the next write).
  std::optional<durable::JournalDigest> document;
  std::uint64_t changes_bytes = 0;
  bool changes_may_exist = true;
  // What the writer has written in this process (read by anyone, at any time):
  // whole documents, lines of changes, their bytes, and task texts made anew.
  std::atomic<std::uint64_t> documents_written{0}, changes_written{0}, bytes_written{0}, task_texts_written{0};
  // The transfers the writer's refreshes have looked at, one count a visit.
  std::atomic<std::uint64_t> tasks_looked_at{0};
};

JournalState& journal_state();

}  // namespace pallex::sftp::detail
