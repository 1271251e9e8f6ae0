#include "sftp/transfers/engines/folder_download.hpp"

#include "core/async/oneshot.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/conflict_wait.hpp"
#include "sftp/transfers/engines/engine_steps.hpp"
#include "sftp/transfers/engines/folder_scan.hpp"
#include "sftp/transfers/engines/local_target.hpp"
#include "sftp/transfers/engines/paced_copy.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/resume_window.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/transfer_options.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <limits>
#include <map>
#include <mutex>

namespace pallex::sftp {
namespace {

using platform::OpenFile;

struct PlannedFile {
  FolderFile file;
  bool renamed = false;  // a "rename" decision chose its target: nothing there is replaced
};

// What the lanes of one run share.
struct FolderRun {
  std::shared_ptr<TransferEntry> entry;
  std::string event_name;
  std::string session_id;
  std::string owner;
  LocalTreeRoot root;
  Options options;
  std::vector<PlannedFile> files;  // to download, in scan order
  std::uint64_t total_files = 0;   // these and the ones already there
  std::atomic<std::size_t> next{0};
  std::atomic<std::uint64_t> completed_files{0};
  std::atomic<bool> pause_reported{false};  // one progress tells of a pause, whichever lane saw it first
  std::mutex failure_mutex;
  std::optional<core::AppError> first_failure;
};

std::uint64_t saturating_add(std::uint64_t a, std::uint64_t b) {
  return a > std::numeric_limits<std::uint64_t>::max() - b ? std::numeric_limits<std::uint64_t>::max() : a + b;
}

SourceIdentity identity_of(const FolderFile& f) { return SourceIdentity{f.size, std::nullopt, f.mtime}; }

core::AppError os_failure(const std::string& what, const platform::OsError& e) { return core::fail(what + e.text()); }

// The progress of the file phase; `current` names the file it is about.
void emit_files_progress(FolderRun& run, const std::string& current, std::uint64_t current_count, bool whole,
                         bool paused = false) {
  TransferProgress p;
  p.transferred = run.entry->transferred.load();
  p.total = run.entry->total.load();
  p.stage = "transferring";
  if (paused) p.paused = true;
  FolderProgress f;
  f.total_files = run.total_files;
  f.completed_files = run.completed_files.load();
  f.current_file = current;
  f.current_transferred = current_count;
  f.current_total = whole ? current_count : 0;
  p.folder = std::move(f);
  emit_transfer_progress(run.event_name, p);
}

// Whether the local target already is the planned file: committed by this
// transfer from the same source, or, with preserved times, of the source's
// size and modification time. Blocking.
bool already_there(const TransferEntry& entry, const FolderFile& f, bool times_kept) {
  auto status = platform::file_status(f.local_path);
  if (!status || status->type != platform::FileType::Regular || status->size != f.size) return false;
  if (times_kept && f.mtime && status->mtime_sec >= 0 && std::uint64_t(status->mtime_sec) == *f.mtime) return true;
  return entry.upload_baselines.with([&](const UploadBaselines& records) {
    auto it = records.find(f.remote_path);
    return it != records.end() && it->second.committed && it->second.target == f.local_path &&
           source_identity_eq(it->second.source, identity_of(f));
  });
}

// The record that this transfer put the file in place (the journal keeps it).
void record_committed(TransferEntry& entry, const FolderFile& f, const std::string& local_path) {
  entry.upload_baselines.with([&](UploadBaselines& records) {
    records[f.remote_path] = UploadBaseline{identity_of(f), local_path, true, false, 0};
  });
}

// One file's local side: its partial, open for this run.
struct LocalPartial {
  std::string path;
  std::optional<OpenFile> file;
};

// Opens the partial and says how much of it counts before the windows are
// compared: nothing when it is missing or longer than the source.
core::Result<std::uint64_t> open_local_partial(LocalPartial& p, std::uint64_t size, bool size_known) {
  auto status = platform::file_status(p.path);
  std::uint64_t held = status && status->type == platform::FileType::Regular ? status->size : 0;
  if (size_known && held > size) {
    (void)platform::remove_file(p.path);
    held = 0;
  }
  auto opened = held > 0 ? OpenFile::open_partial(p.path) : OpenFile::create_partial(p.path);
  if (!opened) return os_failure("create local partial " + p.path + " failed: ", opened.error());
  p.file.emplace(std::move(*opened));
  return held;
}

// A cancelled file's partial goes: closed, then removed.
core::Task<void> discard_partial(LocalPartial& p) {
  (void)co_await core::join_blocking_result([&]() -> core::Result<void> {
    p.file.reset();
    (void)platform::remove_file(p.path);
    return {};
  });
}

// The copy of one file over the lane's client; the slot is held by the caller.
core::Task<core::Result<void>> copy_one(FolderRun& run, SftpClient& client, const PlannedFile& planned) {
  const FolderFile& f = planned.file;
  TransferEntry& entry = *run.entry;
  {
    auto inside = co_await core::join_blocking_result([&] { return run.root.check_inside(f.local_path, false); });
    if (!inside) co_return inside;
  }
  auto opening = client.open(f.remote_path, wire::kOpenRead);
  auto handle = co_await std::move(opening);
  if (!handle) co_return core::fail("open remote " + f.remote_path + " failed: " + handle.error().text());
  // The scan's attributes are the source's as planned (the check before the
  // commit compares with them); a server that gave no kind there is asked.
  FileAttributes start = f.attrs;
  if (!start.permissions) {
    auto looked = co_await client.lstat(f.remote_path);
    if (!looked) {
      (void)co_await client.close(*handle);
      co_return core::fail(looked.error().text());
    }
    start = *looked;
  }
  if (remote_is_symlink(start) || !remote_is_regular(start)) {
    (void)co_await client.close(*handle);
    co_return core::fail("download source must be a regular file");
  }
  const bool size_known = start.size.has_value();
  const std::uint64_t size = start.size.value_or(0);

  LocalPartial partial{partial_path_for(f.local_path, run.owner), std::nullopt};
  auto opened = co_await core::join_blocking_result([&] { return open_local_partial(partial, size, size_known); });
  if (!opened) {
    (void)co_await client.close(*handle);
    co_return std::move(opened).error();
  }
  std::uint64_t offset = *opened;
  if (offset > 0) {
    auto matching = partial_windows_match(client, *handle, *partial.file, offset,
                                          "read remote " + f.remote_path + " failed: ",
                                          "read local " + f.local_path + " failed: ");
    auto matched = co_await std::move(matching);
    if (!matched || !*matched) {
      // Stale bytes are never appended to: the partial is emptied, or the file fails with it kept.
      auto cut = co_await core::join_blocking_result([&]() -> core::Result<void> {
        if (auto t = partial.file->truncate(0); !t)
          return os_failure("truncate local partial " + partial.path + " failed (partial kept): ", t.error());
        return {};
      });
      if (!cut) {
        (void)co_await client.close(*handle);
        co_return cut;
      }
      offset = 0;
    }
  }
  entry.transferred += offset;

  std::uint64_t counted = offset;
  std::uint64_t shown = offset;  // a progress comes only once the count has moved
  auto last_event = std::chrono::steady_clock::now();
  CopyPacer pacer(run.entry, [&](std::uint64_t count) {
    if (count > counted) entry.transferred += count - counted;
    counted = std::max(counted, count);
    const auto now = std::chrono::steady_clock::now();
    if (counted == shown || now - last_event < kTransferProgressInterval) return;
    last_event = now;
    shown = counted;
    emit_files_progress(run, f.remote_path, counted, false);
  });
  if (!size_known || offset < size) {
    auto copying = download_paced(client, *handle, offset, size_known ? std::optional(size) : std::nullopt,
                                  partial.file->fd(), pacer);
    CopyOutcome copied = co_await std::move(copying);
    if (!copied.result) {
      (void)co_await client.close(*handle);
      const core::AppError& error = copied.result.error();
      if (app_error_is(error, "cancelled")) {
        co_await discard_partial(partial);
      } else if (app_error_is(error, "paused") && !run.pause_reported.exchange(true)) {
        emit_files_progress(run, f.remote_path, counted, false, true);
      }
      co_return std::move(copied.result);
    }
  }
  // The close goes out with the source's check behind it, one round trip for both.
  auto closing = co_await client.submit(std::move(SftpClient::request_packet(wire::kClose).string(*handle)));
  auto same = co_await check_download_source(client, f.remote_path, start);
  if (!closing) co_return core::fail("close remote " + f.remote_path + " failed: " + closing.error().text());
  if (auto closed = SftpClient::expect_ok(co_await closing->reply()); !closed)
    co_return core::fail("close remote " + f.remote_path + " failed: " + closed.error().text());
  if (!same) co_return same;

  const bool keep_time = run.options.preserve_modified && start.mtime.has_value();
  auto settled = co_await core::join_blocking_result([&]() -> core::Result<void> {
    auto status = partial.file->status();
    if (!status) return os_failure("stat local partial " + partial.path + " failed: ", status.error());
    if (size_known && status->size != size)
      return core::fail("local partial " + partial.path + " holds " + std::to_string(status->size) +
                        " bytes, expected " + std::to_string(size) + ": partial kept, target untouched");
    if (auto synced = partial.file->sync_data(); !synced) return core::fail(synced.error().text());
    // The time goes on before the partial moves in, so a target in place always carries it.
    if (keep_time)
      if (auto kept = platform::set_modification_time(partial.path, std::int64_t(*start.mtime)); !kept)
        return os_failure("preserve modification time: ", kept.error());
    return {};
  });
  if (!settled) co_return settled;
  auto checking = check_before_commit(run.entry, client);
  if (auto checked = co_await std::move(checking); !checked) {
    if (app_error_is(checked.error(), "cancelled")) co_await discard_partial(partial);
    co_return checked;
  }
  auto committed = co_await core::join_blocking_result([&]() -> core::Result<std::string> {
    if (auto inside = run.root.check_inside(f.local_path, false); !inside) return std::move(inside).error();
    const std::uint32_t mode = planned.renamed ? platform::new_file_mode() : local_target_mode(f.local_path);
    (void)partial.file->set_mode(mode);  // refused: the file keeps its private 0600
    partial.file->close();
    if (planned.renamed) return place_local_target(partial.path, f.local_path);
    if (auto replaced = replace_local_target(partial.path, f.local_path, run.owner); !replaced)
      return std::move(replaced).error();
    return f.local_path;
  });
  if (!committed) co_return std::move(committed).error();
  record_committed(entry, f, *committed);
  ++run.completed_files;
  emit_files_progress(run, f.remote_path, counted, true);
  co_return core::Result<void>{};
}

void record_file_failure(FolderRun& run, const FolderFile& f, core::AppError error) {
  const PathOutcome outcome = app_error_is(error, "paused")      ? PathOutcome::Skipped
                              : app_error_is(error, "cancelled") ? PathOutcome::Cancelled
                                                                 : PathOutcome::Failed;
  // The failure's own text ("paused", "open remote … failed: …"), without its code.
  run.entry->add_detail(
      PathResult{f.remote_path, f.local_path, outcome, error.detail.value_or(core::fmt_app_error(error))});
  std::lock_guard lock(run.failure_mutex);
  if (!run.first_failure) run.first_failure = std::move(error);
}

// One lane: takes the next file until none is left or the transfer stops,
// over one SFTP session it opens for its first file and keeps.
core::Task<void> run_lane(std::shared_ptr<FolderRun> run, core::async::OneshotSender<bool> ended) {
  std::optional<SftpSession> session;
  bool lane_failed = false;
  for (;;) {
    if (check_stop_flags(*run->entry).ok() == false) break;
    const std::size_t i = run->next++;
    if (i >= run->files.size()) break;
    const PlannedFile& planned = run->files[i];
    auto admitting = admit_transfer(run->entry, planned.file.local_path, false);
    auto slot = co_await std::move(admitting);
    core::Result<void> outcome;
    if (!slot) {
      outcome = std::move(slot).error();
    } else {
      if (!session) {
        auto opening = open_sftp_session(run->session_id);
        auto opened = co_await std::move(opening);
        if (opened) session.emplace(std::move(*opened));
        else outcome = std::move(opened).error();
      }
      if (session) {
        auto copying = copy_one(*run, session->client(), planned);
        outcome = co_await std::move(copying);
      }
    }
    if (!outcome) {
      lane_failed = true;
      record_file_failure(*run, planned.file, std::move(outcome).error());
    }
  }
  if (session) {
    auto closing = close_sftp_session(std::move(*session));
    auto closed = co_await std::move(closing);
    if (!closed && !lane_failed) {
      const std::string detail = closed.error().detail.value_or(core::fmt_app_error(closed.error()));
      std::lock_guard lock(run->failure_mutex);
      if (!run->first_failure) run->first_failure = core::fail("close SFTP subsystem failed: " + detail);
    }
  }
  ended.send(true);
}

// The scan, over its own slot and session.
core::Task<core::Result<FolderScan>> scan_phase(std::shared_ptr<TransferEntry> entry, const std::string& event_name,
                                                const std::string& session_id, const std::string& remote_root,
                                                const LocalTreeRoot& root, const std::string& local_root) {
  TransferProgress scanning;
  scanning.stage = "scanning";
  emit_transfer_progress(event_name, scanning);
  auto opening = admit_and_open(entry, "scan:" + remote_root, true, session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpSession& session = opened->session;
  auto scanning_tree = scan_folder_download(session.client(), entry, event_name, remote_root, root, local_root);
  core::Result<FolderScan> scan = co_await std::move(scanning_tree);
  auto closing = close_sftp_session(std::move(session));
  auto closed = co_await std::move(closing);
  if (scan && !closed) {
    const std::string detail = closed.error().detail.value_or(core::fmt_app_error(closed.error()));
    co_return core::fail("close SFTP subsystem failed: " + detail);
  }
  co_return scan;
}

// The targets that exist and do not count as there: the question's candidates. Blocking.
std::vector<ConflictCandidate> find_candidates(const TransferEntry& entry, const std::vector<FolderFile>& files,
                                               bool times_kept) {
  std::vector<ConflictCandidate> out;
  for (const FolderFile& f : files) {
    auto status = platform::file_status(f.local_path);
    if (!status) continue;
    if (already_there(entry, f, times_kept)) continue;
    out.push_back(ConflictCandidate{f.remote_path, f.local_path, f.size, status->size});
  }
  return out;
}

// The plan: decisions applied, changed sources restarted, files already there
// counted. Sets the entry's totals; blocking.
struct Plan {
  std::vector<PlannedFile> to_download;
  std::uint64_t total_bytes = 0;
  std::uint64_t done_files = 0;
  std::uint64_t done_bytes = 0;
};

Plan make_plan(TransferEntry& entry, const std::string& owner, std::vector<FolderFile> files,
               const std::optional<ConflictDecisions>& decisions,
               const std::optional<std::map<std::string, SourceIdentity>>& baselines, bool times_kept) {
  Plan plan;
  std::map<std::string, SourceIdentity> identities;
  for (FolderFile& f : files) {
    PlannedFile planned{std::move(f), false};
    bool forced = false;
    if (decisions) {
      if (auto d = decisions->find(planned.file.remote_path); d != decisions->end()) {
        if (d->second.action == DownloadConflict::Action::Skip) {
          entry.add_detail(PathResult{planned.file.remote_path, planned.file.local_path, PathOutcome::Skipped,
                                      std::string("conflict decision")});
          continue;
        }
        if (d->second.action == DownloadConflict::Action::Rename) {
          planned.file.local_path = d->second.local_path;
          planned.renamed = true;
        } else {
          forced = true;
        }
      }
    }
    const SourceIdentity now = identity_of(planned.file);
    if (baselines)
      if (auto b = baselines->find(planned.file.remote_path); b != baselines->end() && !source_identity_eq(b->second, now)) {
        forced = true;
        (void)platform::remove_file(partial_path_for(planned.file.local_path, owner));
      }
    identities[planned.file.remote_path] = now;
    plan.total_bytes = saturating_add(plan.total_bytes, planned.file.size);
    if (!forced && planned.file.size != 0 && already_there(entry, planned.file, times_kept)) {
      ++plan.done_files;
      plan.done_bytes = saturating_add(plan.done_bytes, planned.file.size);
      continue;
    }
    plan.to_download.push_back(std::move(planned));
  }
  entry.spec.with([&](std::optional<TransferSpec>& s) {
    if (s) s->baselines = std::move(identities);
  });
  return plan;
}

// Each local folder gets its remote folder's modification time, the deepest first.
core::Result<void> keep_folder_times(TransferEntry& entry, const std::vector<FolderDir>& dirs) {
  std::string failures;
  for (const FolderDir& d : dirs) {
    if (entry.cancelled()) return cancelled_error();
    if (entry.paused()) return paused_error();
    if (!d.mtime) continue;
    if (auto kept = platform::set_modification_time(d.local_path, std::int64_t(*d.mtime)); !kept) {
      const std::string text = "preserve modification time: " + kept.error().text();
      entry.add_detail(PathResult{d.remote_path, d.local_path, PathOutcome::Failed, text});
      failures += (failures.empty() ? "" : "; ") + text;
    }
  }
  if (!failures.empty()) return core::fail(failures);
  return {};
}

}  // namespace

core::Task<core::Result<void>> download_directory(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                                  std::string session_id, std::string remote_root,
                                                  std::string local_root, std::uint32_t concurrency,
                                                  std::optional<ConflictDecisions> decisions) {
  const std::string event_name = transfer_event_name(transfer_id);
  const Options options = read_transfer_options(*entry);
  const bool times_kept = options.preserve_modified;
  entry->skipped_symlinks = 0;

  // The local root is made first, so that everything below it can be checked against it.
  auto rooted = co_await core::join_blocking_result([&]() -> core::Result<LocalTreeRoot> {
    if (auto made = platform::create_directories(local_root); !made)
      return core::fail("mkdir " + local_root + " failed: " + made.error().text());
    return LocalTreeRoot::resolve(local_root);
  });
  if (!rooted) co_return std::move(rooted).error();
  const LocalTreeRoot root = std::move(*rooted);

  // Phase 1: the scan.
  auto scanning = scan_phase(entry, event_name, session_id, remote_root, root, local_root);
  auto scanned = co_await std::move(scanning);
  if (!scanned) co_return std::move(scanned).error();
  FolderScan scan = std::move(*scanned);

  // Phase 2: the question, when no decisions came with the transfer, and the plan.
  if (entry->cancelled()) co_return cancelled_error();
  const auto baselines = entry->spec.with(
      [](const std::optional<TransferSpec>& s) { return s ? s->baselines : std::nullopt; });
  if (!decisions) {
    auto found = co_await core::join_blocking_job([&] { return find_candidates(*entry, scan.files, times_kept); });
    if (!found.ok()) co_return core::fail("sys.spawn_blocking_failed: " + found.failure);
    if (!found.value->empty()) {
      clear_pending_decisions(*entry);
      TransferProgress question;
      question.stage = "awaiting-conflicts";
      question.needs_conflicts = std::move(*found.value);
      emit_transfer_progress(event_name, question);
      auto waiting = select_with_stop(entry);
      auto answered = co_await std::move(waiting);
      if (!answered) co_return std::move(answered).error();
      decisions = std::move(*answered);
    }
  }
  const std::string owner = owner_token(*entry);
  auto planning = co_await core::join_blocking_job(
      [&] { return make_plan(*entry, owner, std::move(scan.files), decisions, baselines, times_kept); });
  if (!planning.ok()) co_return core::fail("sys.spawn_blocking_failed: " + planning.failure);
  Plan plan = std::move(*planning.value);
  entry->total = plan.total_bytes;
  entry->transferred = plan.done_bytes;
  {
    TransferProgress preparing;
    preparing.stage = "preparing";
    preparing.transferred = plan.done_bytes;
    preparing.total = plan.total_bytes;
    FolderProgress f;
    f.total_files = plan.to_download.size() + plan.done_files;
    f.completed_files = plan.done_files;
    preparing.folder = std::move(f);
    emit_transfer_progress(event_name, preparing);
  }
  // The plan (the sources' identities, the owner of the partials) is in the journal before a byte is written.
  if (auto saved = co_await save_transfer_journal_off_thread(); !saved) co_return saved;

  // Phase 3: the files, in lanes.
  auto run = std::make_shared<FolderRun>();
  run->entry = entry;
  run->event_name = event_name;
  run->session_id = session_id;
  run->owner = owner;
  run->root = root;
  run->options = options;
  run->total_files = plan.to_download.size() + plan.done_files;
  run->completed_files = plan.done_files;
  run->files = std::move(plan.to_download);
  const std::size_t lanes = std::min<std::size_t>(std::max<std::uint32_t>(concurrency, 1), run->files.size());
  std::vector<core::async::OneshotReceiver<bool>> ends;
  for (std::size_t i = 0; i < lanes; ++i) {
    auto [sender, receiver] = core::async::make_oneshot<bool>();
    ends.push_back(std::move(receiver));
    core::spawn_task(run_lane(run, std::move(sender)), "folder download lane");
  }
  for (auto& end : ends) (void)co_await end.receive();

  // Phase 4: the end, and the folders' times.
  if (auto stopped = check_stop_flags(*entry); !stopped) co_return stopped;
  {
    std::lock_guard lock(run->failure_mutex);
    if (run->first_failure) co_return *run->first_failure;
  }
  if (options.preserve_modified || options.preserve_permissions) {
    auto keeping = co_await core::join_blocking_result([&] { return keep_folder_times(*entry, scan.dirs); });
    if (!keeping) co_return keeping;
  }
  co_return core::Result<void>{};
}

}  // namespace pallex::sftp
