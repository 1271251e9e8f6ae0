/*
 * Deletes remote files and folder trees and creates folders with their missing parents. A delete
 * tries REMOVE first and walks recursively only when LSTAT then shows a real folder; the walk
 * shares one Walk by reference, whose callback reports the removed paths. Cancellation travels
 * between these coroutines as an ordinary error with the text "cancelled", until finish_progress
 * turns it into a successful reply with a flag on the last event. The progress operations open a
 * session and register a cancel flag, and finish_progress undoes both.
 */
#include "sftp/remote_tree.hpp"

#include "core/entry_path.hpp"
#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "sftp/limits.hpp"
#include "sftp/session.hpp"

#include <algorithm>
#include <deque>
#include <optional>
#include <utility>

namespace pallex::sftp {

namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kFolderType = 0040000;
constexpr std::uint32_t kLinkType = 0120000;

// Masking leaves only the type bits: 0040755 & 0170000 gives 0040000, a folder, while a link's
// 0120777 gives 0120000 and is refused. Attributes without permissions count as no folder.
bool is_real_folder(const FileAttributes& attrs) {
  return attrs.permissions && (*attrs.permissions & kTypeMask) == kFolderType;
}

// This exact text is the only mark of a cancel. is_cancel compares against it, so the two must
// change together or a cancelled run would be reported as failed.
core::AppError cancelled() { return core::fail("cancelled"); }
bool is_cancel(const core::AppError& e) { return core::failure_text(e) == "cancelled"; }

core::FsProgress progress(std::uint64_t completed, std::uint64_t total, std::string path, std::string stage) {
  core::FsProgress p;
  p.completed = completed;
  p.total = total;
  p.current_path = std::move(path);
  p.stage = std::move(stage);
  return p;
}

// The rmdir failure, told with what the folder still holds. The folders below
// are read only while fewer than kRemainingListingItems entries are known,
// and each listing is handed over reply by reply, so a folder that lists for
// ever costs no more than its listing cap.
core::Task<std::string> rmdir_failure_text(SftpClient& client, const std::string& dir, const SftpError& error,
                                           const core::CancelFlag& cancel) {
  std::string text = sftp_error_text("rmdir", dir, error);
  std::vector<std::pair<std::string, std::string>> records;  // path, kind
  std::size_t more = 0;                                      // entries found past the shown ones
  std::vector<std::pair<std::string, int>> stack{{dir, 0}};
  while (!stack.empty() && records.size() < kRemainingListingItems) {
    auto [folder, depth] = std::move(stack.back());
    stack.pop_back();
    std::vector<std::string> below;
    ListingSink note = [&](std::vector<DirEntry>& batch) -> SftpResult<void> {
      // Once the records are full, the rest of this listing is only counted. The outer loop then
      // stops, so folders still on the stack add nothing and the count is a lower bound: with a
      // limit of 5, a folder of 8 entries shows 5 "and 3 more", whatever its subfolders hold.
      for (const auto& e : batch) {
        if (records.size() >= kRemainingListingItems) {
          ++more;
          continue;
        }
        std::string kind = remote_kind_name(e.attrs);
        const bool valid = is_valid_entry_name(e.filename);
        std::string path = join_entry_path(folder, valid ? e.filename : core::printable_text(e.filename));
        if (kind == "dir" && depth < kRemainingListingDepth && valid) below.push_back(path);
        records.emplace_back(core::printable_path(path), std::move(kind));
      }
      return {};
    };
    auto reading = client.list_dir(folder, std::move(note), ListingStop{cancel, nullptr});
    if (auto listed = co_await std::move(reading); !listed) {
      if (listed.error().kind() == SftpErrorKind::Cancelled) break;
      // An unreadable folder takes a record of its own, with the error text where the kind would
      // stand. Subfolders seen before the failure are dropped with `below`.
      if (records.size() < kRemainingListingItems)
        records.emplace_back("<unreadable " + core::printable_path(folder) + ">", listed.error().text());
      continue;
    }
    // Subfolders are visited in listing order.
    for (auto it = below.rbegin(); it != below.rend(); ++it) stack.emplace_back(std::move(*it), depth + 1);
  }
  if (records.empty()) co_return text;
  text += "; directory still contains: ";
  for (std::size_t i = 0; i < records.size(); ++i) {
    if (i) text += ", ";
    text += records[i].first + "(" + records[i].second + ")";
  }
  if (more > 0) text += " and " + std::to_string(more) + " more";
  co_return text;
}

// Ends a progress operation: closes its session (a failed close is ignored),
// drops its cancel flag and sends the last event. A cancelled run replies null.
core::Task<core::Result<void>> finish_progress(const std::string& op_id, SftpSession session,
                                               const core::CancelFlag& cancel, core::FsProgress last,
                                               core::Result<void> outcome) {
  // The session is closed and the flag dropped before the last event goes out, so whoever reacts
  // to `done` finds the operation already over.
  auto closing = close_sftp_session(std::move(session));
  (void)co_await std::move(closing);
  core::unregister_fs_operation(op_id, cancel);
  last.done = true;
  if (!outcome) {
    // The error is read before `outcome` is reset. Other failures go out twice, as text in the
    // event and as the reply.
    if (is_cancel(outcome.error())) {
      last.cancelled = true;
      outcome = {};
    } else {
      last.error = core::fmt_app_error(outcome.error());
    }
  }
  core::emit_fs_progress(op_id, last);
  co_return outcome;
}

struct Walk {
  SftpClient& client;
  core::CancelFlag cancel;
  RemovedFn removed;
};

// Removes `files` with pipelined REMOVE requests. Every request sent is
// awaited; the first failure is kept and no new request goes out after it.
core::Task<core::Result<void>> remove_files(Walk& w, const std::vector<std::string>& files) {
  // Holds the index into `files` with its pending reply, oldest first. Replies are awaited in that
  // order, so `removed` is called in the order of `files` even if the server answers out of order.
  std::deque<std::pair<std::size_t, PendingRequest>> in_flight;
  std::optional<core::AppError> failure;
  std::size_t next = 0;
  for (;;) {
    // Fills the window up to the limit; the code below then waits for one reply and comes back, so
    // a full window sends one new request per reply.
    while (!failure && next < files.size() && in_flight.size() < kMaxRequestsInFlight) {
      if (core::is_cancelled(w.cancel)) {
        failure = cancelled();
        break;
      }
      auto packet = SftpClient::request_packet(wire::kRemove, files[next].size() + 8);
      packet.string(files[next]);
      auto submitting = w.client.submit(std::move(packet));
      auto pending = co_await std::move(submitting);
      if (!pending) {
        failure = core::fail(sftp_error_text("remove", files[next], pending.error()));
        break;
      }
      in_flight.emplace_back(next++, std::move(*pending));
    }
    if (in_flight.empty()) break;
    auto [index, pending] = std::move(in_flight.front());
    in_flight.pop_front();
    auto replying = pending.reply();
    auto done = SftpClient::expect_ok(co_await std::move(replying));
    // A success that arrives after a failure is still reported, because that file is gone and the
    // caller's count must include it. Later failures are discarded in favour of the first.
    if (done)
      w.removed(files[index]);
    else if (!failure)
      failure = core::fail(sftp_error_text("remove", files[index], done.error()));
  }
  if (failure) co_return std::move(*failure);
  co_return core::Result<void>{};
}

// Empties and removes the real folder `dir`: its files first, then its
// folders one by one, then the folder itself.
core::Task<core::Result<void>> delete_folder(Walk& w, std::string dir) {
  if (core::is_cancelled(w.cancel)) co_return cancelled();
  std::vector<std::string> files, folders;
  {
    auto reading = w.client.read_dir(dir, ListingStop{w.cancel, nullptr});
    auto listing = co_await std::move(reading);
    if (!listing) {
      if (listing.error().kind() == SftpErrorKind::Cancelled) co_return cancelled();
      co_return core::fail(sftp_error_text("readdir", dir, listing.error()));
    }
    for (auto& e : *listing) {
      if (!is_valid_entry_name(e.filename)) continue;
      std::string path = join_entry_path(dir, e.filename);
      // A listing may come without permissions, so LSTAT asks for them. If that fails as well, the
      // entry is treated as a file and the server's answer to REMOVE decides.
      if (!e.attrs.permissions) {
        auto looking = w.client.lstat(path);
        if (auto attrs = co_await std::move(looking)) e.attrs = std::move(*attrs);
      }
      (is_real_folder(e.attrs) ? folders : files).push_back(std::move(path));
    }
  }
  auto removing = remove_files(w, files);
  if (auto r = co_await std::move(removing); !r) co_return r;
  for (auto& folder : folders) {
    auto deleting = delete_folder(w, std::move(folder));
    if (auto r = co_await std::move(deleting); !r) co_return r;
  }
  if (core::is_cancelled(w.cancel)) co_return cancelled();
  auto removing_dir = w.client.rmdir(dir);
  // The folder can still hold something although the walk succeeded, through skipped names or
  // entries made meanwhile, so the error is extended with what is left.
  if (auto r = co_await std::move(removing_dir); !r) {
    auto describing = rmdir_failure_text(w.client, dir, r.error(), w.cancel);
    co_return core::fail(co_await std::move(describing));
  }
  w.removed(dir);
  co_return core::Result<void>{};
}

}  // namespace

// 0xF000 is the same mask as 0170000: a mode of 0100644 is 0x81A4, which leaves 0x8000 and gives
// "file". rmdir_failure_text relies on "dir" to choose what it descends into.
std::string remote_kind_name(const FileAttributes& attrs) {
  if (!attrs.permissions) return "other";
  switch (*attrs.permissions & 0xF000) {
    case 0x1000: return "fifo";
    case 0x2000: return "chr";
    case 0x4000: return "dir";
    case 0x6000: return "blk";
    case 0x8000: return "file";
    case 0xA000: return "symlink";
    case 0xC000: return "sock";
    default: return "other";
  }
}

core::Task<core::Result<void>> delete_remote_tree(SftpClient& client, std::string given, core::CancelFlag cancel,
                                                 RemovedFn removed) {
  if (core::is_cancelled(cancel)) co_return cancelled();
  // The server resolves "link/" and "link/." to the folder the link points
  // to: the entry itself is what goes. A file named with a trailing '/' stays
  // as given, for the server to refuse.
  std::string path = core::entry_path(given);
  // LSTAT is needed only if trimming changed the path. With "a/" trimmed to "a", a mode of 0100644
  // brings "a/" back; a folder, a link, missing permissions or a failed lookup keeps "a".
  if (path != given) {
    auto looking = client.lstat(path);
    if (auto attrs = co_await std::move(looking); attrs && attrs->permissions &&
                                                  (*attrs->permissions & kTypeMask) != kFolderType &&
                                                  (*attrs->permissions & kTypeMask) != kLinkType)
      path = std::move(given);
  }
  // REMOVE deletes a file or a link itself in one request. Its failure is kept, as it is the error
  // to report if the entry turns out to be no folder.
  auto removing = client.remove(path);
  auto removed_now = co_await std::move(removing);
  if (removed_now) {
    removed(path);
    co_return core::Result<void>{};
  }
  // Walked only when it is a real folder, never through a link.
  auto looking = client.lstat(path);
  auto attrs = co_await std::move(looking);
  if (!attrs) co_return core::fail(sftp_error_text("readdir", path, attrs.error()));
  if (!is_real_folder(*attrs)) co_return core::fail(sftp_error_text("remove", path, removed_now.error()));
  Walk walk{client, std::move(cancel), std::move(removed)};
  auto deleting = delete_folder(walk, std::move(path));
  co_return co_await std::move(deleting);
}

core::Task<core::Result<void>> sftp_delete(std::string session_id, std::string path) {
  // The closure refers to `path` in this frame, and with_sftp_session keeps the closure until the
  // job ends. Both must hold, since the inner coroutine reads `path` through it.
  SftpWork<void> work = [&path](SftpClient& client) -> core::Task<core::Result<void>> {
    auto job = delete_remote_tree(client, path, nullptr, [](const std::string&) {});
    co_return co_await std::move(job);
  };
  auto job = with_sftp_session(std::move(session_id), std::move(work));
  co_return co_await std::move(job);
}

core::Task<core::Result<void>> sftp_delete_with_progress(std::string op_id, std::string session_id,
                                                         std::vector<std::string> paths) {
  const std::string first = paths.empty() ? std::string() : paths.front();
  auto opening = open_sftp_session(std::move(session_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpSession session = std::move(*opened);
  core::emit_fs_progress(op_id, progress(0, 0, first, "scanning"));
  auto cancel = core::register_fs_operation(op_id);

  std::uint64_t completed = 0;
  auto last_event = std::chrono::steady_clock::now();
  // Copies of this go into the walks but refer to the same counter, so the count runs on across
  // `paths`. Counting comes before the interval check, so an event left out loses no path.
  RemovedFn removed = [&](const std::string& path) {
    ++completed;
    const auto now = std::chrono::steady_clock::now();
    if (now - last_event < kDeleteProgressInterval) return;
    last_event = now;
    core::emit_fs_progress(op_id, progress(completed, 0, path, "working"));
  };
  core::Result<void> outcome;
  for (const auto& path : paths) {
    if (core::is_cancelled(cancel)) {
      outcome = cancelled();
      break;
    }
    auto job = delete_remote_tree(session.client(), path, cancel, removed);
    outcome = co_await std::move(job);
    if (!outcome) break;
  }
  // The total is known once everything is gone.
  auto finishing = finish_progress(op_id, std::move(session), cancel,
                                   progress(completed, outcome ? completed : 0, first, "finalizing"), std::move(outcome));
  co_return co_await std::move(finishing);
}

core::Task<core::Result<void>> sftp_mkdir_with_progress(std::string op_id, std::string session_id, std::string path) {
  auto opening = open_sftp_session(std::move(session_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  SftpSession session = std::move(*opened);
  SftpClient& client = session.client();
  core::emit_fs_progress(op_id, progress(0, 0, path, "scanning"));

  // The path and its missing parents, the outermost first.
  std::vector<std::string> missing;
  // Climbs until LSTAT finds something. For "/a/b/c" with only "/a" there, "/a/b/c" and "/a/b" are
  // pushed and the reversal puts "/a/b" first, a total of 2. The climb ends before "/" and at a
  // relative path's first part. If `path` answers at once, nothing is created.
  for (std::string current = path;;) {
    auto looking = client.lstat(current);
    if (co_await std::move(looking)) break;
    missing.push_back(current);
    const auto slash = current.rfind('/');
    if (slash == std::string::npos || slash == 0) break;
    current.resize(slash);
  }
  std::reverse(missing.begin(), missing.end());
  const std::uint64_t total = missing.size();
  auto cancel = core::register_fs_operation(op_id);

  std::uint64_t completed = 0;
  core::Result<void> outcome;
  if (!missing.empty()) core::emit_fs_progress(op_id, progress(0, total, path, "working"));
  for (const auto& folder : missing) {
    if (core::is_cancelled(cancel)) {
      outcome = cancelled();
      break;
    }
    const FileAttributes none;
    auto making = client.mkdir(folder, none);
    if (auto made = co_await std::move(making); !made) {
      outcome = core::fail("mkdir " + folder + " failed: " + made.error().text());
      break;
    }
    // A mode sent with MKDIR may be narrowed by the server's umask, so it is set in a step of its
    // own. If only this step fails, the folder stays but is not counted.
    FileAttributes mode;
    mode.permissions = kNewFolderMode;
    auto setting = client.setstat(folder, mode);
    if (auto set = co_await std::move(setting); !set) {
      outcome = core::fail("chmod " + folder + " failed: " + set.error().text());
      break;
    }
    ++completed;
    core::emit_fs_progress(op_id, progress(completed, total, folder, "working"));
  }
  auto finishing = finish_progress(op_id, std::move(session), cancel, progress(completed, total, path, "finalizing"),
                                   std::move(outcome));
  co_return co_await std::move(finishing);
}

}  // namespace pallex::sftp
