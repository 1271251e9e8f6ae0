#include "core/atomic_file.hpp"

#include "core/ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

namespace pallex::core {

Result<void> create_private_dirs(const std::filesystem::path& dir) {
  std::error_code ec;
  if (std::filesystem::is_directory(dir, ec)) return {};
  if (dir.has_parent_path() && dir.parent_path() != dir) {
    auto parent = create_private_dirs(dir.parent_path());
    if (!parent) return parent;
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST)
    return fail("failed to create " + dir.string() + ": " + errno_message(errno));
  if (!std::filesystem::is_directory(dir, ec))
    return fail("failed to create " + dir.string() + ": " + errno_message(ENOTDIR));
  return {};
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  const std::filesystem::path temp =
      options.temp_path ? *options.temp_path : std::filesystem::path(target.string() + ".tmp-" + new_uuid_v4());
  auto write_failed = [&](int err) {
    ::unlink(temp.c_str());
    return fail("failed to write " + temp.string() + ": " + errno_message(err));
  };

  // A temporary name of our own making is created exclusively: whatever
  // already holds that name (a link planted there included) is never written
  // through. A caller's fixed name is truncated, as a stale one may be left.
  const int flags = options.temp_path ? O_TRUNC : O_EXCL;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | flags | O_CLOEXEC | O_NOFOLLOW, options.mode);
  if (fd < 0) return fail("failed to write " + temp.string() + ": " + errno_message(errno));
  ::fchmod(fd, options.mode);
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(fd);
      return write_failed(err);
    }
    done += static_cast<std::size_t>(n);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return write_failed(err);
  }
  if (::close(fd) != 0) return write_failed(errno);

  if (::rename(temp.c_str(), target.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return fail("failed to rename " + temp.string() + " -> " + target.string() + ": " + errno_message(err));
  }
  // Make the rename itself durable.
  const auto folder = target.has_parent_path() ? target.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return {};
}

}  // namespace pallex::core
