/*
 * Copies file times between a transfer's two ends, from the server to disk after a download and
 * from disk to the server after an upload. Both coroutines read the entry's options first and
 * finish at once when neither preserve option is set. Disk calls run as blocking jobs that the
 * coroutine awaits, and the upload side fits the times into a 32-bit, both-or-neither pair.
 */
#include "sftp/transfers/engines/metadata.hpp"

#include "platform/transfer_files.hpp"
#include "sftp/transfers/engines/transfer_options.hpp"

#include <limits>

namespace pallex::sftp {
namespace {

std::optional<std::uint32_t> wire_seconds(std::int64_t seconds) {
  // 4294967295 still fits; 4294967296 would wrap to 0 in a bare cast, so it gives none, as does
  // -1.
  if (seconds < 0 || seconds > std::int64_t(std::numeric_limits<std::uint32_t>::max())) return std::nullopt;
  return std::uint32_t(seconds);
}

}  // namespace

std::optional<FileAttributes> local_metadata_attributes(const platform::FileStatus& local, const Options& options) {
  FileAttributes attrs;
  if (!options.preserve_modified) return attrs;
  attrs.mtime = wire_seconds(local.mtime_sec);
  attrs.atime = wire_seconds(local.atime_sec);
  // Two missing times count as equal: -1 and -5 return empty attributes. A modification time of
  // 1700000000 with an access time of -5 returns nullopt.
  if (attrs.mtime.has_value() != attrs.atime.has_value()) return std::nullopt;
  return attrs;
}

core::Task<core::Result<void>> preserve_modification_time(SftpClient& client, const std::string& remote_path,
                                                          const std::string& local_path, const TransferEntry& entry) {
  const Options options = read_transfer_options(entry);
  if (!options.preserve_modified && !options.preserve_permissions) co_return core::Result<void>{};
  auto attrs = co_await client.lstat(remote_path);
  if (!attrs) co_return core::fail(attrs.error().text());
  // Checked after the lstat, so a failing lstat fails the step even with permissions alone. A
  // server that reports no modification time counts as success with nothing set.
  if (!options.preserve_modified || !attrs->mtime) co_return core::Result<void>{};
  const std::int64_t seconds = *attrs->mtime;
  // The closure captures by reference (GCC 12 destroys a non-trivial temporary of a co_await twice).
  co_return co_await core::join_blocking_result([&]() -> core::Result<void> {
    if (auto set = platform::set_modification_time(local_path, seconds); !set)
      return core::fail("preserve modification time: " + set.error().text());
    return {};
  });
}

core::Task<core::Result<void>> preserve_metadata(SftpClient& client, const std::string& local_path,
                                                 const std::string& remote_path, const TransferEntry& entry) {
  const Options options = read_transfer_options(entry);
  if (!options.preserve_modified && !options.preserve_permissions) co_return core::Result<void>{};
  auto local = co_await core::join_blocking_result(
      [&]() -> core::Result<platform::FileStatus> {
        auto status = platform::file_status(local_path);
        if (!status) return core::fail(status.error().text());
        return *status;
      });
  if (!local) co_return std::move(local).error();
  FileAttributes attrs;
  if (auto own = local_metadata_attributes(*local, options)) {
    attrs = *own;
  } else {
    // Only one of them can go: the other keeps what the server has.
    attrs.mtime = wire_seconds(local->mtime_sec);
    attrs.atime = wire_seconds(local->atime_sec);
    auto remote = co_await client.lstat(remote_path);
    if (remote && remote->mtime && remote->atime) {
      // Local values win: with a local modification time of 1700000000, no usable access time and
      // 1600000000 from the server, 1700000000 and 1600000000 are sent.
      if (!attrs.mtime) attrs.mtime = remote->mtime;
      if (!attrs.atime) attrs.atime = remote->atime;
    } else {
      // Without both server times the pair is not completed, so neither goes; a failed lstat is no
      // error here.
      attrs.mtime.reset();
      attrs.atime.reset();
    }
  }
  // Sent even when attrs is empty, so a refused request still fails the step.
  auto setting = client.setstat(remote_path, attrs);
  auto set = co_await std::move(setting);
  if (!set) co_return core::fail("preserve metadata " + remote_path + ": " + set.error().text());
  co_return core::Result<void>{};
}

}  // namespace pallex::sftp
