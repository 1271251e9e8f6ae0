#include "sftp/transfers/journal/journal_save.hpp"

#include "core/atomic_file.hpp"
#include "core/ids.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/journal/journal_state.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <cerrno>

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

core::Result<core::StagedFile> stage_journal(const std::filesystem::path& journal, const std::string& bytes) {
  core::AtomicWriteOptions options;
  options.mode = 0600;
  options.exclusive = true;
  for (int attempt = 1;; ++attempt) {
    options.temp_path = temp_name_beside(journal);
    auto staged = core::stage_file(journal, bytes, options);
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

// Builds the document from the registry as it stands.
std::string build_journal_document() {
  const auto pairs = snapshot_transfer_registry();
  const Limits limits = current_transfer_limits();
  core::JsonWriter out;
  out.reserve(1024 + pairs.size() * 768);
  durable::begin_journal(out, limits);
  for (const auto& [id, entry] : pairs)
    if (auto task = journal_task_of(id, *entry)) durable::write_task(out, *task);
  durable::end_journal(out);
  return out.take();
}

core::Result<void> write_document(const std::filesystem::path& journal, std::string bytes, std::uint64_t generation) {
  auto& state = journal_state();
  {
    std::lock_guard lock(state.write_mutex);
    if (state.written_generation > generation) return {};  // a newer document is on disk
    if (bytes == state.last_written) {
      state.written_generation = generation;
      return {};
    }
  }
  if (!journal.has_parent_path()) return core::fail("transfer journal has no parent");
  if (auto made = core::create_private_dirs(journal.parent_path()); !made) return made;
  auto staged = stage_journal(journal, bytes);
  if (!staged) return write_failure(journal, staged.error());
  {
    std::lock_guard lock(state.write_mutex);
    if (state.written_generation > generation) return {};  // dropping the staged copy removes it
    if (auto moved = staged->move_into_place(); !moved) return write_failure(journal, moved.error());
    state.last_written = std::move(bytes);
    state.written_generation = generation;
  }
  core::flush_folder_of(journal);
  return {};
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
  t.error = e.error.copy();
  t.details = e.details.copy();
  t.transferred = e.transferred.load();
  t.total = e.total.load();
  t.done = e.done.load();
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

core::Result<void> save_transfer_journal() {
  auto& state = journal_state();
  const std::uint64_t generation = state.next_generation.fetch_add(1);
  std::optional<std::filesystem::path> path;
  {
    std::lock_guard lock(state.mutex);
    if (state.blocked && state.load_error) return core::app_error_from_string(std::string(*state.load_error));
    path = state.path;
  }
  if (!path) return {};
  auto written = write_document(*path, build_journal_document(), generation);
  std::lock_guard lock(state.mutex);
  if (written)
    state.write_error.reset();
  else
    state.write_error = core::fmt_app_error(written.error());
  return written;
}

core::Task<core::Result<void>> save_transfer_journal_off_thread() {
  co_return co_await core::join_blocking_result([] { return save_transfer_journal(); });
}

std::optional<std::string> transfers_health() {
  auto& state = journal_state();
  std::lock_guard lock(state.mutex);
  return state.write_error ? state.write_error : state.load_error;
}

std::optional<std::filesystem::path> transfer_journal_path() {
  auto& state = journal_state();
  std::lock_guard lock(state.mutex);
  return state.path;
}

}  // namespace pallex::sftp
