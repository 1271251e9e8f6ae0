#pragma once
// The bytes a resumed partial file must share with its source before its
// length counts as done: the first min(offset, 64 KiB) bytes, and as many
// right before the offset (one window when they meet). Any difference, or a
// side that cannot give a whole window, restarts the copy at 0.

#include "core/result.hpp"
#include "platform/transfer_files.hpp"
#include "sftp/client.hpp"

#include <string>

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

// Whether the partial `file` holds the open remote file's bytes in every
// window of a resume from `offset`. A failing read fails with `remote_failure`
// or `local_failure` followed by the error's text. (The client, handle and
// file are references: await it at once.)
core::Task<core::Result<bool>> partial_windows_match(SftpClient& client, const Handle& handle,
                                                     const platform::OpenFile& file, std::uint64_t offset,
                                                     std::string remote_failure,
                                                     std::string local_failure);

}  // namespace pallex::sftp
