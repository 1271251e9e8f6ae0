/*
 * Reduces what the local file system or an SFTP server says of an entry to an Identity with the
 * same kind names on both sides, so the two can be compared, and builds the paths the walks use.
 * The stat functions look up single entries by full path: a client selects the remote side, a null
 * client the local one. An entry that does not exist is an empty optional there, not an error.
 */
#include "sync/scan/sync_entry.hpp"

#include "core/entry_path.hpp"
#include "sftp/wire.hpp"

#include <cerrno>
#include <limits>

namespace pallex::sync {
namespace {

constexpr std::uint64_t kNanosPerSecond = 1'000'000'000;

}  // namespace

sftp::Identity local_identity(const platform::EntryInfo& info) {
  sftp::Identity id;
  switch (info.kind) {
    case platform::EntryKind::Dir:
      id.kind = "dir";
      break;
    case platform::EntryKind::Symlink:
      id.kind = "symlink";
      break;
    case platform::EntryKind::File:
      // A File that is not regular becomes other, which ScanRecorder::entry lists as skipped.
      id.kind = info.regular ? "file" : "other";
      break;
  }
  id.size = info.kind == platform::EntryKind::Dir ? 0 : info.size;
  // The fields are filled from unsigned values, so a negative time is left out instead of wrapping
  // to a huge one.
  if (info.modified_sec >= 0) {
    const auto seconds = static_cast<std::uint64_t>(info.modified_sec);
    id.modified = seconds;
    // Dividing first tests for overflow without causing it: with 0 nanoseconds the largest
    // accepted value is 18446744073. Beyond the limit only modified is set.
    if (seconds <= (std::numeric_limits<std::uint64_t>::max() - info.modified_nsec) / kNanosPerSecond)
      id.modified_nanos = seconds * kNanosPerSecond + info.modified_nsec;
  }
  return id;
}

bool is_regular_file(const sftp::FileAttributes& attrs) {
  // Attributes without permissions match neither this nor is_directory; examine then excludes an
  // entry before its LSTAT only if the rules exclude it both as a file and as a folder.
  return attrs.permissions && (*attrs.permissions & kFileTypeMask) == kFileTypeRegular;
}

bool is_directory(const sftp::FileAttributes& attrs) {
  return attrs.permissions && (*attrs.permissions & kFileTypeMask) == kFileTypeDir;
}

sftp::Identity remote_identity(const sftp::FileAttributes& attrs) {
  sftp::Identity id;
  if (!attrs.permissions) {
    // Without permissions the type is unknown; taking the entry as a file means the walk does not
    // descend into it.
    id.kind = "file";
  } else {
    switch (*attrs.permissions & kFileTypeMask) {
      case kFileTypeDir:
        id.kind = "dir";
        break;
      case kFileTypeSymlink:
        id.kind = "symlink";
        break;
      case kFileTypeRegular:
        id.kind = "file";
        break;
      default:
        id.kind = "other";
        break;
    }
  }
  id.size = id.kind == "dir" ? 0 : attrs.size.value_or(0);
  // Only modified is filled on this side; modified_nanos keeps its default.
  if (attrs.mtime) id.modified = *attrs.mtime;
  return id;
}

std::string sync_root_path(std::string_view root) { return core::entry_path(root); }

std::string sync_entry_path(const std::string& root, std::string_view relative) {
  if (relative.empty()) return root;
  std::string out = root;
  // Avoids a double slash: / and a/b give /a/b, while /srv and a/b give /srv/a/b.
  if (out.empty() || out.back() != '/') out += '/';
  out.append(relative);
  return out;
}

std::string relative_child_path(const std::string& parent, std::string_view name) {
  if (parent.empty()) return std::string(name);
  std::string out;
  out.reserve(parent.size() + 1 + name.size());
  out.append(parent).append(1, '/').append(name);
  return out;
}

namespace {

using Found = core::Result<std::optional<sftp::Identity>>;

Found remote_found(const std::string& path, const sftp::SftpResult<sftp::FileAttributes>& attrs) {
  if (attrs) return std::optional<sftp::Identity>(remote_identity(*attrs));
  // Only this status means absent. A denied permission stays an error, so it cannot be mistaken
  // for a deleted entry.
  if (attrs.error().is_status(sftp::wire::kNoSuchFile)) return std::optional<sftp::Identity>();
  return core::fail(path + ": " + attrs.error().text());
}

Found local_found(const std::string& path) {
  auto info = platform::entry_info(path);
  if (info) return std::optional<sftp::Identity>(local_identity(*info));
  if (info.error().code == ENOENT) return std::optional<sftp::Identity>();
  return core::fail(path + ": " + info.error().text());
}

}  // namespace

core::Task<core::Result<std::optional<sftp::Identity>>> stat_remote_sync_entry(std::string path,
                                                                              sftp::SftpClient* client) {
  if (client) {
    auto attrs = co_await client->lstat(path);
    co_return remote_found(path, attrs);
  }
  // Every task is bound to a name before it is awaited: the compiler mishandles
  // temporaries with destructors inside an awaited expression.
  auto job = core::join_blocking_result([path]() -> Found { return local_found(path); });
  co_return co_await std::move(job);
}

core::Task<std::vector<core::Result<std::optional<sftp::Identity>>>> stat_sync_entries(std::vector<std::string> paths,
                                                                                     sftp::SftpClient* client) {
  std::vector<Found> out;
  out.reserve(paths.size());
  if (client) {
    std::vector<sftp::wire::Writer> packets;
    packets.reserve(paths.size());
    for (const auto& path : paths) packets.push_back(sftp::SftpClient::string_request(sftp::wire::kLstat, path));
    // The LSTATs go out as one batch instead of one round trip per path. Replies are matched to
    // paths by index below, so packets must keep the order of paths.
    auto calling = client->pipelined_calls(std::move(packets));
    auto replies = co_await std::move(calling);
    for (std::size_t i = 0; i < paths.size(); ++i)
      out.push_back(remote_found(paths[i], sftp::SftpClient::expect_attrs(std::move(replies[i]))));
    co_return out;
  }
  // The job refers to paths in this coroutine's frame, so it must be awaited before the coroutine
  // returns.
  auto job = core::join_blocking_job([&paths] {
    std::vector<Found> looked;
    looked.reserve(paths.size());
    for (const auto& path : paths) looked.push_back(local_found(path));
    return looked;
  });
  auto joined = co_await std::move(job);
  // When the job itself fails there are no single results, so every path gets the same error and
  // the output still has one result per path, in order.
  if (joined.ok()) co_return std::move(*joined.value);
  for (std::size_t i = 0; i < paths.size(); ++i) out.push_back(core::fail("sys.spawn_blocking_failed: " + joined.failure));
  co_return out;
}

}  // namespace pallex::sync
