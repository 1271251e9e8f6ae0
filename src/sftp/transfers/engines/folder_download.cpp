#include "sftp/transfers/engines/folder_download.hpp"

#include "core/async/oneshot.hpp"
#include "platform/local_fs.hpp"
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
#include "sftp/transfers/engines/target_commit.hpp"
#include "sftp/transfers/engines/transfer_options.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <limits>
#include <map>
#include <mutex>
#include <utility>

namespace pallex::sftp {
namespace {

using platform::OpenFile;

struct PlannedFile {
  FolderFile file;
  bool renamed = false;  // a "rename" decision chose its target: nothing there is replaced
};

// One file's local side: its partial, open for this run.
struct LocalPartial {
  std::string path;
  std::optional<OpenFile> file;
};

// A file whose bytes are all in its partial. Its source's close and a look at
// it are sent, their answers taken (finish_source) once the lane's next file
// has gone out; it then waits in the run's batch to be made durable and take its name.
struct FinishedFile {
  const PlannedFile* planned;
  LocalPartial partial;
  FileAttributes start;  // the source as its copy began
  std::uint64_t counted = 0;
  std::optional<SftpResult<PendingRequest>> close_sent;
  std::optional<SftpResult<PendingRequest>> look_sent;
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
  // Finished files waiting to be made durable and take their names.
  std::mutex batch_mutex;
  std::vector<FinishedFile> batch;
  std::uint64_t batch_bytes = 0;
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

// The copy of one file over the lane's client into its partial; the slot is
// held by the caller. The file then waits for its batch's commit.
core::Task<core::Result<FinishedFile>> copy_one(FolderRun& run, SftpClient& client, const PlannedFile& planned) {
  const FolderFile& f = planned.file;
  TransferEntry& entry = *run.entry;
  // The scan's attributes are the source's as planned (the check before the
  // commit compares with them); a server that gave no kind there is asked.
  FileAttributes start = f.attrs;
  LocalPartial partial{partial_path_for(f.local_path, run.owner), std::nullopt};
  const auto open_partial = [&]() -> core::Result<std::uint64_t> {
    if (auto inside = run.root.check_inside(f.local_path, false); !inside) return std::move(inside).error();
    return open_local_partial(partial, start.size.value_or(0), start.size.has_value());
  };
  // With the source's kind known, its open is on its way while the partial opens.
  std::optional<core::Result<std::uint64_t>> opened;
  SftpResult<Handle> handle = SftpError::other("not opened");
  if (start.permissions && remote_is_regular(start) && !remote_is_symlink(start)) {
    auto sending = client.submit(SftpClient::open_request(f.remote_path, wire::kOpenRead, FileAttributes{}));
    auto sent = co_await std::move(sending);
    opened.emplace(co_await core::join_blocking_result(open_partial));
    handle = SftpClient::expect_handle(co_await SftpClient::reply_of(sent));
    if (!handle && *opened) {
      // A partial made for a source that could not be opened goes again, unless it holds bytes of an earlier attempt.
      const bool fresh = **opened == 0;
      (void)co_await core::join_blocking_result([&]() -> core::Result<void> {
        partial.file.reset();
        if (fresh) (void)platform::remove_file(partial.path);
        return {};
      });
    }
  } else {
    auto opening = client.open(f.remote_path, wire::kOpenRead);
    handle = co_await std::move(opening);
  }
  if (!handle) co_return core::fail("open remote " + f.remote_path + " failed: " + handle.error().text());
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
  if (!opened) opened.emplace(co_await core::join_blocking_result(open_partial));
  if (!*opened) {
    (void)co_await client.close(*handle);
    co_return std::move(*opened).error();
  }
  std::uint64_t offset = **opened;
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
        co_return std::move(cut).error();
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
                                  f.remote_path, partial.file->fd(), pacer);
    CopyOutcome copied = co_await std::move(copying);
    if (!copied.result) {
      (void)co_await client.close(*handle);
      const core::AppError& error = copied.result.error();
      if (app_error_is(error, "cancelled")) {
        co_await discard_partial(partial);
      } else if (app_error_is(error, "paused") && !run.pause_reported.exchange(true)) {
        emit_files_progress(run, f.remote_path, counted, false, true);
      }
      co_return std::move(copied.result).error();
    }
  }
  // The close goes out with the source's look behind it, one round trip for both.
  auto closing = co_await client.submit(std::move(SftpClient::request_packet(wire::kClose).string(*handle)));
  auto looking = co_await client.submit(SftpClient::string_request(wire::kLstat, f.remote_path));
  co_return FinishedFile{&planned, std::move(partial), std::move(start), counted, std::move(closing),
                         std::move(looking)};
}

// The answers to a finished file's close and look: the source is the one the copy began with.
core::Task<core::Result<void>> finish_source(FinishedFile& done) {
  const std::string& path = done.planned->file.remote_path;
  auto closed = SftpClient::expect_ok(co_await SftpClient::reply_of(*done.close_sent));
  auto now = SftpClient::expect_attrs(co_await SftpClient::reply_of(*done.look_sent));
  if (!closed) co_return core::fail("close remote " + path + " failed: " + closed.error().text());
  co_return judge_download_source(path, done.start, now);
}

// The batch's partials closed and removed (a cancel): their targets stay as they were.
core::Task<void> discard_partials(std::vector<FinishedFile>& files) {
  (void)co_await core::join_blocking_result([&]() -> core::Result<void> {
    for (FinishedFile& done : files) {
      done.partial.file.reset();
      (void)platform::remove_file(done.partial.path);
    }
    return {};
  });
}

// Runs `step(i)` for every i < n, on this thread and up to `ways` - 1 more of
// the blocking pool at once, and returns once every step has ended. A helper
// that starts late finds nothing left and ends. Blocking.
void run_on_threads(std::size_t n, std::size_t ways, const std::function<void(std::size_t)>& step) {
  struct Shared {
    std::function<void(std::size_t)> step;
    std::size_t n;
    std::atomic<std::size_t> next{0};
    std::mutex mutex;
    std::condition_variable ended;
    std::size_t done = 0;
    void work() {
      for (std::size_t i = next++; i < n; i = next++) {
        step(i);
        std::lock_guard lock(mutex);
        if (++done == n) ended.notify_all();
      }
    }
  };
  auto shared = std::make_shared<Shared>();
  shared->step = step;
  shared->n = n;
  for (std::size_t k = 1; k < std::min(n, ways); ++k) core::run_blocking([shared] { shared->work(); });
  shared->work();
  std::unique_lock lock(shared->mutex);
  shared->ended.wait(lock, [&] { return shared->done == n; });
}

// Each file's bytes forced to disk, their size checked first and their time
// set after: the write-back of all of them is started before any is waited
// for, and several files are forced at once, so the disk's flushes serve
// many of them together. Blocking.
std::vector<core::Result<void>> settle_partials(const FolderRun& run, std::vector<FinishedFile>& files) {
  std::vector<core::Result<void>> out(files.size());
  for (std::size_t i = 0; i < files.size(); ++i) {
    LocalPartial& partial = files[i].partial;
    auto status = partial.file->status();
    if (!status) {
      out[i] = os_failure("stat local partial " + partial.path + " failed: ", status.error());
      continue;
    }
    if (const auto& size = files[i].start.size; size && status->size != *size) {
      out[i] = core::fail("local partial " + partial.path + " holds " + std::to_string(status->size) +
                          " bytes, expected " + std::to_string(*size) + ": partial kept, target untouched");
      continue;
    }
    partial.file->start_write_back(0, 0);
  }
  run_on_threads(files.size(), kFolderFlushesAtOnce, [&](std::size_t i) {
    if (!out[i]) return;
    LocalPartial& partial = files[i].partial;
    if (auto synced = partial.file->sync_data(); !synced) {
      out[i] = core::fail(synced.error().text());
      return;
    }
    // The time goes on before the partial moves in, so a target in place always carries it.
    if (run.options.preserve_modified && files[i].start.mtime)
      if (auto kept = platform::set_modification_time(partial.path, std::int64_t(*files[i].start.mtime)); !kept)
        out[i] = os_failure("preserve modification time: ", kept.error());
  });
  return out;
}

// The settled partials take their targets' names, and the folders that hold
// them are flushed, so a name counts only once it is on disk; each file's
// result is the path it took. Blocking.
std::vector<core::Result<std::string>> commit_partials(const FolderRun& run, std::vector<FinishedFile>& files,
                                                       const std::vector<core::Result<void>>& settled) {
  std::vector<core::Result<std::string>> out;
  out.reserve(files.size());
  std::map<std::string, std::vector<std::size_t>> by_folder;
  for (std::size_t i = 0; i < files.size(); ++i) {
    if (!settled[i]) {
      out.push_back(settled[i].error());
      continue;
    }
    const PlannedFile& planned = *files[i].planned;
    const std::string& target = planned.file.local_path;
    LocalPartial& partial = files[i].partial;
    out.push_back([&]() -> core::Result<std::string> {
      if (auto inside = run.root.check_inside(target, false); !inside) return std::move(inside).error();
      const auto source_mode = files[i].start.permissions;
      const std::uint32_t mode = planned.renamed ? new_target_mode(platform::new_file_mode(), source_mode)
                                                 : local_target_mode(target, source_mode);
      (void)partial.file->set_mode(mode);  // refused: the file keeps its private 0600
      partial.file->close();
      if (planned.renamed) return place_local_target(partial.path, target);
      if (auto replaced = replace_local_target(partial.path, target, run.owner); !replaced)
        return std::move(replaced).error();
      return target;
    }());
    if (out.back()) by_folder[platform::parent_path(*out.back())].push_back(i);
  }
  // The folders are flushed several at once, as the files were.
  std::vector<std::pair<const std::string*, const std::vector<std::size_t>*>> folders;
  for (const auto& [folder, members] : by_folder) folders.emplace_back(&folder, &members);
  run_on_threads(folders.size(), kFolderFlushesAtOnce, [&](std::size_t k) {
    const std::string& folder = *folders[k].first;
    auto dir = platform::Directory::open(folder, platform::Directory::LastLink::Follow);
    auto synced = dir ? dir->sync() : platform::FsResult<void>(dir.error());
    if (synced) return;
    for (std::size_t i : *folders[k].second)
      out[i] = os_failure("flush local folder " + folder + " failed (file in place): ", synced.error());
  });
  return out;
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

// Adds a finished file to the run's batch; the whole batch, for the caller
// to commit, once it holds enough files or bytes (or with `all`, whatever it holds).
std::vector<FinishedFile> add_to_batch(FolderRun& run, std::optional<FinishedFile> done, bool all) {
  std::lock_guard lock(run.batch_mutex);
  if (done) {
    run.batch_bytes = saturating_add(run.batch_bytes, done->counted);
    run.batch.push_back(std::move(*done));
  }
  if (!all && run.batch.size() < kFolderCommitFiles && run.batch_bytes < kFolderCommitBytes) return {};
  run.batch_bytes = 0;
  return std::exchange(run.batch, {});
}

// A batch's commit: the data of all its files on disk, the guard's and the
// cancel's last look once for them all, their names taken and flushed, and
// only then each one recorded as committed. Whether every file made it.
core::Task<bool> commit_batch(FolderRun& run, SftpClient& client, std::vector<FinishedFile> files) {
  if (files.empty()) co_return true;
  auto settling = co_await core::join_blocking_job([&] { return settle_partials(run, files); });
  if (!settling.ok()) {
    for (FinishedFile& done : files)
      record_file_failure(run, done.planned->file, core::fail("sys.spawn_blocking_failed: " + settling.failure));
    co_return false;
  }
  std::vector<core::Result<void>> settled = std::move(*settling.value);
  // A pause stops bytes moving; files whose bytes are all here still take their names.
  auto checking = check_before_commit(run.entry, client, false);
  if (auto checked = co_await std::move(checking); !checked) {
    if (app_error_is(checked.error(), "cancelled")) co_await discard_partials(files);
    for (FinishedFile& done : files) record_file_failure(run, done.planned->file, checked.error());
    co_return false;
  }
  auto committing = co_await core::join_blocking_job([&] { return commit_partials(run, files, settled); });
  if (!committing.ok()) {
    for (FinishedFile& done : files)
      record_file_failure(run, done.planned->file, core::fail("sys.spawn_blocking_failed: " + committing.failure));
    co_return false;
  }
  bool all = true;
  const FinishedFile* last = nullptr;
  for (std::size_t i = 0; i < files.size(); ++i) {
    auto& committed = (*committing.value)[i];
    const FolderFile& f = files[i].planned->file;
    if (!committed) {
      all = false;
      record_file_failure(run, f, std::move(committed).error());
      continue;
    }
    record_committed(*run.entry, f, *committed);
    ++run.completed_files;
    last = &files[i];
  }
  if (last) emit_files_progress(run, last->planned->file.remote_path, last->counted, true);
  co_return all;
}

// The lane's file before the current one, once its source's answers are in:
// failed, or into the batch, whose commit the lane takes on when it fills.
// Whether all went well.
core::Task<bool> take_finished(FolderRun& run, SftpClient& client, std::optional<FinishedFile>& behind) {
  if (!behind) co_return true;
  FinishedFile done = std::move(*behind);
  behind.reset();
  if (auto checked = co_await finish_source(done); !checked) {
    record_file_failure(run, done.planned->file, std::move(checked).error());
    co_return false;
  }
  auto batch = add_to_batch(run, std::move(done), false);
  if (batch.empty()) co_return true;
  auto committing = commit_batch(run, client, std::move(batch));
  co_return co_await std::move(committing);
}

// One of a lane's files in flight: takes the next file until none is left or
// the transfer stops, each under a claim of its target within the lane's slot.
// Whether all went well.
core::Task<bool> run_files(FolderRun& run, SftpClient& client, const TransferSlot& slot) {
  std::optional<FinishedFile> behind;  // its source's answers still on their way
  bool all = true;
  for (;;) {
    if (check_stop_flags(*run.entry).ok() == false) break;
    const std::size_t i = run.next++;
    if (i >= run.files.size()) break;
    const PlannedFile& planned = run.files[i];
    auto claiming = claim_transfer_target(run.entry, slot, planned.file.local_path, false);
    auto claim = co_await std::move(claiming);
    if (!claim) {
      all = false;
      record_file_failure(run, planned.file, std::move(claim).error());
      continue;
    }
    auto copying = copy_one(run, client, planned);
    auto copied = co_await std::move(copying);
    claim->release();
    // The file before this one: its answers have had this one's round trips to come back.
    auto taking = take_finished(run, client, behind);
    if (!co_await std::move(taking)) all = false;
    if (copied) {
      behind.emplace(std::move(*copied));
    } else {
      all = false;
      record_file_failure(run, planned.file, std::move(copied).error());
    }
  }
  auto taking = take_finished(run, client, behind);
  if (!co_await std::move(taking)) all = false;
  co_return all;
}

// One lane: one slot and one SFTP session, opened for its first file and
// kept, over which several files are in flight at once (while one waits on
// an answer, the others' requests travel). A lane that fills the batch
// commits it; at its end a lane commits what is waiting. A session that
// cannot be opened fails the file it was opened for, and the next file asks again.
core::Task<void> run_lane(std::shared_ptr<FolderRun> run, std::size_t lane, core::async::OneshotSender<bool> ended) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto admitting = admit_transfer(run->entry, "files:" + run->event_name + "#" + std::to_string(lane), false);
  auto slot = co_await std::move(admitting);
  if (!slot) {
    {
      std::lock_guard lock(run->failure_mutex);
      if (!run->first_failure) run->first_failure = std::move(slot).error();
    }
    ended.send(true);
    co_return;
  }
  std::optional<SftpSession> session;
  while (!session && check_stop_flags(*run->entry).ok()) {
    auto opening = open_sftp_session(run->session_id, transfer_sftp_timing());
    auto opened = co_await std::move(opening);
    if (opened) {
      session.emplace(std::move(*opened));
      break;
    }
    const std::size_t i = run->next++;
    if (i >= run->files.size()) break;
    record_file_failure(*run, run->files[i].file, std::move(opened).error());
  }
  if (session) {
    static_assert(kFolderFilesPerLane == 4);
    SftpClient& client = session->client();
    auto [a, b, c, d] = co_await (run_files(*run, client, *slot) && run_files(*run, client, *slot) &&
                                  run_files(*run, client, *slot) && run_files(*run, client, *slot));
    bool lane_failed = !(a && b && c && d);
    // Every file this lane finished is in the batch: what is left of it is committed here.
    auto committing = commit_batch(*run, client, add_to_batch(*run, std::nullopt, true));
    if (!co_await std::move(committing)) lane_failed = true;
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
          // Handled, as the tree upload counts a skipped file: the folder's counts take in every file of the tree.
          ++plan.done_files;
          plan.total_bytes = saturating_add(plan.total_bytes, planned.file.size);
          plan.done_bytes = saturating_add(plan.done_bytes, planned.file.size);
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
    core::spawn_task(run_lane(run, i, std::move(sender)), "folder download lane");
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
