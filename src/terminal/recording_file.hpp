#pragma once
// A recording's file: a regular file opened for appending (created 0600 when
// missing), and written through a buffer so that the disk sees whole blocks,
// not every chunk.

#include "core/result.hpp"

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::terminal {

// The platform's text of a failed write; nothing when the write succeeded.
using WriteError = std::optional<std::string>;

class RecordingFile {
 public:
  // Which file is open, whatever path named it.
  struct Identity {
    std::uint64_t device = 0, inode = 0;
    bool operator==(const Identity&) const = default;
  };

  // "open(<path>) failed: <error text>" when it cannot be opened or is not a
  // regular file; never waits on a FIFO or a device.
  static core::Result<RecordingFile> open_append(const std::filesystem::path& path, std::size_t buffer_bytes);

  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&&) = delete;
  RecordingFile(const RecordingFile&) = delete;
  ~RecordingFile();  // writes out the buffer (its outcome is lost) and closes

  // Buffers the bytes, writing the buffer out when it fills.
  [[nodiscard]] WriteError write(std::string_view bytes);
  // Writes out what the buffer holds.
  [[nodiscard]] WriteError flush();
  // Empties the file (before anything is buffered), for a recording that starts it afresh.
  [[nodiscard]] WriteError truncate();

  const Identity& identity() const { return identity_; }

 private:
  RecordingFile(int fd, std::size_t buffer_bytes);
  WriteError write_all(std::string_view bytes);

  int fd_ = -1;
  std::size_t capacity_;
  std::string buffer_;
  Identity identity_;
};

}  // namespace pallex::terminal
