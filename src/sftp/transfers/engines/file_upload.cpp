#include "sftp/transfers/engines/file_upload.hpp"

#include "platform/transfer_files.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/engine_steps.hpp"
#include "sftp/transfers/engines/metadata.hpp"
#include "sftp/transfers/engines/paced_copy.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/remote_target.hpp"
#include "sftp/transfers/engines/resume_window.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <algorithm>
#include <cerrno>

namespace pallex::sftp {
namespace {

using platform::OpenFile;

// A fresh partial is emptied; a resumed one is opened as it stands (every
// WRITE names its offset, so no append mode is needed to place the data).
constexpr std::uint32_t kFreshPartialFlags = wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate;
constexpr std::uint32_t kResumedPartialFlags = wire::kOpenWrite | wire::kOpenCreate;
constexpr std::uint32_t kPartialMode = 0600;

FileAttributes partial_mode_only() {
  FileAttributes a;
  a.permissions = kPartialMode;
  return a;
}

struct Upload : FileRun {
  SourceSave save = SourceSave::Journal;
  platform::FileStatus start;  // the source as the copy began
};

// The source as it is now: a regular file, opened without following a link.
core::Result<void> open_source(Upload& u) {
  auto seen = platform::file_status(u.local_path);
  if (!seen) return core::fail(seen.error().text());
  if (seen->type == platform::FileType::Symlink) return core::fail("single-file transfers do not follow symbolic links");
  if (seen->type != platform::FileType::Regular) return core::fail("upload source must be a regular file");
  auto opened = OpenFile::open_for_reading(u.local_path);
  if (!opened) {
    if (opened.error().code == ELOOP) return core::fail("single-file transfers do not follow symbolic links");
    return core::fail("open local file " + u.local_path + " failed: " + opened.error().text());
  }
  u.file.emplace(std::move(*opened));
  auto status = u.file->status();
  if (!status) return core::fail("stat local file " + u.local_path + " failed: " + status.error().text());
  if (status->type != platform::FileType::Regular) return core::fail("upload source must be a regular file");
  u.start = *status;
  return {};
}

// Whether the remote partial's windows hold the local file's bytes; a side
// that cannot be read counts as a difference.
core::Task<bool> windows_match(SftpClient& client, Upload& u, std::uint64_t offset) {
  auto opening = client.open(u.partial, wire::kOpenRead);
  auto opened = co_await std::move(opening);
  if (!opened) co_return false;
  bool same = true;
  for (const ByteRange range : resume_windows(offset)) {
    auto remote = co_await read_remote_window(client, *opened, range);
    std::vector<std::uint8_t> local(range.length);
    auto got = co_await core::join_blocking_result([&]() -> core::Result<std::size_t> {
      auto n = u.file->read_at(range.offset, local);
      if (!n) return core::fail(n.error().text());
      return *n;
    });
    same = remote && got && *got == range.length && *remote == local;
    if (!same) break;
  }
  (void)co_await client.close(*opened);
  co_return same;
}

// Where the copy starts for an unchanged source or a caller's offset: what the
// partial holds (at most the offset when the source was not recorded), the
// partial cut to it, its windows checked.
core::Task<core::Result<std::uint64_t>> resume_point(SftpClient& client, Upload& u, SourceVerdict verdict) {
  auto seen = co_await client.lstat(u.partial);
  const std::uint64_t held = seen ? seen->size.value_or(0) : 0;
  std::uint64_t offset = verdict == SourceVerdict::Same ? std::min(held, u.start.size) : std::min(u.offset, held);
  u.entry->transferred = offset;
  if (held > offset) {
    FileAttributes cut;
    cut.size = offset;
    auto cutting = client.setstat(u.partial, cut);
    if (auto done = co_await std::move(cutting); !done)
      co_return core::fail("truncate owned partial: " + done.error().text());
  }
  if (offset > 0 && !co_await windows_match(client, u, offset)) offset = 0;
  co_return offset;
}

core::Task<core::Result<void>> run_upload(SftpClient& client, Upload& u) {
  TransferEntry& entry = *u.entry;
  auto guarding = check_sync_guard(u.entry, client);
  if (auto guarded = co_await std::move(guarding); !guarded) co_return guarded;
  co_await restore_stranded_remote_park(client, u.remote_path, u.owner);

  auto source = co_await core::join_blocking_result([&] { return open_source(u); });
  if (!source) co_return source;
  const SourceVerdict verdict = record_source_identity(entry, local_identity(u.start));
  if (verdict == SourceVerdict::Changed) u.offset = 0;
  if (u.offset == 0 && verdict != SourceVerdict::Same) entry.transferred = 0;
  entry.total = u.start.size;
  if (u.save == SourceSave::Journal)
    if (auto saved = co_await save_transfer_journal_off_thread(); !saved) co_return saved;

  auto target = co_await stat_remote_target(client, u.remote_path);
  if (!target) co_return std::move(target).error();
  if (auto kind = check_remote_target_kind(*target); !kind) co_return kind;

  std::uint64_t offset = 0;
  if (verdict == SourceVerdict::Same || u.offset > 0) {
    auto resumed = co_await resume_point(client, u, verdict);
    if (!resumed) co_return std::move(resumed).error();
    offset = *resumed;
  }
  entry.transferred = offset;
  // (Attributes are named: GCC 12 may destroy a non-trivial temporary inside a co_await expression twice.)
  const FileAttributes private_mode = partial_mode_only();
  auto opening = client.open(u.partial, offset > 0 ? kResumedPartialFlags : kFreshPartialFlags, private_mode);
  auto handle = co_await std::move(opening);
  if (!handle)
    co_return core::fail((offset > 0 ? "open remote partial " + u.partial + " for resume failed: "
                                     : "create remote partial " + u.partial + " failed: ") +
                         handle.error().text());
  // A partial that was there already keeps its mode through the open: it is made private here.
  auto making_private = client.fsetstat(*handle, private_mode);
  (void)co_await std::move(making_private);

  CopyPacer pacer(u.entry, u.event_name, u.start.size);
  auto copying = upload_paced(client, *handle, offset, u.file->fd(), pacer);
  CopyOutcome copied = co_await std::move(copying);
  if (!copied.result) {
    (void)co_await client.close(*handle);
    const core::AppError& error = copied.result.error();
    if (app_error_is(error, "cancelled")) (void)co_await client.remove(u.partial);
    else if (app_error_is(error, "paused")) pacer.emit_paused(copied.count);
    co_return std::move(copied.result);
  }

  // The server holds what it acknowledged, on disk, before the handle closes.
  auto held = co_await client.fstat(*handle);
  if (!held) co_return core::fail("stat remote partial " + u.partial + " failed: " + held.error().text());
  if (held->size && *held->size != u.start.size)
    co_return core::fail("remote partial " + u.partial + " holds " + std::to_string(*held->size) + " bytes, expected " +
                         std::to_string(u.start.size) + ": partial kept, target untouched");
  if (client.extensions().fsync)
    if (auto synced = co_await client.fsync(*handle); !synced)
      co_return core::fail("fsync remote partial " + u.partial + " failed: " + synced.error().text());
  if (auto closed = co_await client.close(*handle); !closed)
    co_return core::fail("close remote partial " + u.partial + " failed: " + closed.error().text());

  auto again = co_await core::join_blocking_result([&]() -> core::Result<platform::FileStatus> {
    auto now = platform::file_status(u.local_path);
    if (!now) return core::fail(now.error().text());
    return *now;
  });
  if (!again) co_return std::move(again).error();
  if (again->type != platform::FileType::Regular || again->size != u.start.size ||
      again->mtime_sec != u.start.mtime_sec || again->mtime_nsec != u.start.mtime_nsec)
    co_return core::fail("upload source changed while transferring; partial kept, target untouched");
  auto checking = check_before_commit(u.entry, client);
  if (auto checked = co_await std::move(checking); !checked) {
    if (app_error_is(checked.error(), "cancelled")) (void)co_await client.remove(u.partial);
    co_return checked;
  }

  // The partial gets the source's times (and mode) before it takes the
  // target's name, so a target in place is never one with the bytes but not
  // the times (which a later compare would see as a different file).
  if (auto kept = co_await preserve_metadata(client, u.local_path, u.partial, entry); !kept)
    record_failed_step(entry, u.local_path, u.remote_path, kept.error());
  if (u.commit == TargetCommit::NewOnly) {
    auto placing = place_new_remote_target(client, u.partial, u.remote_path);
    if (auto placed = co_await std::move(placing); !placed) co_return placed;
  } else if (u.commit == TargetCommit::Replace) {
    if (auto replaced = co_await replace_remote_target(client, u.partial, u.remote_path, u.owner); !replaced)
      co_return replaced;
  } else {
    auto placed = co_await place_remote_target(client, u.partial, u.remote_path);
    if (!placed) co_return std::move(placed).error();
    if (*placed != u.remote_path) {
      u.remote_path = *placed;
      set_spec_remote_path(entry, u.remote_path);
    }
  }
  co_return core::Result<void>{};
}

}  // namespace

core::Task<core::Result<void>> upload_file(std::shared_ptr<TransferEntry> entry, std::string event_name,
                                           SftpClient& client, std::string local_path, std::string remote_path,
                                           std::uint64_t offset, TargetCommit commit, SourceSave save) {
  Upload u;
  u.entry = entry;
  u.event_name = std::move(event_name);
  u.local_path = std::move(local_path);
  u.remote_path = std::move(remote_path);
  u.offset = offset;
  u.commit = commit;
  u.save = save;
  u.owner = owner_token(*entry);
  u.partial = partial_path_for(u.remote_path, u.owner);
  auto running = run_upload(client, u);
  auto outcome = co_await std::move(running);
  // The local file closes on the blocking pool: a close may wait on the disk.
  auto closing = core::join_blocking_job([&] { u.file.reset(); });
  (void)co_await std::move(closing);
  co_return outcome;
}

core::Task<core::Result<void>> run_file_upload(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                               std::string session_id, std::string local_path, std::string remote_path,
                                               std::uint64_t offset, TargetCommit commit) {
  auto opening = admit_and_open(entry, remote_path, true, std::move(session_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpSession& session = opened->session;
  auto uploading = upload_file(entry, transfer_event_name(transfer_id), session.client(), local_path, remote_path,
                               offset, commit);
  core::Result<void> outcome = co_await std::move(uploading);
  // The target may have moved to a free name: the TransferSpec says where.
  const std::string target = entry->spec.with([&](const std::optional<TransferSpec>& s) {
    return s && s->kind == TransferKind::File ? s->remote_path : remote_path;
  });
  auto closing = close_after_run(std::move(session), entry, outcome.ok(), local_path, target);
  co_await std::move(closing);
  co_return outcome;
}

}  // namespace pallex::sftp
