/*
 * Checks a partial against its remote source by reading the same windows from both sides, one
 * window at a time, and stopping at the first mismatch. Bytes between the two windows are not
 * compared.
 */
#include "sftp/transfers/engines/resume_window.hpp"

#include "sftp/limits.hpp"

#include <algorithm>

namespace pallex::sftp {

std::vector<ByteRange> resume_windows(std::uint64_t offset) {
  if (offset == 0) return {};
  const std::size_t w = std::size_t(std::min<std::uint64_t>(offset, kResumeWindow));
  std::vector<ByteRange> out{ByteRange{0, w}};
  // With 64 KiB windows, an offset of 100 KiB gives 0-64 and 36-100 KiB, which overlap; 40 KiB
  // gives 0-40 alone, as a second window would repeat it.
  if (offset > w) out.push_back(ByteRange{offset - w, w});
  return out;
}

core::Task<SftpResult<std::vector<std::uint8_t>>> read_remote_window(SftpClient& client, const Handle& handle,
                                                                     ByteRange range) {
  std::vector<std::uint8_t> out;
  out.reserve(range.length);
  while (out.size() < range.length) {
    const auto want = std::uint32_t(range.length - out.size());
    auto chunk = co_await client.read(handle, range.offset + out.size(), want);
    if (!chunk) co_return std::move(chunk).error();
    // A read may return less than asked, so the loop goes on from what is in. An empty chunk must
    // end it, or it would ask for the same offset forever.
    if (!*chunk || (*chunk)->length == 0) break;
    const auto data = (*chunk)->data();
    out.insert(out.end(), data.begin(), data.begin() + std::ptrdiff_t(std::min<std::size_t>(data.size(), want)));
    client.recycle(std::move(**chunk));
  }
  co_return out;
}

core::Task<core::Result<bool>> partial_windows_match(SftpClient& client, const Handle& handle,
                                                     const platform::OpenFile& file, std::uint64_t offset,
                                                     std::string remote_failure,
                                                     std::string local_failure) {
  for (const ByteRange range : resume_windows(offset)) {
    auto remote = co_await read_remote_window(client, handle, range);
    if (!remote) co_return core::fail(remote_failure + remote.error().text());
    std::vector<std::uint8_t> local(range.length);
    auto got = co_await core::join_blocking_result([&]() -> core::Result<std::size_t> {
      auto n = file.read_at(range.offset, local);
      if (!n) return core::fail(local_failure + n.error().text());
      return *n;
    });
    if (!got) co_return std::move(got).error();
    local.resize(*got);
    // Comparing contents is not enough: two equally short reads would match without covering the
    // window.
    if (remote->size() != range.length || local != *remote) co_return false;
  }
  co_return true;
}

}  // namespace pallex::sftp
