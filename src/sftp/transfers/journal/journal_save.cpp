#include "sftp/transfers/journal/journal_save.hpp"

#include "core/atomic_file.hpp"
#include "core/ids.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/journal/journal_state.hpp"
#include "sftp/transfers/registry/partial_cleanups.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <span>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace pallex::sftp {
namespace detail {

JournalState& journal_state() {
  static auto* state = new JournalState;  // never destroyed: tasks may save while the process exits
  return *state;
}

}  // namespace detail

namespace {

using detail::journal_state;

// How often a temporary name that happens to exist is drawn again.
constexpr int kTempNameAttempts = 8;

std::filesystem::path temp_name_beside(const std::filesystem::path& journal) {
  const std::string random = core::new_uuid_v4().substr(0, kJournalTempRandomChars);
  return journal.parent_path() / (journal.filename().string() + kJournalTempInfix + random);
}

core::Result<core::StagedFile> stage_journal(const std::filesystem::path& journal,
                                             std::span<const std::string_view> pieces) {
  core::AtomicWriteOptions options;
  options.mode = 0600;
  options.exclusive = true;
  for (int attempt = 1;; ++attempt) {
    options.temp_path = temp_name_beside(journal);
    auto staged = core::stage_file(journal, pieces, options);
    const bool name_taken = !staged && staged.error().detail && staged.error().detail->ends_with(core::errno_message(EEXIST));
    if (!name_taken || attempt == kTempNameAttempts) return staged;
  }
}

// A failure of writing the journal in words that stay the same from one
// attempt to the next (the temporary file's random name left out), so the
// flusher reports a lasting failure once: "write transfer journal <path>: <reason>".
core::AppError write_failure(const std::filesystem::path& journal, const core::AppError& e) {
  const std::string detail = core::failure_text(e);
  const auto cut = detail.rfind(": ");
  const std::string reason = cut == std::string::npos ? detail : detail.substr(cut + 2);
  return core::fail("write transfer journal " + journal.string() + ": " + reason);
}

// The stamp of an entry as it stands: its versions, flags and counters, read
// without copying anything (most entries have not changed since the last save).
detail::TaskStamp stamp_of(const TransferEntry& e) {
  detail::TaskStamp st;
  st.spec = e.spec.version();
  st.presentation = e.presentation.version();
  st.owner = e.owner.version();
  st.upload = e.upload_baselines.version();
  // Read without their locks: the text made afterwards is never older.
  st.error = e.error.version();
  st.done = e.done.load();
  st.details = e.details.version();
  st.transferred = e.transferred.load();
  st.total = e.total.load();
  st.paused = e.paused();
  st.cancelled = e.cancelled();
  st.waiting = e.waiting_for_connection.load();
  st.prepared = e.prepared.load();
  st.managed = e.managed.load();
  return st;
}

// The small members of an entry whose text is made anew (everything but the
// TransferSpec, the upload records and the details), read after its stamp, so
// the text is never older than its stamp (a newer one is made again next time).
durable::Task small_members_of(const std::string& id, const TransferEntry& e, const detail::TaskStamp& st) {
  durable::Task small;
  small.id = id;
  small.presentation = e.presentation.copy();
  small.owner = e.owner.copy();
  const TransferOutcome outcome = e.outcome();
  small.error = outcome.error;
  small.done = outcome.done;
  small.transferred = st.transferred;
  small.total = st.total;
  small.paused = st.paused;
  small.cancelled = st.cancelled;
  small.waiting = st.waiting;
  small.prepared = st.prepared;
  small.managed = st.managed;
  return small;
}

// The task's text written straight from the entry, the TransferSpec, the upload
// records and the details each under its own lock (in the entry's lock
// order, the TransferSpec lock held throughout), never copied: a folder of 200,000
// files keeps them once. None for an entry without a TransferSpec.
// `size_hint` is the length of the task's last text: the writer starts at it
// instead of doubling its way up to a text of many megabytes.
std::optional<std::string> task_text_of(const TransferEntry& e, const durable::Task& small, std::size_t size_hint) {
  return e.spec.with([&](const std::optional<TransferSpec>& spec) -> std::optional<std::string> {
    if (!spec) return std::nullopt;
    core::JsonWriter one;
    one.reserve(size_hint + size_hint / 16);
    durable::write_task_parts(
        one, small, [&](core::JsonWriter& out) { write_transfer_spec(out, *spec); },
        [&](core::JsonWriter& out) {
          e.upload_baselines.with([&](const UploadBaselines& upload) { durable::write_upload_members(out, upload); });
        },
        [&](core::JsonWriter& out) {
          e.details.with([&](const std::vector<PathResult>& details) { durable::write_detail_items(out, details); });
        });
    return one.take();
  });
}

// What a refresh changed: whether the document differs from the one on disk,
// whether its head or end did, and the tasks made anew and gone.
struct JournalDelta {
  bool differs = false;
  bool ends_changed = false;
  std::vector<detail::JournalState::TaskText*> made;
  std::vector<std::string> gone;
};

// Whether the kept text was made from this entry, not from one gone before
// it that had the same address.
bool made_from(const detail::JournalState::TaskText& kept, const std::shared_ptr<TransferEntry>& entry) {
  return !kept.entry.owner_before(entry) && !entry.owner_before(kept.entry);
}

// The document's head (version and limits, the task list opened) and its
// end (the task list closed, the cleanups) as they stand, kept by the writer;
// whether they differ from the last ones.
bool refresh_ends() {
  auto& state = journal_state();
  core::JsonWriter ends;
  durable::begin_journal(ends, current_transfer_limits());
  const std::size_t head_size = ends.text().size();
  durable::end_journal(ends, owed_cleanup_records());
  const std::string_view head = std::string_view(ends.text()).substr(0, head_size);
  const std::string_view tail = std::string_view(ends.text()).substr(head_size);
  const bool changed = head != state.head_text || tail != state.tail_text;
  state.head_text = head;
  state.tail_text = tail;
  return changed;
}

// Makes the task's text anew from its entry as it stands when its stamp is not
// the one its kept text (`kept`, or none) was made from; the text made goes
// to `delta.made`. False when the entry has no TransferSpec (its task leaves the
// document): its stale text is let go but kept, for the caller to take out.
bool refresh_task_text(const std::shared_ptr<TransferEntry>& entry, detail::JournalState::TaskText* kept,
                       std::uint64_t pass, JournalDelta& delta) {
  auto& state = journal_state();
  ++state.tasks_looked_at;
  const detail::TaskStamp stamp = stamp_of(*entry);
  if (kept && kept->stamp == stamp) {
    kept->pass = pass;
    return true;
  }
  // The stale text goes before the new one is made: a folder of 200,000
  // files never holds both, whose counters change on every pass.
  std::size_t size_hint = 0;
  if (kept) {
    size_hint = kept->bytes;
    kept->text = std::string();
  }
  auto text = task_text_of(*entry, small_members_of(entry->id, *entry, stamp), size_hint);
  if (!text) return false;
  ++state.task_texts_written;
  if (!kept) kept = &state.task_texts.try_emplace(entry.get()).first->second;
  const std::size_t bytes = text->size();
  *kept = detail::JournalState::TaskText{stamp, entry->id, std::move(*text), entry, pass, bytes};
  delta.made.push_back(kept);
  return true;
}

// Brings the writer's texts up to the registry as it stands: a task whose
// stamp is the one its text was made from keeps its text; only the tasks that
// changed are written anew. Says what changed. Called by the writer alone (it owns the texts).
JournalDelta refresh_journal_texts() {
  auto& state = journal_state();
  const auto entries = snapshot_transfer_entries();
  JournalDelta delta;
  delta.ends_changed = refresh_ends();
  const std::uint64_t pass = ++state.refresh_pass;
  for (const auto& entry : entries) {
    auto kept = state.task_texts.find(entry.get());
    if (kept != state.task_texts.end() && !made_from(kept->second, entry)) {
      // The address of an entry gone since: its task left the document.
      delta.gone.push_back(std::move(kept->second.id));
      state.task_texts.erase(kept);
      kept = state.task_texts.end();
    }
    // One without its TransferSpec now is left behind by this pass.
    (void)refresh_task_text(entry, kept == state.task_texts.end() ? nullptr : &kept->second, pass, delta);
  }
  // Tasks this pass did not find (gone from the registry, or without their
  // TransferSpec now) leave the texts, and the document, too.
  for (auto it = state.task_texts.begin(); it != state.task_texts.end();) {
    if (it->second.pass == pass) {
      ++it;
      continue;
    }
    delta.gone.push_back(std::move(it->second.id));
    it = state.task_texts.erase(it);
  }
  // An entry replaced by another under its id left a task that is still
  // there: its id is among the made ones, not the gone (a load applies a
  // line's removals after its tasks).
  if (!delta.gone.empty() && !delta.made.empty()) {
    std::unordered_set<std::string_view> made;
    for (const auto* kept : delta.made) made.insert(kept->id);
    std::erase_if(delta.gone, [&](const std::string& id) { return made.count(id) > 0; });
  }
  delta.differs = delta.ends_changed || !delta.made.empty() || !delta.gone.empty() || !state.written_current;
  return delta;
}

// The same for the named transfers alone, when every one of them is still
// registered and has a text made from it: the others' texts stay as the last
// pass over all made them. None when the pass over every transfer is owed
// instead (one is new, or gone or replaced under its id since, so another
// task's text may be the one its id has in the document); nothing has changed then.
std::optional<JournalDelta> refresh_named_texts(std::vector<std::shared_ptr<TransferEntry>> named) {
  auto& state = journal_state();
  std::sort(named.begin(), named.end());
  named.erase(std::unique(named.begin(), named.end()), named.end());
  std::vector<detail::JournalState::TaskText*> kept_texts;
  kept_texts.reserve(named.size());
  for (const auto& entry : named) {
    const auto kept = state.task_texts.find(entry.get());
    if (kept == state.task_texts.end() || !made_from(kept->second, entry) || lookup_transfer(entry->id) != entry)
      return std::nullopt;
    kept_texts.push_back(&kept->second);
  }
  JournalDelta delta;
  delta.ends_changed = refresh_ends();
  for (std::size_t i = 0; i < named.size(); ++i) {
    auto* kept = kept_texts[i];
    if (refresh_task_text(named[i], kept, kept->pass, delta)) continue;
    // Its TransferSpec went since it was found: its task leaves the document.
    delta.gone.push_back(kept->id);
    state.task_texts.erase(named[i].get());
  }
  delta.differs = delta.ends_changed || !delta.made.empty() || !delta.gone.empty() || !state.written_current;
  return delta;
}

std::filesystem::path changes_path_of(const std::filesystem::path& journal) {
  return journal.parent_path() / (journal.filename().string() + kJournalChangesSuffix);
}

// Removes the changes beside the journal once the document holds them.
core::Result<void> remove_changes(const std::filesystem::path& journal) {
  auto& state = journal_state();
  if (!state.changes_may_exist) return {};
  const auto changes = changes_path_of(journal);
  if (::unlink(changes.c_str()) != 0 && errno != ENOENT)
    return core::fail("failed to remove " + changes.string() + ": " + core::errno_message(errno));
  state.changes_may_exist = false;
  state.changes_bytes = 0;
  return {};
}

// Makes again the texts let go (finished tasks already on disk), each from its
// entry as it stands now, with the stamp it is made from; a task whose entry
// is gone or has lost its TransferSpec meanwhile is left out (the next refresh finds
// it gone).
void remake_let_go_texts() {
  auto& state = journal_state();
  for (auto& [address, kept] : state.task_texts) {
    if (!kept.text.empty()) continue;
    const auto entry = kept.entry.lock();
    if (!entry) continue;
    const detail::TaskStamp stamp = stamp_of(*entry);
    auto text = task_text_of(*entry, small_members_of(kept.id, *entry, stamp), kept.bytes);
    if (!text) continue;
    kept.stamp = stamp;
    kept.bytes = text->size();
    kept.text = std::move(*text);
  }
}

// Lets go of the text of a finished task, once a write has put it on disk.
void let_go_if_finished(detail::JournalState::TaskText& kept) {
  if (kept.stamp.done) std::string().swap(kept.text);
}

// Writes the document the writer's texts make, piece by piece into the
// temporary file: head, each task's text, end; then the changes beside the
// old document go. A document that is the one on disk already (the changes
// undid each other) is not written again: only the changes go. The writer alone calls it.
core::Result<void> write_document(const std::filesystem::path& journal) {
  auto& state = journal_state();
  state.written_current = false;
  if (!journal.has_parent_path()) return core::fail("transfer journal has no parent");
  if (auto made = core::create_private_dirs(journal.parent_path()); !made) return made;
  remake_let_go_texts();
  // In id order, so that the same tasks make the same document.
  std::vector<const detail::JournalState::TaskText*> tasks;
  tasks.reserve(state.task_texts.size());
  for (const auto& [entry, kept] : state.task_texts) tasks.push_back(&kept);
  std::sort(tasks.begin(), tasks.end(), [](const auto* a, const auto* b) { return a->id < b->id; });
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * tasks.size() + 2);
  pieces.push_back(state.head_text);
  for (const auto* kept : tasks) {
    if (kept->text.empty()) continue;  // gone, or lost its TransferSpec, since the refresh
    if (pieces.size() > 1) pieces.push_back(",");
    pieces.push_back(kept->text);
  }
  pieces.push_back(state.tail_text);
  durable::JournalDigest digest;
  for (const auto piece : pieces) digest.add(piece);
  const bool on_disk = state.document && state.document->bytes == digest.bytes && state.document->value == digest.value;
  if (!on_disk) {
    auto staged = stage_journal(journal, pieces);
    if (!staged) return write_failure(journal, staged.error());
    if (auto moved = staged->move_into_place(); !moved) return write_failure(journal, moved.error());
    state.changes_bytes = 0;  // what is beside it follows the old document now
    core::flush_folder_of(journal);
    ++state.documents_written;
    state.bytes_written += digest.bytes;
    state.document = digest;
    // Changes left beside the new document follow the old one and are ignored; they go now.
    (void)remove_changes(journal);
  } else {
    if (auto removed = remove_changes(journal); !removed) return write_failure(journal, removed.error());
    core::flush_folder_of(journal);
  }
  state.written_current = true;
  for (auto& [address, kept] : state.task_texts) let_go_if_finished(kept);
  return {};
}

// Appends one save's changes to the changes file (made, with its header
// naming the document, as a new file the first time) and flushes them. The
// writer alone calls it.
core::Result<void> append_changes(const std::filesystem::path& journal, const JournalDelta& delta) {
  auto& state = journal_state();
  state.written_current = false;
  const std::string header = state.changes_bytes == 0 ? durable::journal_changes_header(*state.document) : "";
  core::JsonWriter gone;
  gone.begin_array();
  for (const auto& id : delta.gone) gone.string(id);
  gone.end_array();
  const std::string removed = "],\"removed\":" + gone.take() + "}\n";
  std::vector<std::string_view> pieces;
  pieces.reserve(2 * delta.made.size() + 3);
  pieces.push_back(header);
  pieces.push_back("{\"tasks\":[");
  for (std::size_t i = 0; i < delta.made.size(); ++i) {
    if (i > 0) pieces.push_back(",");
    pieces.push_back(delta.made[i]->text);
  }
  pieces.push_back(removed);
  std::size_t bytes = 0;
  for (const auto piece : pieces) bytes += piece.size();
  const auto changes = changes_path_of(journal);
  state.changes_may_exist = true;
  if (state.changes_bytes == 0) {
    auto staged = stage_journal(changes, pieces);
    if (!staged) return write_failure(changes, staged.error());
    if (auto moved = staged->move_into_place(); !moved) return write_failure(changes, moved.error());
    core::flush_folder_of(changes);
  } else if (auto appended = core::append_file_durably(changes, pieces); !appended) {
    return write_failure(changes, appended.error());
  }
  state.changes_bytes += bytes;
  ++state.changes_written;
  state.bytes_written += bytes;
  state.written_current = true;
  for (auto* made : delta.made) let_go_if_finished(*made);
  return {};
}

// Writes what the refresh changed: nothing, one line of changes, or the whole document.
core::Result<void> write_journal(const std::filesystem::path& journal, const JournalDelta& delta) {
  auto& state = journal_state();
  if (!delta.differs) return {};
  std::size_t change_bytes = 0;
  for (const auto* made : delta.made) change_bytes += made->text.size() + 1;
  for (const auto& id : delta.gone) change_bytes += id.size() + 3;
  const bool appendable = state.written_current && !delta.ends_changed && state.document &&
                          state.document->bytes >= kJournalChangesMinBytes &&
                          state.changes_bytes + change_bytes <= state.document->bytes;
  return appendable ? append_changes(journal, delta) : write_document(journal);
}

}  // namespace

std::optional<durable::Task> journal_task_of(const std::string& id, const TransferEntry& e) {
  auto spec = e.spec.copy();
  if (!spec) return std::nullopt;
  durable::Task t;
  t.id = id;
  t.spec = std::move(*spec);
  t.presentation = e.presentation.copy();
  t.owner = e.owner.copy();
  t.upload = e.upload_baselines.copy();
  TransferOutcome outcome = e.outcome();
  t.error = std::move(outcome.error);
  t.details = e.details.copy();
  t.transferred = e.transferred.load();
  t.total = e.total.load();
  t.done = outcome.done;
  t.paused = e.paused();
  t.cancelled = e.cancelled();
  t.waiting = e.waiting_for_connection.load();
  t.prepared = e.prepared.load();
  t.managed = e.managed.load();
  return t;
}

std::vector<durable::Task> collect_journal_tasks(const TransferPairs& pairs) {
  std::vector<durable::Task> tasks;
  tasks.reserve(pairs.size());
  for (const auto& [id, entry] : pairs)
    if (auto task = journal_task_of(id, *entry)) tasks.push_back(std::move(*task));
  return tasks;
}

namespace {

// Where the journal is written, or the load error while a journal that could
// not be loaded is still in place; none before a usable load.
core::Result<std::optional<std::filesystem::path>> journal_target() {
  auto& state = journal_state();
  std::lock_guard lock(state.mutex);
  if (state.blocked && state.load_error) return core::app_error_from_string(std::string(*state.load_error));
  return state.path;
}

// Returns once a write that began after request `request` was taken has
// ended, writing itself when no write runs; that write's outcome.
core::Result<void> save_covering(const std::filesystem::path& path, std::uint64_t request) {
  auto& state = journal_state();
  std::unique_lock lock(state.write_mutex);
  while (state.covered < request) {
    if (state.writing) {
      state.written.wait(lock);
      continue;
    }
    // This save writes, for itself and for every save that asked before it
    // starts to build: the document is read from the registry after this point.
    state.writing = true;
    const std::uint64_t covers = state.requested;
    const bool every = std::exchange(state.every_task_owed, false);
    auto named = std::exchange(state.named, {});
    lock.unlock();
    std::optional<JournalDelta> delta;
    if (!every) delta = refresh_named_texts(std::move(named));
    if (!delta) delta = refresh_journal_texts();
    auto written = write_journal(path, *delta);
    {
      std::lock_guard health(state.mutex);
      if (written)
        state.write_error.reset();
      else
        state.write_error = core::fmt_app_error(written.error());
    }
    lock.lock();
    state.writing = false;
    state.covered = covers;
    state.outcome = written ? std::nullopt : std::optional<std::string>(core::fmt_app_error(written.error()));
    state.written.notify_all();
    const auto woken = state.covered_notice.take_locked();
    lock.unlock();
    core::async::Notifier::wake(woken);
    lock.lock();
  }
  // The write that covered this request, or a later one: its outcome.
  if (state.outcome) return core::app_error_from_string(std::string(*state.outcome));
  return {};
}

std::uint64_t take_request() {
  auto& state = journal_state();
  std::lock_guard lock(state.write_mutex);
  state.every_task_owed = true;
  return ++state.requested;
}

// Writes until every request taken so far is covered, the ones taken while it
// writes included, then lets the next owed request start another.
void write_owed(const std::filesystem::path& path) {
  auto& state = journal_state();
  for (;;) {
    std::uint64_t wanted = 0;
    {
      std::lock_guard lock(state.write_mutex);
      if (state.covered >= state.requested) {
        state.owed_writer = false;
        return;
      }
      wanted = state.requested;
    }
    (void)save_covering(path, wanted);
  }
}

}  // namespace

core::Result<void> save_transfer_journal() {
  auto target = journal_target();
  if (!target) return std::move(target).error();
  if (!*target) return {};
  return save_covering(**target, take_request());
}

core::Result<JournalTicket> request_transfer_journal_save(std::shared_ptr<TransferEntry> changed) {
  auto target = journal_target();
  if (!target) return std::move(target).error();
  if (!*target) return JournalTicket{};
  // Thousands asked for at once (transfers that end in a row) share one
  // blocking job that writes for all of them, not a thread each.
  auto& state = journal_state();
  std::uint64_t request = 0;
  bool start_writer = false;
  {
    std::lock_guard lock(state.write_mutex);
    request = ++state.requested;
    if (!changed)
      state.every_task_owed = true;
    else if (!state.every_task_owed)
      state.named.push_back(std::move(changed));
    start_writer = !std::exchange(state.owed_writer, true);
  }
  if (start_writer) core::run_blocking([path = std::move(**target)] { write_owed(path); });
  return JournalTicket{request};
}

core::Task<core::Result<void>> transfer_journal_saved(JournalTicket ticket) {
  if (ticket.request == 0) co_return core::Result<void>{};
  auto& state = journal_state();
  const auto covered = [&]() -> std::optional<core::Result<void>> {
    if (state.covered < ticket.request) return std::nullopt;
    if (state.outcome) return core::app_error_from_string(std::string(*state.outcome));
    return core::Result<void>{};
  };
  // Woken after each write, on no thread of the blocking pool.
  auto waiting = core::async::wait_until(
      state.write_mutex, state.covered_notice, [&] { return state.covered >= ticket.request; }, false);
  if (!co_await std::move(waiting)) co_return core::fail("journal save wait cancelled");
  std::lock_guard lock(state.write_mutex);
  co_return *covered();
}

core::Task<core::Result<void>> save_transfer_journal_off_thread() {
  co_return co_await core::join_blocking_result([] { return save_transfer_journal(); });
}

std::optional<std::string> transfers_health() {
  auto& state = journal_state();
  std::lock_guard lock(state.mutex);
  return state.write_error ? state.write_error : state.load_error;
}

JournalWrites transfer_journal_writes() {
  auto& state = journal_state();
  return JournalWrites{state.documents_written.load(), state.bytes_written.load(), state.task_texts_written.load(),
                       state.changes_written.load(), state.tasks_looked_at.load()};
}

std::optional<std::filesystem::path> transfer_journal_path() {
  auto& state = journal_state();
  std::lock_guard lock(state.mutex);
  return state.path;
}

}  // namespace pallex::sftp
