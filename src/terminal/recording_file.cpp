#include "terminal/recording_file.hpp"

#include "core/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <unistd.h>

namespace pallex::terminal {

core::Result<RecordingFile> RecordingFile::open_append(const std::filesystem::path& path, std::size_t buffer_bytes) {
  // Terminal output may hold anything the user typed or saw: private to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail("open(" + path.string() + ") failed: " + core::errno_message(errno));
  return RecordingFile(fd, buffer_bytes);
}

RecordingFile::RecordingFile(int fd, std::size_t buffer_bytes) : fd_(fd), capacity_(buffer_bytes) {
  buffer_.reserve(capacity_);
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)), capacity_(other.capacity_), buffer_(std::move(other.buffer_)) {}

RecordingFile::~RecordingFile() {
  if (fd_ < 0) return;
  (void)flush();
  ::close(fd_);
}

WriteError RecordingFile::write_all(std::string_view bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return core::errno_message(errno);
    }
    if (n == 0) return std::string("failed to write whole buffer");
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return std::nullopt;
}

WriteError RecordingFile::flush() {
  if (buffer_.empty()) return std::nullopt;
  auto r = write_all(buffer_);
  // What could not be written is dropped with the failure; a retry would repeat it.
  buffer_.clear();
  return r;
}

WriteError RecordingFile::write(std::string_view bytes) {
  if (buffer_.size() + bytes.size() > capacity_) {
    if (auto error = flush()) return error;
    if (bytes.size() >= capacity_) return write_all(bytes);
  }
  buffer_.append(bytes);
  return std::nullopt;
}

}  // namespace pallex::terminal
