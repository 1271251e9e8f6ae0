/*
 * Rebuilds the transfer registry from the journal on disk, or sets a broken journal aside so that
 * a new one can begin. A load resets the shared journal state, clears leftover temporaries, reads
 * and checks the document with its changes, and only then registers entries. On success state.path
 * is set last: saves write nothing without it, so one asked for during the load cannot replace the
 * journal being read. In the shared state, `mutex` covers the path and the errors, `write_mutex`
 * what the writer keeps between saves.
 */
#include "sftp/transfers/journal/journal_load.hpp"

#include "core/atomic_file.hpp"
#include "core/clock.hpp"
#include "platform/paths.hpp"
#include "platform/whole_file.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/journal/journal_state.hpp"
#include "sftp/transfers/registry/partial_cleanups.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <cerrno>
#include <cstdio>

namespace pallex::sftp {
namespace {

using detail::journal_state;

// Moving the same journal aside twice in one second gets "-2", "-3", ...
constexpr int kAsideNameAttempts = 100;

// Temporary copies a killed save left beside the journal or its changes
// ("transfers.json.tmpXXXXXX", "transfers.json.changes.tmpXXXXXX").
void remove_stale_temporaries(const std::filesystem::path& journal) {
  const std::string prefix = journal.filename().string() + kJournalTempInfix;
  std::error_code ec;
  for (const auto& item : std::filesystem::directory_iterator(journal.parent_path(), ec)) {
    const std::string name = item.path().filename().string();
    // Prefix and exact length must both match, so a longer name that merely starts the same way
    // stays. is_regular_file follows links, hence the separate test that leaves symlinks alone.
    if (name.size() == prefix.size() + kJournalTempRandomChars && name.starts_with(prefix) &&
        item.is_regular_file(ec) && !item.is_symlink(ec))
      std::filesystem::remove(item.path(), ec);
  }
}

core::Result<std::filesystem::path> move_aside(const std::filesystem::path& journal) {
  const std::string base = journal.string() + kUnreadableJournalSuffix + core::utc_timestamp_compact();
  core::Result<void> moved = core::fail("not moved");
  // The first try uses the plain timestamped name, the second adds "-2", and so on. Only a name
  // already taken is worth another try; it is recognised by the error detail ending in the EEXIST
  // message, so this loop depends on that wording.
  for (int n = 1; n <= kAsideNameAttempts; ++n) {
    const std::filesystem::path aside = n == 1 ? base : base + "-" + std::to_string(n);
    moved = core::rename_without_replacing(journal, aside);
    if (moved) {
      core::flush_folder_of(journal);
      return aside;
    }
    if (!moved.error().detail || !moved.error().detail->ends_with(core::errno_message(EEXIST))) break;
  }
  return std::move(moved).error();
}

std::filesystem::path changes_path_of(const std::filesystem::path& journal) {
  return journal.parent_path() / (journal.filename().string() + kJournalChangesSuffix);
}

// The journal the file holds with the changes saved beside it applied (an
// empty one when there is no file), or why it restores nothing. `document`:
// the length and digest of what transfers.json holds, when it exists.
core::Result<durable::Journal, std::string> read_journal(const std::filesystem::path& journal,
                                                         std::optional<durable::JournalDigest>& document) {
  auto text = platform::read_whole_file(journal.string(), platform::kWholeFileNoLimit);
  if (!text) {
    const auto& e = text.error();
    // A missing file is a normal first start, not a failure. `document` stays empty, which makes
    // the first save write a whole document instead of appending changes, and a changes file
    // without its document is not read.
    if (e.kind == platform::WholeFileError::Kind::Open && e.code == ENOENT) return durable::Journal{};
    return "read transfer journal: " + e.text();
  }
  auto parsed = durable::parse_journal(*text);
  if (!parsed) return "read transfer journal: " + parsed.error();
  if (parsed->version != durable::kJournalVersion) return std::string("unsupported transfer journal version");
  const auto changes_path = changes_path_of(journal);
  auto changes = platform::read_whole_file(changes_path.string(), platform::kWholeFileNoLimit);
  if (changes) {
    // The raw text goes along with the parsed journal because the header of a changes file names
    // the document it was written against.
    if (auto applied = durable::apply_journal_changes(*parsed, *text, *changes); !applied)
      return "read transfer journal changes " + changes_path.string() + ": " + applied.error();
  } else if (!(changes.error().kind == platform::WholeFileError::Kind::Open && changes.error().code == ENOENT)) {
    return "read transfer journal changes " + changes_path.string() + ": " + changes.error().text();
  }
  // Limits come last, so a journal refused for its version or its changes leaves the defaults set
  // by the caller in force.
  if (auto applied = apply_transfer_limits(parsed->limits); !applied) return core::failure_text(applied.error());
  document.emplace();
  // The digest covers transfers.json alone, without the changes applied above: the writer compares
  // it with a new document to see whether a rewrite is needed.
  document->add(*text);
  return std::move(*parsed);
}

// Ends in one of two states. Once the journal is moved aside, `usable` is true and saves start a
// new file at the old path; when the move fails or no path is known, `usable` stays false and the
// state is blocked, so each save returns the load error instead of writing.
void fail_load(JournalLoad& out, const std::optional<std::filesystem::path>& journal, std::string reason) {
  auto& state = journal_state();
  std::string message = std::move(reason);
  if (journal) {
    auto aside = move_aside(*journal);
    if (aside) {
      // The changes saved beside it go with it (a new journal starts without them).
      std::error_code ec;
      if (std::filesystem::exists(changes_path_of(*journal), ec))
        (void)core::rename_without_replacing(changes_path_of(*journal), aside->string() + kJournalChangesSuffix);
      out.moved_to = *aside;
      out.usable = true;
      message += "; the unreadable journal was moved to " + aside->string() + " and a new one is started";
    } else {
      message += "; it could not be moved aside (" + core::failure_text(aside.error()) +
                 "), so it is left in place and no journal is written";
    }
  }
  const std::string display = core::fmt_app_error(core::app_error_from_string(std::move(message)));
  out.error = display;
  {
    std::lock_guard lock(state.mutex);
    state.load_error = display;
    state.blocked = !out.usable;
    if (out.usable) state.path = *journal;
  }
  std::fprintf(stderr, "Transfer journal unavailable: %s\n", display.c_str());
}

}  // namespace

std::shared_ptr<TransferEntry> restore_journal_task(const durable::Task& t) {
  auto e = new_transfer_entry();
  e->spec.set(t.spec);
  e->presentation.set(t.presentation);
  e->owner.set(t.owner);
  e->fresh_owner = false;  // an earlier run may have left partials under it
  e->upload_baselines.set(t.upload);
  e->details.set(t.details);
  e->transferred = t.transferred;
  e->total = t.total;
  e->cancel->store(t.cancelled);
  // A cancelled task counts as done even if it was saved before its worker ended, so it is not
  // resumed.
  e->done = t.done || t.cancelled;
  e->pause->store(t.paused && !t.waiting && !t.cancelled);
  e->error.set(t.cancelled ? std::optional<std::string>("cancelled") : t.error);
  // Waiting wins over paused, so an entry never comes back as both. A task saved while moving
  // (done, paused and waiting all false) gets waiting = true; one saved with only paused set gets
  // pause = true and waiting = false.
  e->waiting_for_connection = !(t.done || t.cancelled) && (t.waiting || !t.paused);
  e->prepared = t.prepared;
  e->managed = t.managed;
  // The speed sample starts at the bytes already moved; starting at 0 would count the earlier
  // run's bytes as speed in the first sample.
  e->rate.set(RateSample{std::chrono::steady_clock::now(), t.transferred, 0.0});
  return e;
}

JournalLoad load_transfer_journal_from(const std::filesystem::path& data_dir) {
  auto& state = journal_state();
  {
    std::lock_guard lock(state.mutex);
    state.path.reset();
    state.load_error.reset();
    state.blocked = false;
    state.write_error.reset();
  }
  {
    std::unique_lock lock(state.write_mutex);
    // A writer works on the texts with the mutex released and only `writing` set, so holding the
    // lock is not enough: clearing them before it ends would pull them from under it.
    state.written.wait(lock, [&] { return !state.writing; });
    state.task_texts.clear();
    state.document.reset();
    state.changes_bytes = 0;
    // An earlier run may have left a changes file, so the first document write must try to remove
    // one even though this run has appended nothing.
    state.changes_may_exist = true;
    state.head_text.clear();
    state.tail_text.clear();
    // Forces the first save through write_document, which folds changes from the earlier run into
    // the document before any new ones are appended.
    state.written_current = false;
    state.outcome.reset();
  }
  (void)apply_transfer_limits(Limits{});
  replace_owed_cleanups({});

  JournalLoad out;
  const std::filesystem::path journal = data_dir / kTransferJournalName;
  remove_stale_temporaries(journal);
  remove_stale_temporaries(changes_path_of(journal));
  std::optional<durable::JournalDigest> document;
  auto read = read_journal(journal, document);
  if (!read) {
    fail_load(out, journal, std::move(read).error());
    return out;
  }
  TransferPairs pairs;
  pairs.reserve(read->tasks.size());
  for (const auto& task : read->tasks) pairs.emplace_back(task.id, restore_journal_task(task));
  out.restored = insert_new_transfer_entries(std::move(pairs));
  replace_owed_cleanups(std::move(read->cleanups));
  {
    std::lock_guard lock(state.write_mutex);
    // Set only after a full read, so after a failed load the writer has no digest and cannot take
    // its new document for one already on disk.
    state.document = document;
  }
  out.usable = true;
  std::lock_guard lock(state.mutex);
  state.path = journal;
  return out;
}

JournalLoad load_transfer_journal() {
  auto dir = platform::resolve_app_data_dir();
  if (!dir) {
    JournalLoad out;
    // Without a data folder there is nothing to move aside, so the result is unusable and saves
    // stay blocked.
    fail_load(out, std::nullopt, core::fmt_app_error(dir.error()));
    return out;
  }
  return load_transfer_journal_from(*dir);
}

}  // namespace pallex::sftp
