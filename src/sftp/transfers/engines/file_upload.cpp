#include "sftp/transfers/engines/file_upload.hpp"

#include "core/async/oneshot.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/engines/engine_steps.hpp"
#include "sftp/transfers/engines/file_lanes.hpp"
#include "sftp/transfers/engines/metadata.hpp"
#include "sftp/transfers/engines/paced_copy.hpp"
#include "sftp/transfers/engines/partial_files.hpp"
#include "sftp/transfers/engines/remote_target.hpp"
#include "sftp/transfers/engines/resume_window.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/transfer_options.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <span>
#include <vector>

namespace pallex::sftp {
namespace {

using platform::OpenFile;

// A fresh partial is emptied; a resumed one is opened as it stands (every
// WRITE names its offset, so no append mode is needed to place the data).
constexpr std::uint32_t kFreshPartialFlags = wire::kOpenWrite | wire::kOpenCreate | wire::kOpenTruncate;
constexpr std::uint32_t kResumedPartialFlags = wire::kOpenWrite | wire::kOpenCreate;
// A partial made where none is: created by this open with the private mode it
// carries, so it needs no FSETSTAT. Where one is already, the open fails and
// the copy opens it with kFreshPartialFlags and makes it private.
constexpr std::uint32_t kNewPartialFlags = kFreshPartialFlags | wire::kOpenExclusive;
constexpr std::uint32_t kPartialMode = 0600;

FileAttributes partial_mode_only() {
  FileAttributes a;
  a.permissions = kPartialMode;
  return a;
}

struct Upload : FileRun {
  SourceSave save = SourceSave::Journal;
  // Why the copy went again from the start (a server that refused to resume).
  std::optional<std::string> resent_because;
  platform::FileStatus start;  // the source as the copy began
  // A source of less than one copy chunk, copied from its start: its bytes to
  // its end, read with its open (a failed read leaves it to the copy).
  std::optional<std::vector<std::uint8_t>> whole;
  std::shared_ptr<const WriteWindow> window;  // the caller's bound on the data in flight, if any
};

// A small source copied from its start is read whole right behind its open:
// its copy then waits on no other read, and its descriptor closes at once, so
// the file holds no open file while its round trips go (a lane carries many
// such files at once; the source's last look is made by its path).
void read_small_source(Upload& u) {
  if (u.offset != 0 || u.start.size >= kTransferCopyChunk) return;
  // One byte more than its size: a read that fills it finds a file that grew, which the copy then fails.
  std::vector<std::uint8_t> bytes(std::size_t(u.start.size) + 1);
  auto got = u.file->read_at(0, bytes);
  if (!got || *got == bytes.size()) return;
  bytes.resize(*got);
  u.whole.emplace(std::move(bytes));
  u.file.reset();
}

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
  read_small_source(u);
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
// partial holds (`held`, at most the offset when the source was not recorded),
// the partial cut to it, its windows checked.
core::Task<core::Result<std::uint64_t>> resume_point(SftpClient& client, Upload& u, SourceVerdict verdict,
                                                     std::uint64_t held) {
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

// The remote side as the copy starts, asked in one flight: a park this owner
// left (put back when its target is gone), the target, and either the partial
// (when a resume may use it) or, for a fresh copy, the partial's create where
// none is there yet.
struct RemoteStart {
  core::Result<std::optional<FileAttributes>> target;
  std::uint64_t held = 0;                  // what the partial holds, when asked
  std::optional<SftpResult<Handle>> created;  // the new partial, private from its create
};

core::Task<RemoteStart> look_at_remote(SftpClient& client, Upload& u, bool resume) {
  const std::string park = parked_path_for(u.remote_path, u.owner);
  auto asking_park = client.submit(SftpClient::string_request(wire::kLstat, park));
  auto park_sent = co_await std::move(asking_park);
  auto asking_target = client.submit(SftpClient::string_request(wire::kLstat, u.remote_path));
  auto target_sent = co_await std::move(asking_target);
  // A fresh partial is created private (0600) by the open itself.
  const FileAttributes private_mode = partial_mode_only();
  auto asking_partial = client.submit(resume ? SftpClient::string_request(wire::kLstat, u.partial)
                                             : SftpClient::open_request(u.partial, kNewPartialFlags, private_mode));
  auto partial_sent = co_await std::move(asking_partial);

  auto parked = SftpClient::expect_attrs(co_await SftpClient::reply_of(park_sent));
  auto present = SftpClient::expect_attrs(co_await SftpClient::reply_of(target_sent));
  auto restoring = restore_stranded_remote_park(client, u.remote_path, u.owner, parked, std::move(present));
  auto target = co_await std::move(restoring);
  RemoteStart out{remote_target_from(u.remote_path, std::move(target)), 0, std::nullopt};
  auto partial = co_await SftpClient::reply_of(partial_sent);
  if (resume) {
    auto seen = SftpClient::expect_attrs(std::move(partial));
    out.held = seen ? seen->size.value_or(0) : 0;
  } else if (auto created = SftpClient::expect_handle(std::move(partial))) {
    out.created.emplace(std::move(created));
  }  // else one is there already (or cannot be made): the copy opens it itself and says why it failed
  co_return out;
}

// What the copy's tail requests answered, in the order upload_file sends them.
struct CopyTail {
  SftpResult<FileAttributes> held;
  std::optional<SftpResult<void>> synced;  // when the server offers fsync
  SftpResult<void> closed;
  std::optional<SftpResult<FileAttributes>> target;  // a replace's look at the target
};

core::Task<CopyTail> take_tail(std::vector<SftpResult<PendingRequest>>& sent, bool synced, bool target) {
  std::size_t next = 0;
  auto answer = [&]() { return SftpClient::reply_of(sent[next++]); };
  CopyTail out{SftpClient::expect_attrs(co_await answer()), std::nullopt, SftpResult<void>{}, std::nullopt};
  if (synced) out.synced = SftpClient::expect_ok(co_await answer());
  out.closed = SftpClient::expect_ok(co_await answer());
  if (target) out.target = SftpClient::expect_attrs(co_await answer());
  co_return out;
}

// The partial takes the target's name. It gets the source's times (and its
// mode) first, so a target in place is never one with the bytes but not the
// times (which a later compare would see as a different file). For a replace
// and a sync run's new file one SETSTAT with the mode and the times and the
// rename go out in one flight: the server takes them, both about the
// partial, in that order. A server that refuses that SETSTAT may have refused
// only the mode (which then stays the partial's own): the times go again on
// their own, to the target once it is in place.
core::Task<core::Result<void>> commit_upload(SftpClient& client, Upload& u, const platform::FileStatus& now,
                                             std::optional<SftpResult<FileAttributes>> target_now) {
  TransferEntry& entry = *u.entry;
  const Options options = read_transfer_options(entry);
  const bool keep = options.preserve_modified || options.preserve_permissions;
  std::optional<FileAttributes> times;
  if (keep) times = local_metadata_attributes(now, options);
  if (keep && (!times || u.commit == TargetCommit::KeepOthers)) {
    times.reset();
    if (auto kept = co_await preserve_metadata(client, u.local_path, u.partial, entry); !kept)
      record_failed_step(entry, u.local_path, u.remote_path, kept.error());
  }
  if (u.commit == TargetCommit::KeepOthers) {
    auto placed = co_await place_remote_target(client, u.partial, u.remote_path, u.start.mode);
    if (!placed) co_return std::move(placed).error();
    if (*placed != u.remote_path) {
      u.remote_path = *placed;
      set_spec_remote_path(entry, u.remote_path);
    }
    co_return core::Result<void>{};
  }

  std::uint32_t mode = new_target_mode(kNewFileMode, u.start.mode);
  if (u.commit == TargetCommit::Replace) {
    auto before = remote_target_from(u.remote_path, std::move(*target_now));
    if (!before) co_return std::move(before).error();
    if (auto kind = check_remote_target_kind(*before); !kind) co_return kind;
    mode = partial_mode_for(*before, u.start.mode);
  }
  const bool with_times = times && (times->mtime || times->atime);
  FileAttributes final_attrs = with_times ? *times : FileAttributes{};
  final_attrs.permissions = mode;
  auto setting = client.submit(SftpClient::attrs_request(wire::kSetstat, u.partial, final_attrs));
  auto set_sent = co_await std::move(setting);
  auto committing = u.commit == TargetCommit::Replace
                        ? commit_remote_replace(client, u.partial, u.remote_path, u.owner)
                        : commit_new_remote_target(client, u.partial, u.remote_path);
  core::Result<void> committed = co_await std::move(committing);
  auto set = SftpClient::expect_ok(co_await SftpClient::reply_of(set_sent));
  if (!set && with_times) {
    const std::string& holder = committed ? u.remote_path : u.partial;
    FileAttributes mode_only;
    mode_only.permissions = mode;
    auto moding = client.submit(SftpClient::attrs_request(wire::kSetstat, holder, mode_only));
    auto mode_sent = co_await std::move(moding);
    auto timing = client.submit(SftpClient::attrs_request(wire::kSetstat, holder, *times));
    auto times_sent = co_await std::move(timing);
    (void)co_await SftpClient::reply_of(mode_sent);
    if (auto timed = SftpClient::expect_ok(co_await SftpClient::reply_of(times_sent)); !timed)
      record_failed_step(entry, u.local_path, u.remote_path,
                         core::fail("preserve metadata " + holder + ": " + timed.error().text()));
  }
  co_return committed;
}

// One pass of the copy from `offset`: the partial opened (or the one the
// remote side's first look created), made private, written and, once every
// byte went out, its tail requests sent right behind the last WRITE: its
// size, its bytes to the server's disk (when offered), its close and, for a
// replace, the target as it is now (its kind and mode decide the replace).
struct CopyPass {
  core::Result<void> opened;
  std::optional<Handle> handle;
  CopyOutcome copied;
  // Made once the tail went out, while it is answered: the source's last look
  // (its descriptor closed in the same job) and the guard's second look. Both
  // change nothing; the commit waits for their verdicts.
  std::optional<core::Result<platform::FileStatus>> source_now;
  std::optional<core::Result<void>> checked;
};

// Waits until the copy says its tail is out (nothing when it ended early),
// then looks at the source once more and runs the guard's second look, both
// at once.
core::Task<void> look_behind_tail(core::async::OneshotReceiver<bool> tail_out, SftpClient& client, Upload& u,
                                  CopyPass& pass) {
  using namespace boost::asio::experimental::awaitable_operators;
  auto waiting = tail_out.receive();
  if (!co_await std::move(waiting)) co_return;
  auto looking = core::detail::store_value(
      core::join_blocking_result([&]() -> core::Result<platform::FileStatus> {
        auto now = platform::file_status(u.local_path);
        u.file.reset();  // the copy reads a descriptor of its own
        if (!now) return core::fail(now.error().text());
        return *now;
      }),
      pass.source_now);
  auto checking = core::detail::store_value(check_before_commit(u.entry, client), pass.checked);
  co_await (std::move(looking) && std::move(checking));
}

core::Task<CopyPass> copy_pass(SftpClient& client, Upload& u, std::uint64_t offset,
                               std::optional<SftpResult<Handle>>& created, bool fsync, bool look_again) {
  // (Attributes are named: GCC 12 may destroy a non-trivial temporary inside a co_await expression twice.)
  const FileAttributes private_mode = partial_mode_only();
  SftpResult<Handle> handle = SftpError::other("not opened");
  const bool made_private = created.has_value();
  if (created) {
    handle = std::move(*created);
    created.reset();
  } else {
    auto opening = client.open(u.partial, offset > 0 ? kResumedPartialFlags : kFreshPartialFlags, private_mode);
    handle = co_await std::move(opening);
  }
  if (!handle)
    co_return CopyPass{core::fail((offset > 0 ? "open remote partial " + u.partial + " for resume failed: "
                                              : "create remote partial " + u.partial + " failed: ") +
                                  handle.error().text()),
                       std::nullopt, CopyOutcome{}};
  // A partial that was there already keeps its mode through the open: it is
  // made private ahead of the first WRITE (the server takes a file's requests
  // in order, so no byte reaches it before).
  std::optional<SftpResult<PendingRequest>> private_sent;
  if (!made_private) {
    auto making_private = client.submit(SftpClient::attrs_request(wire::kFsetstat, *handle, private_mode));
    private_sent.emplace(co_await std::move(making_private));
  }

  std::vector<wire::Writer> tail;
  tail.push_back(SftpClient::string_request(wire::kFstat, *handle));
  if (fsync) tail.push_back(SftpClient::fsync_request(*handle));
  tail.push_back(SftpClient::string_request(wire::kClose, *handle));
  if (look_again) tail.push_back(SftpClient::string_request(wire::kLstat, u.remote_path));

  CopyPacer pacer(u.entry, u.event_name, u.start.size);
  std::optional<std::span<const std::uint8_t>> whole;
  if (u.whole && offset == 0) whole.emplace(*u.whole);
  CopyPass pass;
  {
    using namespace boost::asio::experimental::awaitable_operators;
    auto [out, tail_out] = core::async::make_oneshot<bool>();
    std::optional<core::async::OneshotSender<bool>> sender(std::move(out));
    const int fd = u.file ? u.file->fd() : -1;  // none for a source read whole
    auto copy = [&]() -> core::Task<void> {
      auto copying = upload_paced(client, *handle, offset, fd, u.start.size, pacer, std::move(tail), whole,
                                  [&sender] { sender->send(true); }, u.window);
      pass.copied = co_await std::move(copying);  // (the copy reads the handle until it ends)
      sender.reset();  // a copy that ended early: the looks behind the tail are not made
    };
    auto copying = copy();
    auto looking = look_behind_tail(std::move(tail_out), client, u, pass);
    co_await (std::move(copying) && std::move(looking));
  }
  pass.handle = std::move(*handle);
  if (private_sent) (void)co_await SftpClient::reply_of(*private_sent);
  co_return pass;
}

core::Task<core::Result<void>> run_upload(SftpClient& client, Upload& u) {
  using namespace boost::asio::experimental::awaitable_operators;
  TransferEntry& entry = *u.entry;
  // The guard's look and the source's open (which changes nothing) go together.
  std::optional<core::Result<void>> guarded, source;
  {
    auto guarding = core::detail::store_value(check_sync_guard(u.entry, client), guarded);
    auto opening = core::detail::store_value(core::join_blocking_result([&] { return open_source(u); }), source);
    co_await (std::move(guarding) && std::move(opening));
  }
  if (!*guarded) co_return std::move(*guarded);

  // A park left behind goes back even when this attempt ends before the remote side is asked.
  if (!*source) {
    co_await restore_stranded_remote_park(client, u.remote_path, u.owner);
    co_return std::move(*source);
  }
  const SourceVerdict verdict = record_source_identity(entry, local_identity(u.start));
  if (verdict == SourceVerdict::Changed) u.offset = 0;
  if (u.offset == 0 && verdict != SourceVerdict::Same) entry.transferred = 0;
  entry.total = u.start.size;
  // The journal holds the source's identity before a byte moves only where a
  // later attempt could keep this one's bytes: a file longer than the resume
  // window, or one resumed at a caller's offset. A shorter one is sent afresh
  // by any later attempt, so its identity goes to disk with the next save
  // (any save that records bytes of it carries the identity as well).
  const bool resumable = u.offset > 0 || u.start.size > kResumeWindow;
  if (u.save == SourceSave::Journal && resumable)
    if (auto saved = co_await save_transfer_journal_off_thread(); !saved) {
      co_await restore_stranded_remote_park(client, u.remote_path, u.owner);
      co_return saved;
    }

  // A caller's offset is always checked. Without one, a partial an earlier
  // attempt of an unchanged source left is looked at only when the file is
  // longer than the resume window: reading a shorter one back would move as
  // many bytes as sending it again, so it is created afresh.
  const bool resume = u.offset > 0 || (verdict == SourceVerdict::Same && u.start.size > kResumeWindow);
  auto looking = look_at_remote(client, u, resume);
  RemoteStart remote = co_await std::move(looking);
  core::Result<void> usable = remote.target ? check_remote_target_kind(*remote.target)
                                            : core::Result<void>(std::move(remote.target).error());
  if (!usable) {
    // The partial made in the same flight goes again: no byte of this file was sent.
    if (remote.created && *remote.created) {
      (void)co_await client.close(**remote.created);
      (void)co_await client.remove(u.partial);
    }
    co_return usable;
  }

  std::uint64_t offset = 0;
  if (resume) {
    auto resumed = co_await resume_point(client, u, verdict, remote.held);
    if (!resumed) co_return std::move(resumed).error();
    offset = *resumed;
  }
  entry.transferred = offset;
  const bool fsync = client.extensions().fsync;
  const bool look_again = u.commit == TargetCommit::Replace;
  auto passing = copy_pass(client, u, offset, remote.created, fsync, look_again);
  CopyPass pass = co_await std::move(passing);
  if (!pass.opened) co_return pass.opened;
  // A server may take a file's bytes only in order, each handle's from its
  // start (rclone without its write cache: "Illegal seek"): a resume it
  // refuses at its first WRITE goes again from the start, once.
  if (offset > 0 && pass.copied.first_write_refused) {
    (void)co_await client.close(*pass.handle);
    u.resent_because = "the server refused to resume at byte " + std::to_string(offset) + " (" +
                       core::failure_text(pass.copied.result.error()) + "); sent again from the start";
    entry.transferred = 0;
    passing = copy_pass(client, u, 0, remote.created, fsync, look_again);
    pass = co_await std::move(passing);
    if (!pass.opened) co_return pass.opened;
  }
  CopyOutcome& copied = pass.copied;
  if (!copied.result) {
    if (copied.tail.empty()) (void)co_await client.close(*pass.handle);  // else the tail closed it
    const core::AppError& error = copied.result.error();
    if (app_error_is(error, "paused")) CopyPacer(u.entry, u.event_name, u.start.size).emit_paused(copied.count);
    co_return std::move(copied.result);
  }

  // Every byte of the source went out with the tail right behind it, and the
  // source's last look and the guard's second look were made while the tail
  // was answered. The tail's answers are judged first, then the source's,
  // then the guard's.
  // The server holds what it acknowledged, on disk, before the handle closes.
  auto taking = take_tail(copied.tail, fsync, look_again);
  CopyTail ended = co_await std::move(taking);
  if (!ended.held) co_return core::fail("stat remote partial " + u.partial + " failed: " + ended.held.error().text());
  if (ended.held->size && *ended.held->size != u.start.size)
    co_return core::fail("remote partial " + u.partial + " holds " + std::to_string(*ended.held->size) +
                         " bytes, expected " + std::to_string(u.start.size) + ": partial kept, target untouched");
  if (ended.synced && !*ended.synced)
    co_return core::fail("fsync remote partial " + u.partial + " failed: " + ended.synced->error().text());
  if (!ended.closed)
    co_return core::fail("close remote partial " + u.partial + " failed: " + ended.closed.error().text());

  if (!pass.source_now || !pass.checked) co_return core::fail("upload ended before its last looks");
  if (!*pass.source_now) co_return std::move(*pass.source_now).error();
  const platform::FileStatus& now = **pass.source_now;
  if (now.type != platform::FileType::Regular || now.size != u.start.size || now.mtime_sec != u.start.mtime_sec ||
      now.mtime_nsec != u.start.mtime_nsec)
    co_return upload_source_changed();
  // A cancel that came while the tail was answered still keeps the target as it was.
  if (*pass.checked && entry.cancelled()) pass.checked.emplace(cancelled_error());
  if (!*pass.checked) co_return std::move(*pass.checked);

  auto committing = commit_upload(client, u, now, std::move(ended.target));
  co_return co_await std::move(committing);
}

}  // namespace

core::Task<core::Result<void>> upload_file(std::shared_ptr<TransferEntry> entry, std::string event_name,
                                           SftpClient& client, std::string local_path, std::string remote_path,
                                           std::uint64_t offset, TargetCommit commit, SourceSave save,
                                           std::shared_ptr<const WriteWindow> window) {
  Upload u;
  u.window = std::move(window);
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
  // A cancelled copy's partial goes on its own session, at whatever step the
  // cancel came: once the server says it is gone (or never was), the owner
  // token names no file, and the worker's end has nothing left to remove
  // (it would open a session of its own for it).
  if (!outcome && app_error_is(outcome.error(), "cancelled")) {
    auto removing = client.remove(u.partial);
    if (auto removed = co_await std::move(removing); removed || removed.error().is_status(wire::kNoSuchFile))
      entry->fresh_owner = true;
  }
  if (u.resent_because)
    entry->add_detail(PathResult{u.local_path, u.remote_path,
                                 outcome ? PathOutcome::Completed : PathOutcome::Failed, *u.resent_because});
  // The local file closes on the blocking pool (a close may wait on the disk), unless the source's last look closed it.
  if (u.file) {
    auto closing = core::join_blocking_job([&] { u.file.reset(); });
    (void)co_await std::move(closing);
  }
  co_return outcome;
}

core::Task<core::Result<void>> run_file_upload(std::shared_ptr<TransferEntry> entry, std::string transfer_id,
                                               std::string session_id, std::string local_path, std::string remote_path,
                                               std::uint64_t offset, TargetCommit commit) {
  auto opening = admit_file_run(entry, remote_path, true, session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpClient& client = opened->client();
  // The file's steps run on the session's executor, where each reply resumes
  // the step waiting for it without a thread wake-up. (Named executor and
  // task: GCC 12 may destroy a non-trivial temporary inside a co_await
  // expression twice.)
  auto on_session = client.executor();
  auto uploading = upload_file(entry, transfer_event_name(transfer_id), client, local_path, remote_path,
                               offset, commit);
  core::Result<void> outcome = co_await core::run_on(std::move(on_session), std::move(uploading));
  // The target may have moved to a free name: the TransferSpec says where.
  const std::string target = entry->spec.with([&](const std::optional<TransferSpec>& s) {
    return s && s->kind == TransferKind::File ? s->remote_path : remote_path;
  });
  auto closing = end_file_run(std::move(*opened), entry, outcome.ok(), local_path, target, session_id);
  co_await std::move(closing);
  co_return outcome;
}

}  // namespace pallex::sftp
