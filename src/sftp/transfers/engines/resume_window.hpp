#pragma once
// The bytes a resumed partial file must share with its source before its
// length counts as done: the first min(offset, 64 KiB) bytes, and as many
// right before the offset (one window when they meet). Any difference, or a
// side that cannot give a whole window, restarts the copy at 0.

#include "sftp/client.hpp"

#include <cstdint>
#include <vector>

namespace pallex::sftp {

struct ByteRange {
  std::uint64_t offset = 0;
  std::size_t length = 0;
};

// The windows to compare for a resume from `offset` (none for 0).
std::vector<ByteRange> resume_windows(std::uint64_t offset);

// Up to `length` bytes of the open remote file at `offset`, read until that
// many are in or the file ends; the client's error when a read fails.
core::Task<SftpResult<std::vector<std::uint8_t>>> read_remote_window(SftpClient& client, const Handle& handle,
                                                                     ByteRange range);

}  // namespace pallex::sftp
