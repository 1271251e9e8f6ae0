/*
 * Finds out which files have the same bytes on both sides, over one SFTP session and within a byte
 * budget. find_equal_contents picks the paths, and same_bytes streams each remote file through a
 * SideBySide, which reads the local file in step. Local reads are blocking jobs, each awaited
 * before the next step. A failure only leaves its path out, so a missing path means not shown
 * equal rather than different.
 */
#include "sync/run/equal_contents.hpp"

#include "platform/transfer_files.hpp"
#include "sftp/file_transfer.hpp"
#include "sftp/session.hpp"
#include "sftp/wire.hpp"
#include "sync/limits.hpp"
#include "sync/rules/owner.hpp"
#include "sync/scan/sync_entry.hpp"

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

namespace pallex::sync {
namespace {

// Compares the remote file's chunks, in order, with the local file at the same offsets.
class SideBySide {
 public:
  explicit SideBySide(std::shared_ptr<platform::OpenFile> file) : file_(std::move(file)) {}

  core::Task<sftp::SftpResult<void>> next(std::span<const std::uint8_t> chunk) {
    local_.resize(chunk.size());
    const std::uint64_t offset = offset_;
    // The copied pointer keeps the file open for the job. The buffer is a view into local_, which
    // must not be resized before the job ends.
    auto reading = core::join_blocking_job([file = file_, offset, buffer = std::span<std::uint8_t>(local_)] {
      return file->read_at(offset, buffer);
    });
    auto joined = co_await std::move(reading);
    // The length is tested before the bytes: a local file that ends early fills only part of the
    // buffer, and the rest would be stale.
    if (!joined.ok() || !*joined.value || **joined.value != chunk.size() ||
        std::memcmp(local_.data(), chunk.data(), chunk.size()) != 0) {
      differ_ = true;
      co_return sftp::SftpError::other("contents differ");  // stops the read
    }
    offset_ += chunk.size();
    co_return sftp::SftpResult<void>{};
  }
  bool differ() const { return differ_; }

 private:
  std::shared_ptr<platform::OpenFile> file_;
  std::vector<std::uint8_t> local_;
  std::uint64_t offset_ = 0;
  bool differ_ = false;
};

core::Task<bool> same_bytes(sftp::SftpClient& client, std::string local_path, std::string remote_path,
                            std::uint64_t size) {
  auto opening_local = core::join_blocking_job([local_path]() -> std::shared_ptr<platform::OpenFile> {
    auto file = platform::OpenFile::open_for_reading(local_path);
    if (!file) return nullptr;
    // The type is asked of the opened file, not the path, so the file that was checked is the one
    // that is read.
    auto status = file->status();
    if (!status || status->type != platform::FileType::Regular) return nullptr;
    return std::make_shared<platform::OpenFile>(std::move(*file));
  });
  auto local = co_await std::move(opening_local);
  if (!local.ok() || !*local.value) co_return false;
  std::shared_ptr<platform::OpenFile> file = std::move(*local.value);

  auto opening_remote = client.open(remote_path, sftp::wire::kOpenRead);
  auto handle = co_await std::move(opening_remote);
  if (!handle) co_return false;
  SideBySide compare(file);
  // The sink refers to `compare`, which lives in this coroutine until the read has been awaited.
  const sftp::ChunkSink sink = [&compare](std::span<const std::uint8_t> chunk) { return compare.next(chunk); };
  auto reading = sftp::read_pipelined(client, *handle, 0, sink);
  auto read = co_await std::move(reading);
  // The handle is closed before the outcome is looked at, so a failed or stopped read releases it
  // too.
  auto closing = client.close(*handle);
  (void)co_await std::move(closing);
  // The count catches a remote file that changed since the scan: 90 bytes read for a size of 100
  // is not equal, even if all 90 matched.
  if (!read || compare.differ() || *read != size) co_return false;

  // Nothing more on the local side either.
  std::uint8_t past_end = 0;
  // A local file of 101 bytes matches each chunk of a remote one of 100, so one more byte is asked
  // for at offset 100 and must not be there.
  auto probing = core::join_blocking_job([file, size, &past_end] { return file->read_at(size, {&past_end, 1}); });
  auto probed = co_await std::move(probing);
  co_return probed.ok() && *probed.value && **probed.value == 0;
}

}  // namespace

// The request refers to the caller's inventory, which must live until the task ends.
core::Task<std::set<std::string>> find_equal_contents(EqualContentsRequest request) {
  std::set<std::string> equal;
  if (request.paths.empty()) co_return equal;
  auto opening = sftp::open_sftp_session(request.session_id);
  auto opened = co_await std::move(opening);
  if (!opened) co_return equal;
  sftp::SftpSession session = std::move(*opened);
  const std::string remote_base = sync_root_path(request.remote_root);
  std::uint64_t budget = kEqualContentBytesPerRun;
  for (const std::string& path : request.paths) {
    // The owner is looked at between files, so a comparison under way is finished first.
    if (!is_sync_owner_active(request.op_id)) break;
    const auto seen = request.local.find(path);
    // A file too large for what is left is passed over, not the end: with 10 bytes left, one of 12
    // is skipped and a later one of 4 is still compared.
    if (seen == request.local.end() || seen->second.size > budget) continue;
    // The full size is charged beforehand, even if the copies turn out to differ at the first
    // byte.
    budget -= seen->second.size;
    auto comparing = same_bytes(session.client(), platform::join_path(request.local_root, path), sync_entry_path(remote_base, path),
                                seen->second.size);
    if (co_await std::move(comparing)) equal.insert(path);
  }
  auto closing = sftp::close_sftp_session(std::move(session));
  (void)co_await std::move(closing);
  co_return equal;
}

}  // namespace pallex::sync
