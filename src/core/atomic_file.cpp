#include "core/atomic_file.hpp"

#include "core/ids.hpp"

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <utility>
#include <vector>

namespace pallex::core {
namespace {

AppError rename_failed(const std::filesystem::path& from, const std::filesystem::path& to, int err) {
  return fail("failed to rename " + from.string() + " -> " + to.string() + ": " + errno_message(err));
}

// Writes every piece, in order, a batch of them per call. Returns 0, or the
// errno of the write that failed.
int write_pieces(int fd, std::span<const std::string_view> pieces) {
  std::vector<iovec> batch;
  batch.reserve(std::min<std::size_t>(pieces.size(), IOV_MAX));
  std::size_t next = 0;     // the first piece not written whole
  std::size_t written = 0;  // bytes of it written already
  for (;;) {
    batch.clear();
    for (std::size_t i = next; i < pieces.size() && batch.size() < IOV_MAX; ++i) {
      const std::string_view piece = i == next ? pieces[i].substr(written) : pieces[i];
      if (!piece.empty()) batch.push_back(iovec{const_cast<char*>(piece.data()), piece.size()});
    }
    if (batch.empty()) return 0;
    const ssize_t n = ::writev(fd, batch.data(), static_cast<int>(batch.size()));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    // Past the pieces this call wrote, into the one it wrote in part.
    for (auto left = static_cast<std::size_t>(n); left > 0;) {
      const std::size_t rest = pieces[next].size() - written;
      if (left < rest) {
        written += left;
        break;
      }
      left -= rest;
      ++next;
      written = 0;
    }
  }
}

}  // namespace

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

StagedFile::StagedFile(StagedFile&& other) noexcept
    : target_(std::move(other.target_)), temp_(std::exchange(other.temp_, {})) {}

StagedFile::~StagedFile() {
  if (!temp_.empty()) ::unlink(temp_.c_str());
}

Result<void> StagedFile::move_into_place() {
  const auto temp = std::exchange(temp_, {});
  if (::rename(temp.c_str(), target_.c_str()) != 0) {
    const int err = errno;
    ::unlink(temp.c_str());
    return rename_failed(temp, target_, err);
  }
  return {};
}

Result<StagedFile> stage_file(const std::filesystem::path& target, std::string_view bytes,
                              const AtomicWriteOptions& options) {
  return stage_file(target, std::span<const std::string_view>(&bytes, 1), options);
}

Result<StagedFile> stage_file(const std::filesystem::path& target, std::span<const std::string_view> pieces,
                              const AtomicWriteOptions& options) {
  const std::filesystem::path temp =
      options.temp_path ? *options.temp_path : std::filesystem::path(target.string() + ".tmp-" + new_uuid_v4());
  // A temporary name of our own making, or one the caller says must be new,
  // is created exclusively: whatever already holds that name (a link planted
  // there included) is never written through. Another fixed name is
  // truncated, as a stale one may be left.
  const bool exclusive = options.exclusive || !options.temp_path;
  const int flags = O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | (exclusive ? O_EXCL : O_TRUNC);
  const int fd = ::open(temp.c_str(), flags, options.mode);
  if (fd < 0) return fail("failed to write " + temp.string() + ": " + errno_message(errno));
  // From here on the temporary file is ours: the staged file removes it when it fails.
  StagedFile staged(target, temp);
  auto write_failed = [&](int err) { return fail("failed to write " + temp.string() + ": " + errno_message(err)); };
  ::fchmod(fd, options.mode);
  if (const int err = write_pieces(fd, pieces); err != 0) {
    ::close(fd);
    return write_failed(err);
  }
  if (::fsync(fd) != 0) {
    const int err = errno;
    ::close(fd);
    return write_failed(err);
  }
  if (::close(fd) != 0) return write_failed(errno);
  return staged;
}

Result<void> append_file_durably(const std::filesystem::path& target, std::span<const std::string_view> pieces) {
  auto failed = [&](int err) { return fail("failed to append to " + target.string() + ": " + errno_message(err)); };
  const int fd = ::open(target.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return failed(errno);
  int err = write_pieces(fd, pieces);
  if (err == 0 && ::fdatasync(fd) != 0) err = errno;
  if (::close(fd) != 0 && err == 0) err = errno;
  if (err != 0) return failed(err);
  return {};
}

void flush_folder_of(const std::filesystem::path& path) {
  const auto folder = path.has_parent_path() ? path.parent_path() : std::filesystem::path(".");
  const int dfd = ::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

Result<void> write_file_atomic(const std::filesystem::path& target, std::string_view bytes,
                               const AtomicWriteOptions& options) {
  auto staged = stage_file(target, bytes, options);
  if (!staged) return std::move(staged).error();
  if (auto moved = staged->move_into_place(); !moved) return moved;
  // Make the rename itself durable.
  flush_folder_of(target);
  return {};
}

Result<void> rename_without_replacing(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  if (errno != EINVAL && errno != ENOSYS) return rename_failed(from, to, errno);
  // A file system without the no-replace rename: a second name, then the first one dropped.
  if (::link(from.c_str(), to.c_str()) != 0) return rename_failed(from, to, errno);
  if (::unlink(from.c_str()) != 0) {
    const int err = errno;
    ::unlink(to.c_str());
    return rename_failed(from, to, err);
  }
  return {};
}

}  // namespace pallex::core
