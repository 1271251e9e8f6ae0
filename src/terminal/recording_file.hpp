#pragma once
// A recording's file: opened for appending (created 0600 when missing), and
// written through a buffer so that the disk sees whole blocks, not every chunk.

#include "core/result.hpp"

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::terminal {

// The platform's text of a failed write; nothing when the write succeeded.
using WriteError = std::optional<std::string>;

class RecordingFile {
 public:
  // "open(<path>) failed: <error text>" when it cannot be opened.
  static core::Result<RecordingFile> open_append(const std::filesystem::path& path, std::size_t buffer_bytes);

  RecordingFile(RecordingFile&& other) noexcept;
  RecordingFile& operator=(RecordingFile&&) = delete;
  RecordingFile(const RecordingFile&) = delete;
  ~RecordingFile();  // writes out the buffer (its outcome is lost) and closes

  // Buffers the bytes, writing the buffer out when it fills.
  [[nodiscard]] WriteError write(std::string_view bytes);
  // Writes out what the buffer holds.
  [[nodiscard]] WriteError flush();

 private:
  RecordingFile(int fd, std::size_t buffer_bytes);
  WriteError write_all(std::string_view bytes);

  int fd_ = -1;
  std::size_t capacity_;
  std::string buffer_;
};

}  // namespace pallex::terminal
