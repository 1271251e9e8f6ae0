#include "sftp/transfers/engines/file_download.hpp"

#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/engine_steps.hpp"
#include "sftp/transfers/engines/file_lanes.hpp"
#include "sftp/transfers/engines/local_target.hpp"
#include "sftp/transfers/engines/metadata.hpp"
#include "sftp/transfers/engines/paced_copy.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/resume_window.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>

namespace pallex::sftp {
namespace {

using platform::OpenFile;

struct Download : FileRun {
  std::optional<std::uint32_t> source_mode;  // the remote file's mode, for a new target
};

core::AppError os_failure(const std::string& what, const platform::OsError& e) { return core::fail(what + e.text()); }

// Opens the partial for this run (a target that no file may replace fails
// first) and says where the copy starts: for an
// unchanged source everything the partial holds (up to the size), else at most
// the caller's offset; a longer partial is cut to it; 0 empties it.
core::Result<std::uint64_t> open_partial(Download& d, SourceVerdict verdict, std::optional<std::uint64_t> size) {
  if (auto kind = check_local_target_kind(d.local_path); !kind) return std::move(kind).error();
  std::uint64_t offset = d.offset;
  if (verdict == SourceVerdict::Same || offset > 0) {
    auto status = platform::file_status(d.partial);
    const std::uint64_t held = status && status->type == platform::FileType::Regular ? status->size : 0;
    offset = verdict == SourceVerdict::Same ? held : std::min(offset, held);
    if (size) offset = std::min(offset, *size);
  }
  if (offset > 0) {
    auto opened = OpenFile::open_partial(d.partial);
    if (!opened) return os_failure("open local partial " + d.partial + " for append failed: ", opened.error());
    d.file.emplace(std::move(*opened));
    auto status = d.file->status();
    if (!status) return core::fail(status.error().text());
    if (status->size > offset)
      if (auto cut = d.file->truncate(offset); !cut) return core::fail(cut.error().text());
    return offset;
  }
  auto created = OpenFile::create_partial(d.partial);
  if (!created) return os_failure("create local partial " + d.partial + " failed: ", created.error());
  d.file.emplace(std::move(*created));
  return std::uint64_t{0};
}

// Cuts the partial to `length`: `what` and the system's text when that fails.
core::Task<core::Result<void>> cut_partial(Download& d, std::uint64_t length, std::string what) {
  co_return co_await core::join_blocking_result([&]() -> core::Result<void> {
    if (auto cut = d.file->truncate(length); !cut) return os_failure(what, cut.error());
    return {};
  });
}

core::Task<core::Result<void>> delete_partial(Download& d) {
  co_return co_await core::join_blocking_result([&]() -> core::Result<void> {
    d.file.reset();
    (void)platform::remove_file(d.partial);
    return {};
  });
}

// The partial, its data on disk and the old target's mode given to it, takes the target's place.
core::Result<void> commit_partial(Download& d) {
  const std::uint32_t mode = d.commit == TargetCommit::Replace
                                 ? local_target_mode(d.local_path, d.source_mode)
                                 : new_target_mode(platform::new_file_mode(), d.source_mode);
  (void)d.file->set_mode(mode);  // refused: the file keeps its private 0600
  d.file->close();
  auto guard = d.entry->spec.with([](const std::optional<TransferSpec>& s) { return s ? s->sync_guard : core::SharedValue<Guard>(); });
  if (guard) return commit_local_sync_target(d.partial, d.local_path, *guard, d.commit == TargetCommit::NewOnly);
  if (d.commit == TargetCommit::Replace) return replace_local_target(d.partial, d.local_path, d.owner);
  auto placed = place_local_target(d.partial, d.local_path);
  if (!placed) return std::move(placed).error();
  if (*placed != d.local_path) {
    d.local_path = *placed;
    set_spec_local_path(*d.entry, d.local_path);
  }
  return {};
}

// The source as the copy starts, asked in one flight: without following a
// link (its kind), then following one (what the copy keeps of it).
struct SourceLooks {
  SftpResult<FileAttributes> link;
  SftpResult<FileAttributes> start;
};

core::Task<SourceLooks> look_at_source(SftpClient& client, const std::string& remote_path) {
  auto asking = client.pipelined_calls(
      {SftpClient::string_request(wire::kLstat, remote_path), SftpClient::string_request(wire::kStat, remote_path)});
  auto replies = co_await std::move(asking);
  co_return SourceLooks{SftpClient::expect_attrs(std::move(replies[0])), SftpClient::expect_attrs(std::move(replies[1]))};
}

// What the steps after the copy found, made at once: the remote file's
// close, the partial's size and flush to disk, the source's last look.
struct LastLooks {
  std::optional<SftpResult<void>> closed;
  std::optional<core::Result<void>> settled;
  std::optional<SftpResult<FileAttributes>> source;
};

core::Task<core::Result<void>> run_download(SftpClient& client, Download& d) {
  using namespace boost::asio::experimental::awaitable_operators;
  TransferEntry& entry = *d.entry;
  // The guard's look and the source's looks (which change nothing) go
  // together; the guard's verdict is judged first.
  std::optional<core::Result<void>> guarded;
  std::optional<SourceLooks> looked;
  {
    auto guarding = core::detail::store_value(check_sync_guard(d.entry, client), guarded);
    auto looking = core::detail::store_value(look_at_source(client, d.remote_path), looked);
    co_await (std::move(guarding) && std::move(looking));
  }
  if (!*guarded) co_return std::move(*guarded);
  // A stranded park of this owner goes back while the source is judged and opened.
  std::optional<core::Result<void>> restored;
  auto restoring = core::detail::store_value(core::join_blocking_result([&]() -> core::Result<void> {
                                               restore_stranded_local_park(d.local_path, d.owner);
                                               return {};
                                             }),
                                             restored);
  SourceVerdict verdict = SourceVerdict::Unrecorded;  // the source against its recorded identity, once looked at
  auto opening = [&]() -> core::Task<core::Result<Handle>> {
    auto& link = looked->link;
    if (!link) co_return core::fail(link.error().text());
    if (remote_is_symlink(*link)) co_return core::fail("single-file transfers do not follow symbolic links");
    // Only a regular file is opened: an open of a FIFO would hold the server's session.
    if (!remote_is_regular(*link)) co_return core::fail("download source must be a regular file");
    auto& start = looked->start;
    if (!start) co_return core::fail("stat remote file " + d.remote_path + " failed: " + start.error().text());
    const std::uint64_t size = start->size.value_or(0);
    d.source_mode = start->permissions;
    verdict = record_source_identity(entry, download_identity(*start));
    if (verdict == SourceVerdict::Changed) d.offset = 0;
    if (d.offset == 0 && verdict != SourceVerdict::Same) entry.transferred = 0;
    entry.total = size;
    if (start->size && d.offset > size && verdict == SourceVerdict::Unrecorded) {
      entry.transferred = 0;  // nothing is held past the end: the count shows none of it
      co_return core::fail("offset " + std::to_string(d.offset) + " larger than remote file size " +
                           std::to_string(size));
    }
    auto opened = co_await client.open(d.remote_path, wire::kOpenRead);
    if (!opened) co_return core::fail("open remote file " + d.remote_path + " failed: " + opened.error().text());
    co_return std::move(*opened);
  };
  std::optional<core::Result<Handle>> opened_at;
  co_await (std::move(restoring) && core::detail::store_value(opening(), opened_at));
  if (!*opened_at) co_return std::move(*opened_at).error();
  Handle handle = std::move(**opened_at);
  const FileAttributes& start = *looked->start;
  const std::uint64_t size = start.size.value_or(0);
  // The journal holds the source's identity before a byte is written where a
  // later attempt could keep this one's bytes: a file longer than the resume
  // window or of no known size, or one resumed at a caller's offset. A shorter
  // one costs a later attempt no more sent again than read back, so its
  // identity goes to disk with the next save (any save that records bytes of
  // it carries it too).
  if (d.offset > 0 || !start.size || size > kResumeWindow)
    if (auto saved = co_await save_transfer_journal_off_thread(); !saved) co_return saved;

  auto opened = co_await core::join_blocking_result([&] { return open_partial(d, verdict, start.size); });
  if (!opened) co_return std::move(opened).error();
  std::uint64_t offset = *opened;
  if (offset > 0) {
    auto matching = partial_windows_match(client, handle, *d.file, offset,
                                          "read remote file " + d.remote_path + " failed: ",
                                          "read local file " + d.local_path + " failed: ");
    auto matched = co_await std::move(matching);
    if (!matched) co_return std::move(matched).error();
    if (!*matched) {
      offset = 0;
      auto cutting = cut_partial(d, 0, "truncate local partial " + d.partial + " failed: ");
      if (auto cut = co_await std::move(cutting); !cut) co_return cut;
    }
  }
  entry.transferred = offset;

  CopyPacer pacer(d.entry, d.event_name, size);
  // A listed size bounds the copy, 0 included: a source that yields more has changed.
  auto copying = download_paced(client, handle, offset, start.size, d.remote_path, d.file->fd(), pacer);
  CopyOutcome copied = co_await std::move(copying);
  if (!copied.result) {
    const core::AppError& error = copied.result.error();
    if (app_error_is(error, "cancelled")) {
      (void)co_await client.close(handle);
      (void)co_await delete_partial(d);
    } else if (app_error_is(error, "paused")) {
      pacer.emit_paused(copied.count);
    }
    co_return std::move(copied.result);
  }

  // Every byte is in the partial: the remote file's close and the source's
  // last look go out in one flight while the partial is checked and flushed
  // to disk. Their verdicts are judged in that order (the close, the partial,
  // the source); then the guard looks once more before the commit.
  LastLooks last;
  {
    auto closing = core::detail::store_value(client.close(handle), last.closed);
    auto settling = core::detail::store_value(core::join_blocking_result([&]() -> core::Result<void> {
                                                if (start.size) {
                                                  auto status = d.file->status();
                                                  if (!status)
                                                    return os_failure("stat local partial " + d.partial + " failed: ",
                                                                      status.error());
                                                  // The copy reads to the size seen at the start and no further: a
                                                  // partial that falls short of it found the source's end earlier.
                                                  if (status->size != size) return download_source_changed(d.remote_path);
                                                }
                                                if (auto synced = d.file->sync_data(); !synced)
                                                  return core::fail(synced.error().text());
                                                return {};
                                              }),
                                              last.settled);
    auto looking = core::detail::store_value(client.lstat(d.remote_path), last.source);
    co_await (std::move(closing) && std::move(settling) && std::move(looking));
  }
  if (!*last.closed)
    co_return core::fail("close remote file " + d.remote_path + " failed: " + last.closed->error().text());
  if (!*last.settled) co_return std::move(*last.settled);
  if (auto same = judge_download_source(d.remote_path, start, *last.source); !same) co_return same;
  auto checking = check_before_commit(d.entry, client);
  if (auto checked = co_await std::move(checking); !checked) {
    if (app_error_is(checked.error(), "cancelled")) (void)co_await delete_partial(d);
    co_return checked;
  }
  // The partial gets the source's time before it takes the target's name, so
  // a target in place is never one with the bytes but not the time.
  if (auto kept = co_await preserve_modification_time(client, d.remote_path, d.partial, entry); !kept)
    record_failed_step(entry, d.remote_path, d.local_path, kept.error());
  auto committed = co_await core::join_blocking_result([&] { return commit_partial(d); });
  if (!committed) co_return committed;
  co_return core::Result<void>{};
}

}  // namespace

core::Task<core::Result<void>> download_file(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                             std::string session_id, std::string remote_path, std::string local_path,
                                             std::uint64_t offset, TargetCommit commit) {
  auto opening = admit_file_run(entry, local_path, false, session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpClient& client = opened->client();

  Download d;
  d.entry = entry;
  d.event_name = transfer_event_name(transfer_id);
  d.remote_path = std::move(remote_path);
  d.local_path = std::move(local_path);
  d.offset = offset;
  d.commit = commit;
  d.owner = owner_token(*entry);
  d.partial = partial_path_for(d.local_path, d.owner);
  // The file's steps run on the session's executor, where each reply resumes
  // the step waiting for it without a thread wake-up.
  auto on_session = client.executor();
  auto running = run_download(client, d);
  core::Result<void> outcome = co_await core::run_on(std::move(on_session), std::move(running));
  d.file.reset();
  auto closing = end_file_run(std::move(*opened), entry, outcome.ok(), d.remote_path, d.local_path, session_id);
  co_await std::move(closing);
  co_return outcome;
}

}  // namespace pallex::sftp
