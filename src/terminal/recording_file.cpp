#include "terminal/recording_file.hpp"

#include "core/atomic_file.hpp"

#include <cerrno>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace pallex::terminal {

core::Result<RecordingFile> RecordingFile::open_append(const std::filesystem::path& path, std::size_t buffer_bytes) {
  // Only a regular file is recorded into: a FIFO or a device could block the
  // caller or swallow the recording. The open itself never waits (O_NONBLOCK),
  // and what was opened is checked again, since the path may change meanwhile.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode))
    return core::fail("open(" + path.string() + ") failed: not a regular file");
  // Terminal output may hold anything the user typed or saw: private to the user.
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_NONBLOCK | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail("open(" + path.string() + ") failed: " + core::errno_message(errno));
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return core::fail("open(" + path.string() + ") failed: not a regular file");
  }
  RecordingFile file(fd, buffer_bytes);
  file.identity_ = {st.st_dev, st.st_ino};
  return file;
}

WriteError RecordingFile::truncate() {
  if (::ftruncate(fd_, 0) != 0) return core::errno_message(errno);
  return std::nullopt;
}

RecordingFile::RecordingFile(int fd, std::size_t buffer_bytes) : fd_(fd), capacity_(buffer_bytes) {
  buffer_.reserve(capacity_);
}

RecordingFile::RecordingFile(RecordingFile&& other) noexcept
    : fd_(std::exchange(other.fd_, -1)),
      capacity_(other.capacity_),
      buffer_(std::move(other.buffer_)),
      identity_(other.identity_) {}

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
