/*
 * Implements the file operations on Linux system calls, each failure coming back as the errno
 * value in an OsError. The three OpenFile factories go through open_no_wait, then hand the
 * descriptor to an OpenFile, which owns it and closes it once. Path and descriptor queries share
 * status_from, so they report types and times alike. The remaining functions work on paths alone
 * and keep no state.
 */
#include "platform/transfer_files.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <utility>
#include <vector>

namespace pallex::platform {
namespace {

constexpr mode_t kPartialMode = 0600;
constexpr std::uint32_t kFallbackUmask = 022;

// Call it straight after the failing call, before anything else can overwrite errno.
OsError last_error() { return OsError{errno}; }

FileType type_of(mode_t mode) {
  // The type is a number within these bits, not a set of flags: S_IFSOCK contains the bit of
  // S_IFREG, so the masked value must be compared whole.
  switch (mode & S_IFMT) {
    case S_IFREG:
      return FileType::Regular;
    case S_IFDIR:
      return FileType::Directory;
    case S_IFLNK:
      return FileType::Symlink;
    case S_IFIFO:
      return FileType::Fifo;
    case S_IFCHR:
      return FileType::CharDevice;
    case S_IFBLK:
      return FileType::BlockDevice;
    case S_IFSOCK:
      return FileType::Socket;
    default:
      return FileType::Other;
  }
}

FileStatus status_from(const struct stat& st) {
  FileStatus s;
  s.type = type_of(st.st_mode);
  s.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Drops the type bits: 0100644 becomes 0644.
  s.mode = st.st_mode & 07777;
  s.mtime_sec = st.st_mtim.tv_sec;
  s.mtime_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  s.atime_sec = st.st_atim.tv_sec;
  s.atime_nsec = static_cast<std::uint32_t>(st.st_atim.tv_nsec);
  return s;
}

// Opens with O_NONBLOCK (a FIFO must not hang the open), then clears it again
// for a regular file, whose reads and writes it would not change anyway.
FsResult<int> open_no_wait(const std::string& path, int flags, mode_t mode = 0) {
  // O_CLOEXEC keeps the descriptor out of programs started meanwhile. The type is not checked
  // here, so a caller that needs a regular file has to ask status().
  const int fd = ::open(path.c_str(), flags | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC, mode);
  if (fd < 0) return last_error();
  const int fl = ::fcntl(fd, F_GETFL);
  if (fl >= 0) (void)::fcntl(fd, F_SETFL, fl & ~O_NONBLOCK);
  return fd;
}

}  // namespace

FsResult<FileStatus> file_status(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return status_from(st);
}

FsResult<FileStatus> followed_file_status(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return status_from(st);
}

FsResult<OpenFile> OpenFile::open_for_reading(const std::string& path) {
  auto fd = open_no_wait(path, O_RDONLY);
  if (!fd) return std::move(fd).error();
  return OpenFile(*fd);
}

FsResult<OpenFile> OpenFile::create_partial(const std::string& path) {
  auto fd = open_no_wait(path, O_RDWR | O_CREAT | O_TRUNC, kPartialMode);
  if (!fd) return std::move(fd).error();
  // Takes ownership before the mode is set, so the early return below still closes the descriptor.
  OpenFile file(*fd);
  // An existing file keeps its mode through O_CREAT: the partial is its owner's alone.
  if (auto moded = file.set_mode(kPartialMode); !moded) return std::move(moded).error();
  return file;
}

FsResult<OpenFile> OpenFile::open_partial(const std::string& path) {
  // No O_TRUNC, unlike create_partial: the bytes already there stay.
  auto fd = open_no_wait(path, O_RDWR | O_CREAT, kPartialMode);
  if (!fd) return std::move(fd).error();
  OpenFile file(*fd);
  // A partial that was already there may have been opened to others since.
  if (auto moded = file.set_mode(kPartialMode); !moded) return std::move(moded).error();
  return file;
}

// Leaves -1 behind, so the moved-from object closes nothing.
OpenFile::OpenFile(OpenFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

OpenFile& OpenFile::operator=(OpenFile&& o) noexcept {
  if (this != &o) {
    close();
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

OpenFile::~OpenFile() { close(); }

void OpenFile::close() {
  // The field is reset as the descriptor is closed, which makes a second call, or the destructor
  // after it, do nothing. The result of close is dropped, so a caller that must know its data
  // reached the disk needs sync_data first.
  if (fd_ >= 0) ::close(std::exchange(fd_, -1));
}

FsResult<FileStatus> OpenFile::status() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  return status_from(st);
}

// Loops because pread may return less than asked: of 100 bytes, 60 may come first and 40 on the
// next round. The offset is passed each time, so the file position is neither used nor moved. An
// error discards the count read so far.
FsResult<std::size_t> OpenFile::read_at(std::uint64_t offset, std::span<std::uint8_t> out) const {
  std::size_t got = 0;
  while (got < out.size()) {
    const ssize_t n = ::pread(fd_, out.data() + got, out.size() - got, static_cast<off_t>(offset + got));
    if (n < 0) {
      if (errno == EINTR) continue;
      return last_error();
    }
    // Zero means the end of the file, and the short count is a success.
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  return got;
}

FsResult<void> OpenFile::truncate(std::uint64_t length) const {
  // A length beyond the present end extends the file with zeros.
  if (::ftruncate(fd_, static_cast<off_t>(length)) != 0) return last_error();
  return {};
}

// Only a hint: failures are ignored and nothing is guaranteed to be on disk until sync_data
// succeeds. A length of 0 means up to the end of the file.
void OpenFile::start_write_back(std::uint64_t offset, std::uint64_t length) const {
  (void)::sync_file_range(fd_, static_cast<off_t>(offset), static_cast<off_t>(length), SYNC_FILE_RANGE_WRITE);
}

FsResult<void> OpenFile::sync_data() const {
  if (::fdatasync(fd_) != 0) return last_error();
  return {};
}

FsResult<void> OpenFile::set_mode(std::uint32_t mode) const {
  // fchmod is not subject to the umask, so the file gets exactly these bits.
  if (::fchmod(fd_, mode & 07777) != 0) return last_error();
  return {};
}

FsResult<void> rename_replacing(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return last_error();
  return {};
}

FsResult<void> rename_no_replace(const std::string& from, const std::string& to) {
  // The kernel checks and renames in one step, so no other process can take the name in between.
  if (::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Only these two codes can mean that the flag is not supported; any other, EEXIST included, is
  // the final answer.
  if (errno != EINVAL && errno != ENOSYS) return last_error();
  // A file system without the flag: a hard link never replaces, then the old name goes.
  if (::link(from.c_str(), to.c_str()) != 0) return last_error();
  // Both names exist until this succeeds, and both remain if it fails.
  if (::unlink(from.c_str()) != 0) return last_error();
  return {};
}

FsResult<void> set_modification_time(const std::string& path, std::int64_t seconds) {
  timespec times[2];
  times[0].tv_sec = 0;
  // Tells the kernel to leave the access time alone; tv_sec is then ignored.
  times[0].tv_nsec = UTIME_OMIT;
  times[1].tv_sec = static_cast<time_t>(seconds);
  times[1].tv_nsec = 0;
  if (::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return {};
}

FsResult<void> create_directories(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    return OsError{ENOTDIR};
  }
  // Only a missing path is worth creating; a file in the middle of it gives ENOTDIR and ends here.
  if (errno != ENOENT) return last_error();
  // The missing folders, deepest first, then made from the top down.
  std::vector<std::string> missing{path};
  // For "/a/b/c" where only "/a" exists, this collects "/a/b/c" and "/a/b", stops at "/a", and the
  // loop below makes "/a/b" first.
  for (std::string at = path;;) {
    const auto slash = at.find_last_of('/');
    // No parent left to check: the rest is relative to the working directory or sits directly
    // under the root.
    if (slash == std::string::npos || slash == 0) break;
    at.resize(slash);
    while (!at.empty() && at.back() == '/') at.pop_back();
    if (at.empty() || ::stat(at.c_str(), &st) == 0) break;
    if (errno != ENOENT) return last_error();
    missing.push_back(at);
  }
  // EEXIST is accepted because another process may have made the folder meanwhile, and because a
  // path ending in a slash is listed both with and without it.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it)
    if (::mkdir(it->c_str(), 0777) != 0 && errno != EEXIST) return last_error();
  // Since EEXIST was let through, this makes sure a folder really is there; a dangling link, for
  // example, fails here with ENOENT.
  if (::stat(path.c_str(), &st) != 0) return last_error();
  if (!S_ISDIR(st.st_mode)) return OsError{ENOTDIR};
  return {};
}

std::uint32_t new_file_mode() {
  // Read from /proc: umask() itself would change the process-wide mask for a moment.
  std::ifstream status("/proc/self/status");
  // The value is octal: "Umask:" followed by 0022 gives 0666 & ~022 = 0644. If the line cannot be
  // read, the fallback gives the same 0644.
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("Umask:")) return 0666 & ~static_cast<std::uint32_t>(std::strtoul(line.c_str() + 6, nullptr, 8));
  return 0666 & ~kFallbackUmask;
}

const char* file_type_phrase(FileType type) {
  switch (type) {
    case FileType::Regular:
      return "a regular file";
    case FileType::Directory:
      return "a directory";
    case FileType::Symlink:
      return "a symbolic link";
    case FileType::Fifo:
      return "a FIFO";
    case FileType::CharDevice:
      return "a character device";
    case FileType::BlockDevice:
      return "a block device";
    case FileType::Socket:
      return "a socket";
    // Leaves the switch for the shared return, which also covers a value outside the enumeration.
    case FileType::Other:
      break;
  }
  return "an unknown kind of file";
}

}  // namespace pallex::platform
