#include "sftp/transfers/engines/resume_window.hpp"

#include "sftp/limits.hpp"

#include <algorithm>

namespace pallex::sftp {

std::vector<ByteRange> resume_windows(std::uint64_t offset) {
  if (offset == 0) return {};
  const std::size_t w = std::size_t(std::min<std::uint64_t>(offset, kResumeWindow));
  std::vector<ByteRange> out{ByteRange{0, w}};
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
    if (!*chunk || (*chunk)->length == 0) break;
    const auto data = (*chunk)->data();
    out.insert(out.end(), data.begin(), data.begin() + std::ptrdiff_t(std::min<std::size_t>(data.size(), want)));
    client.recycle(std::move(**chunk));
  }
  co_return out;
}

}  // namespace pallex::sftp
