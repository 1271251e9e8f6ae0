// The remote walks of the workspace file operations, on the request's SFTP
// session. Kinds come from the type bits of attributes read without following
// links, tested against the whole type mask (0o170000): a bit test alone
// would take a socket (0o140000) for a folder or a block device (0o060000)
// for one.

#include "core/utf8.hpp"
#include "sftp/file_entry.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/engines/target_commit.hpp"
#include "sftp/transfers/engines/workspace_paths.hpp"
#include "sftp/transfers/engines/workspace_walks.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include <utility>

namespace pallex::sftp::workspace {
namespace {

constexpr std::uint32_t kTypeMask = 0170000;
constexpr std::uint32_t kLinkType = 0120000;
constexpr std::uint32_t kFolderType = 0040000;
constexpr std::uint32_t kFileType = 0100000;

enum class RemoteKind { Link, Folder, File, Other };

// Attributes without permissions are none of the first three.
RemoteKind remote_kind(const FileAttributes& attrs) {
  if (!attrs.permissions) return RemoteKind::Other;
  switch (*attrs.permissions & kTypeMask) {
    case kLinkType: return RemoteKind::Link;
    case kFolderType: return RemoteKind::Folder;
    case kFileType: return RemoteKind::File;
    default: return RemoteKind::Other;
  }
}

core::AppError sftp_failure(const SftpError& e) {
  // A listing stopped by the operation's cancel flag ends the way every other cancel does.
  if (e.kind() == SftpErrorKind::Cancelled) return cancelled_failure();
  return core::fail(e.text());
}

// The names of `folder` that can be joined onto it; the others are recorded as skipped.
core::Task<SftpResult<std::vector<std::string>>> list_children(RemoteWork& w, const std::string& folder) {
  auto reading = w.client.read_dir(folder, ListingStop{w.cancel, nullptr});
  auto listing = co_await std::move(reading);
  if (!listing) co_return std::move(listing).error();
  std::vector<std::string> names;
  names.reserve(listing->size());
  for (auto& e : *listing) {
    if (is_valid_entry_name(e.filename))
      names.push_back(std::move(e.filename));
    else
      w.records.push_back(invalid_name_record(folder, e.filename));
  }
  co_return names;
}

// A pending item of a delete or chmod walk: a folder whose entries have been
// pushed comes back listed, below them, so it is handled after all of them.
struct Pending {
  std::string path;
  bool listed = false;
};

void push_listed(std::vector<Pending>& stack, const std::string& folder, const std::vector<std::string>& names) {
  stack.push_back({folder, true});
  // Pushed from the end, so they come off in listing order.
  for (auto it = names.rbegin(); it != names.rend(); ++it) stack.push_back({join_remote_child(folder, *it), false});
}

// The canonical path of the entry `path` names: its folder resolved by the
// server, then its own name. The server's realpath would follow a link at the
// end, and a moved or refused link is the link itself, not what it points to.
core::Task<SftpResult<std::string>> resolve_entry(SftpClient& client, const std::string& path) {
  const std::string last(remote_last_component(path));
  if (!is_valid_entry_name(last)) {
    auto resolving = client.realpath(path);
    co_return co_await std::move(resolving);
  }
  const std::string folder = path.find('/') == std::string::npos ? std::string(".") : remote_parent(path);
  auto resolving = client.realpath(folder);
  auto resolved = co_await std::move(resolving);
  if (!resolved) co_return std::move(resolved).error();
  co_return join_remote_child(*resolved, last);
}

// Which of the two a copy or a move asks the server to resolve first; when
// both would fail, the first one's failure is the path's.
enum class ResolveFirst { Source, TargetFolder };

// Refuses a target whose folder (as the server resolves it) is the source or lies below it.
core::Task<core::Result<void>> refuse_target_inside(SftpClient& client, const std::string& path,
                                                    const std::string& target, ResolveFirst first) {
  const std::string folder = remote_parent(target);  // outlives the request, which keeps a view of it
  std::string source;
  std::string parent;
  for (const bool source_turn : {first == ResolveFirst::Source, first != ResolveFirst::Source}) {
    auto resolving = source_turn ? resolve_entry(client, path) : client.realpath(folder);
    auto resolved = co_await std::move(resolving);
    if (!resolved) co_return sftp_failure(resolved.error());
    (source_turn ? source : parent) = std::move(*resolved);
  }
  if (is_same_or_inside(parent, source)) co_return core::fail("destination is inside source");
  co_return core::Result<void>{};
}

// Whether the source is still the regular file of the size and time it had when the copy began.
core::Task<core::Result<void>> check_source_unchanged(SftpClient& client, const std::string& source,
                                                      const FileAttributes& start) {
  auto looking = client.lstat(source);
  auto now = co_await std::move(looking);
  if (!now) co_return sftp_failure(now.error());
  if (remote_kind(*now) != RemoteKind::File || now->size != start.size || now->mtime != start.mtime)
    co_return download_source_changed(source);
  co_return core::Result<void>{};
}

// Reads the source in pieces, each throttled, and writes them to the target;
// never past the size the source had at the start (a source that yields more
// has changed: nothing of what lies past it is written).
core::Task<core::Result<void>> copy_pieces(RemoteWork& w, const Handle& in, const Handle& out, const std::string& source,
                                           const FileAttributes& start) {
  std::uint64_t offset = 0;
  for (;;) {
    if (core::is_cancelled(w.cancel)) co_return cancelled_failure();
    auto reading = w.client.read(in, offset, kWorkspaceCopyPiece);
    auto chunk = co_await std::move(reading);
    if (!chunk) co_return sftp_failure(chunk.error());
    // The end of the file; an empty piece ends it too (the source check then tells a short copy).
    if (!*chunk || (*chunk)->data().empty()) co_return core::Result<void>{};
    const std::size_t n = (*chunk)->data().size();
    if (start.size && offset + n > *start.size) co_return download_source_changed(source);
    auto throttling = throttle_transfer(w.entry, n);
    if (auto allowed = co_await std::move(throttling); !allowed) co_return allowed;
    auto writing = w.client.write(out, offset, (*chunk)->data());
    auto written = co_await std::move(writing);
    w.client.recycle(std::move(**chunk));
    if (!written) co_return sftp_failure(written.error());
    offset += n;
  }
}

// One file, through a transfer slot of the target: created exclusively (an
// existing target is never replaced), removed again when anything fails.
core::Task<core::Result<void>> copy_remote_file(RemoteWork& w, const std::string& source, const std::string& target,
                                                const FileAttributes& start) {
  auto admitting = admit_transfer(w.entry, target, true);
  auto slot = co_await std::move(admitting);
  if (!slot) co_return std::move(slot).error();

  auto opening = w.client.open(source, wire::kOpenRead);
  auto in = co_await std::move(opening);
  if (!in) co_return sftp_failure(in.error());
  // Created with a new file's mode for its source (never open to more people than the source).
  FileAttributes mode;
  mode.permissions = new_target_mode(kNewFileMode, start.permissions);
  auto creating = w.client.open(target, wire::kOpenWrite | wire::kOpenCreate | wire::kOpenExclusive, mode);
  auto out = co_await std::move(creating);
  if (!out) {
    auto closing = w.client.close(*in);
    (void)co_await std::move(closing);
    co_return core::fail(core::printable_path(target) + ": " + out.error().text());
  }

  auto copying = copy_pieces(w, *in, *out, source, start);
  core::Result<void> outcome = co_await std::move(copying);
  bool target_open = true;
  if (outcome) {
    target_open = false;
    auto closing = w.client.close(*out);
    if (auto closed = co_await std::move(closing); !closed) outcome = sftp_failure(closed.error());
  }
  if (outcome) {
    auto checking = check_source_unchanged(w.client, source, start);
    outcome = co_await std::move(checking);
  }
  auto closing_in = w.client.close(*in);
  (void)co_await std::move(closing_in);
  if (!outcome) {
    if (target_open) {
      auto closing = w.client.close(*out);
      (void)co_await std::move(closing);
    }
    auto removing = w.client.remove(target);
    (void)co_await std::move(removing);
  }
  co_return outcome;
}

}  // namespace

core::Task<core::Result<std::optional<FileAttributes>>> stat_workspace_target(SftpClient& client, std::string path) {
  auto looking = client.lstat(path);
  auto attrs = co_await std::move(looking);
  if (attrs) co_return std::optional<FileAttributes>(std::move(*attrs));
  if (attrs.error().text().starts_with("No such file")) co_return std::optional<FileAttributes>();
  co_return core::fail("stat " + path + ": " + attrs.error().text());
}

core::Task<core::Result<void>> remote_delete(RemoteWork& w, std::string path) {
  std::vector<Pending> stack{{std::move(path), false}};
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (core::is_cancelled(w.cancel)) co_return cancelled_failure();
    auto looking = w.client.lstat(item.path);
    auto attrs = co_await std::move(looking);
    if (!attrs) co_return sftp_failure(attrs.error());
    if (remote_kind(*attrs) != RemoteKind::Folder) {
      // Files, links (never followed) and every other kind go as files.
      auto removing = w.client.remove(item.path);
      if (auto removed = co_await std::move(removing); !removed) co_return sftp_failure(removed.error());
    } else if (item.listed) {
      auto removing = w.client.rmdir(item.path);
      if (auto removed = co_await std::move(removing); !removed) co_return sftp_failure(removed.error());
    } else {
      auto listing = list_children(w, item.path);
      auto children = co_await std::move(listing);
      if (!children) co_return sftp_failure(children.error());
      push_listed(stack, item.path, *children);
    }
  }
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> remote_chmod(RemoteWork& w, std::string path, std::uint32_t mode, bool recursive) {
  bool any_failed = false;
  auto record_failure = [&](const std::string& item, const SftpError& e) {
    w.records.push_back(PathResult{core::printable_path(item), std::nullopt, PathOutcome::Failed, e.text()});
    any_failed = true;
  };
  std::vector<Pending> stack{{std::move(path), false}};
  while (!stack.empty()) {
    Pending item = std::move(stack.back());
    stack.pop_back();
    if (core::is_cancelled(w.cancel)) co_return cancelled_failure();
    auto looking = w.client.lstat(item.path);
    auto attrs = co_await std::move(looking);
    if (!attrs) {
      record_failure(item.path, attrs.error());
      continue;
    }
    const RemoteKind kind = remote_kind(*attrs);
    if (kind == RemoteKind::Link) {
      w.records.push_back(PathResult{core::printable_path(item.path), std::nullopt, PathOutcome::Skipped,
                                     std::string("symbolic links are not followed")});
      continue;
    }
    if (recursive && kind == RemoteKind::Folder && !item.listed) {
      // The folder gets its new mode after everything below it.
      auto listing = list_children(w, item.path);
      auto children = co_await std::move(listing);
      if (!children && children.error().kind() == SftpErrorKind::Cancelled) co_return cancelled_failure();
      if (children) {
        push_listed(stack, item.path, *children);
      } else {
        stack.push_back({item.path, true});
        record_failure(item.path, children.error());
      }
      continue;
    }
    FileAttributes bits;
    bits.permissions = mode;
    auto setting = w.client.setstat(item.path, bits);
    if (auto set = co_await std::move(setting); !set) record_failure(item.path, set.error());
  }
  if (any_failed) co_return core::fail("some permissions could not be changed; see path results");
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> remote_copy(RemoteWork& w, std::string path, std::string target) {
  {
    auto refusing = refuse_target_inside(w.client, path, target, ResolveFirst::Source);
    if (auto allowed = co_await std::move(refusing); !allowed) co_return allowed;
  }
  struct Item {
    std::string source;
    std::string target;
  };
  std::vector<Item> stack{{std::move(path), std::move(target)}};
  while (!stack.empty()) {
    Item item = std::move(stack.back());
    stack.pop_back();
    if (core::is_cancelled(w.cancel)) co_return cancelled_failure();
    auto looking = w.client.lstat(item.source);
    auto attrs = co_await std::move(looking);
    if (!attrs) co_return sftp_failure(attrs.error());
    switch (remote_kind(*attrs)) {
      case RemoteKind::Link:
        co_return core::fail("symbolic links are not followed: " + core::printable_path(item.source));
      case RemoteKind::Folder: {
        auto making = w.client.mkdir(item.target, FileAttributes{});
        if (auto made = co_await std::move(making); !made)
          co_return core::fail(core::printable_path(item.target) + ": " + made.error().text());
        auto listing = list_children(w, item.source);
        auto children = co_await std::move(listing);
        if (!children) co_return sftp_failure(children.error());
        for (auto it = children->rbegin(); it != children->rend(); ++it)
          stack.push_back({join_remote_child(item.source, *it), join_remote_child(item.target, *it)});
        break;
      }
      case RemoteKind::File: {
        auto copying = copy_remote_file(w, item.source, item.target, *attrs);
        if (auto copied = co_await std::move(copying); !copied) co_return copied;
        break;
      }
      case RemoteKind::Other:
        co_return core::fail("unsupported file type: " + core::printable_path(item.source));
    }
  }
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> remote_move(RemoteWork& w, std::string path, std::string target) {
  auto refusing = refuse_target_inside(w.client, path, target, ResolveFirst::TargetFolder);
  if (auto allowed = co_await std::move(refusing); !allowed) co_return allowed;
  // One rename request: folders move with their content. A version 3 rename
  // never replaces an existing target.
  auto renaming = w.client.rename(path, target);
  if (auto renamed = co_await std::move(renaming); !renamed) co_return sftp_failure(renamed.error());
  co_return core::Result<void>{};
}

}  // namespace pallex::sftp::workspace
