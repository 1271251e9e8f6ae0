/*
 * Wraps the Linux file calls so that each failure comes back as an OsError holding errno. The free
 * functions work on path texts, while a Directory holds an open folder and reaches its children
 * through the descriptor, so renaming or swapping a folder above it does not change where it
 * works. Directory also makes the RegularFile and NewFile handles for its children. Each handle
 * owns its descriptor, gives it up when moved from, and closes it when destroyed.
 */
#include "platform/local_fs.hpp"

#include "core/atomic_file.hpp"
#include "core/entry_path.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>
#include <utility>

namespace pallex::platform {
namespace {

// Shared by the path and descriptor lookups; whether a link shows up as a Symlink depends on
// whether the caller's stat call followed it.
EntryInfo info_from(const struct stat& st) {
  EntryInfo info;
  if (S_ISLNK(st.st_mode))
    info.kind = EntryKind::Symlink;
  else if (S_ISDIR(st.st_mode))
    info.kind = EntryKind::Dir;
  else
    info.kind = EntryKind::File;
  info.regular = S_ISREG(st.st_mode);
  info.size = st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
  // Drops the type bits: a mode of 0100644 leaves 0644.
  info.permissions = st.st_mode & 07777;
  info.modified_sec = st.st_mtim.tv_sec;
  info.modified_nsec = static_cast<std::uint32_t>(st.st_mtim.tv_nsec);
  info.device = st.st_dev;
  info.inode = st.st_ino;
  return info;
}

// Must run before any other call that can change errno. Where a descriptor has to be closed first,
// the callers save errno themselves.
OsError last_error() { return OsError{errno}; }

std::optional<EntryKind> kind_from_dtype(unsigned char type) {
  switch (type) {
    case DT_DIR:
      return EntryKind::Dir;
    case DT_LNK:
      return EntryKind::Symlink;
    case DT_UNKNOWN:
      // Some file systems do not report a type in the listing; child_info() can then tell.
      return std::nullopt;
    default:
      return EntryKind::File;
  }
}

// O_NOFOLLOW covers the last component only; links earlier in a path are still followed.
constexpr int kDirOpenFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

}  // namespace

std::string OsError::text() const { return core::errno_message(code); }

FsResult<EntryInfo> entry_info(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return last_error();
  return info_from(st);
}

FsResult<EntryInfo> target_info(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return last_error();
  return info_from(st);
}

bool target_exists(const std::string& path) {
  struct stat st {};
  // A link whose target is missing gives false, and so does any other stat failure, such as a
  // folder that may not be searched.
  return ::stat(path.c_str(), &st) == 0;
}

bool names_other_than_a_file(const std::string& path) {
  struct stat st {};
  // A path that cannot be looked up gives false too, so false does not mean that a regular file is
  // there.
  return ::stat(path.c_str(), &st) == 0 && !S_ISREG(st.st_mode);
}

FsResult<void> remove_file(const std::string& path) {
  if (::unlink(path.c_str()) != 0) return last_error();
  return {};
}

FsResult<void> remove_dir(const std::string& path) {
  if (::rmdir(path.c_str()) != 0) return last_error();
  return {};
}

FsResult<std::optional<RegularFile>> RegularFile::open(const std::string& path) {
  // O_NONBLOCK lets the open of a FIFO return at once even when nobody writes to it.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return last_error();
  struct stat st {};
  // The kind is read from the open descriptor, not from the path, so it describes the very file
  // that will be read.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OsError{err};
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return std::optional<RegularFile>();
  }
  // The size is the one at opening; size() does not follow later growth or truncation.
  return std::optional<RegularFile>(RegularFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

RegularFile::RegularFile(RegularFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)), size_(o.size_) {}

RegularFile::~RegularFile() {
  if (fd_ >= 0) ::close(fd_);
}

// pread leaves the file position alone, so reads at different offsets do not disturb each other.
// Short reads are continued: of 10 bytes wanted at 100, if 6 arrive, the next call asks for 4 at
// 106.
bool RegularFile::read_at(std::uint64_t offset, void* out, std::size_t n) const {
  auto* p = static_cast<unsigned char*>(out);
  while (n > 0) {
    const ssize_t got = ::pread(fd_, p, n, static_cast<off_t>(offset));
    if (got < 0 && errno == EINTR) continue;
    // Zero is the end of the file. The buffer may be partly filled by then, so its content is of
    // no use after false.
    if (got <= 0) return false;
    p += got;
    n -= static_cast<std::size_t>(got);
    offset += static_cast<std::uint64_t>(got);
  }
  return true;
}

FsResult<std::size_t> RegularFile::read_some(std::uint64_t offset, void* out, std::size_t n) const {
  for (;;) {
    const ssize_t got = ::pread(fd_, out, n, static_cast<off_t>(offset));
    // One successful read is enough, so the count may be below `n` before the end of the file;
    // callers that need all bytes go on from the new offset.
    if (got >= 0) return static_cast<std::size_t>(got);
    if (errno != EINTR) return last_error();
  }
}

NewFile::NewFile(NewFile&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}

NewFile::~NewFile() {
  if (fd_ >= 0) ::close(fd_);
}

// write may take only part: after 1000 of 4096 bytes the loop goes on with the other 3096. On an
// error, the bytes already written stay in the file.
FsResult<void> NewFile::write_all(const void* data, std::size_t n) {
  const auto* p = static_cast<const unsigned char*>(data);
  while (n > 0) {
    const ssize_t put = ::write(fd_, p, n);
    if (put < 0 && errno == EINTR) continue;
    if (put < 0) return last_error();
    p += put;
    n -= static_cast<std::size_t>(put);
  }
  return {};
}

// This covers the file only; that its name survives a crash takes Directory::sync() on the folder
// holding it.
FsResult<void> NewFile::sync() {
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

FsResult<std::string> make_unique_dir(const std::string& prefix) {
  std::string templ = prefix + "XXXXXX";
  // mkdtemp replaces the six X in place, so `templ` holds the real path afterwards.
  if (!::mkdtemp(templ.data())) return last_error();
  return templ;
}

std::vector<std::string> file_system_roots() { return {"/"}; }

bool is_absolute_path(std::string_view path) { return path.starts_with('/'); }

// An empty `dir` adds no slash, so the name stays relative. "/" and "etc" give "/etc". An absolute
// `name` does not replace `dir`: "/a" and "/b" give "/a//b".
std::string join_path(const std::string& dir, const std::string& name) {
  if (dir.empty()) return name;
  if (dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

std::string parent_path(const std::string& path) {
  const std::string entry = core::entry_path(path);
  const std::string_view e = entry;
  if (e == "/") return {};
  const auto slash = e.rfind('/');
  if (slash == std::string_view::npos) return {};
  // For "/a" the part before the slash is empty and becomes "/" below. For "/a//b" it is "/a/",
  // and the loop trims it to "/a".
  std::string_view parent = e.substr(0, slash);
  while (parent.size() > 1 && parent.back() == '/') parent.remove_suffix(1);
  return parent.empty() ? std::string("/") : std::string(parent);
}

std::string file_name(const std::string& path) {
  const std::string entry = core::entry_path(path);
  const std::string_view e = entry;
  if (e == "/") return {};
  const auto slash = e.rfind('/');
  return std::string(slash == std::string_view::npos ? e : e.substr(slash + 1));
}

FsResult<std::string> canonical_path(const std::string& path) {
  // With a null buffer realpath allocates the result, which has to be freed here. It fails when
  // any part of the path does not exist.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return last_error();
  std::string out(resolved);
  std::free(resolved);
  return out;
}

Directory::Directory(int fd) : fd_(fd) {}

Directory::Directory(Directory&& o) noexcept
    : fd_(std::exchange(o.fd_, -1)), stream_(std::exchange(o.stream_, nullptr)) {}

Directory& Directory::operator=(Directory&& o) noexcept {
  if (this != &o) {
    this->~Directory();
    fd_ = std::exchange(o.fd_, -1);
    stream_ = std::exchange(o.stream_, nullptr);
  }
  return *this;
}

Directory::~Directory() {
  // The stream reads through a descriptor of its own (see next()): both go.
  if (stream_) ::closedir(static_cast<DIR*>(stream_));
  if (fd_ >= 0) ::close(fd_);
}

FsResult<Directory> Directory::open(const std::string& path, LastLink last) {
  // O_DIRECTORY stays in both cases, so anything but a folder is refused even when links are
  // followed.
  const int flags = last == LastLink::Follow ? (kDirOpenFlags & ~O_NOFOLLOW) : kDirOpenFlags;
  const int fd = ::open(path.c_str(), flags);
  if (fd < 0) return last_error();
  return Directory(fd);
}

FsResult<Directory> Directory::open_beneath(const std::string& root, std::string_view relative) {
  auto dir = open(root, LastLink::Refuse);
  // Stops at the first folder that fails to open and returns that error.
  while (dir && !relative.empty()) {
    const std::size_t slash = relative.find('/');
    const std::string part(relative.substr(0, slash));
    relative = slash == std::string_view::npos ? std::string_view() : relative.substr(slash + 1);
    // ".." would climb out of the root. Empty parts are refused too, so "/a" and "a//b" give
    // EINVAL, while "a/" passes because nothing is left after its slash.
    if (part.empty() || part == "." || part == "..") return OsError{EINVAL};
    dir = dir->open_child(part);
  }
  return dir;
}

FsResult<void> Directory::sync() const {
  if (::fsync(fd_) != 0) return last_error();
  return {};
}

// Only the last component is protected from links, so `name` has to be a single part;
// open_beneath() splits longer paths for this reason.
FsResult<Directory> Directory::open_child(const std::string& name) const {
  const int fd = ::openat(fd_, name.c_str(), kDirOpenFlags);
  if (fd < 0) return last_error();
  return Directory(fd);
}

// The stream is kept between calls, so each call goes on where the last one stopped. There is no
// rewind: a second pass needs a newly opened Directory.
FsResult<std::optional<DirEntry>> Directory::next() {
  if (!stream_) {
    // The stream reads through its own descriptor so that fd_ stays usable for *at() calls.
    const int dup = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    if (dup < 0) return last_error();
    // On success the stream owns `dup` and closedir closes it; only on failure is it closed here.
    DIR* d = ::fdopendir(dup);
    if (!d) {
      const int err = errno;
      ::close(dup);
      return OsError{err};
    }
    stream_ = d;
  }
  for (;;) {
    // readdir returns null both at the end and on an error. Only errno tells them apart, and the
    // end leaves it unchanged, so it is cleared first.
    errno = 0;
    const dirent* e = ::readdir(static_cast<DIR*>(stream_));
    if (!e) {
      if (errno != 0) return last_error();
      return std::optional<DirEntry>();
    }
    // Only "." and ".." match; hidden names such as ".git" or "..x" are returned.
    if (e->d_name[0] == '.' && (e->d_name[1] == 0 || (e->d_name[1] == '.' && e->d_name[2] == 0))) continue;
    return std::optional<DirEntry>(DirEntry{e->d_name, kind_from_dtype(e->d_type)});
  }
}

FsResult<EntryInfo> Directory::child_info(const std::string& name) const {
  struct stat st {};
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  return info_from(st);
}

FsResult<void> Directory::remove_file(const std::string& name) const {
  // Without AT_REMOVEDIR, unlinkat refuses a folder, so this cannot delete one by mistake.
  if (::unlinkat(fd_, name.c_str(), 0) != 0) return last_error();
  return {};
}

FsResult<void> Directory::remove_dir(const std::string& name) const {
  if (::unlinkat(fd_, name.c_str(), AT_REMOVEDIR) != 0) return last_error();
  return {};
}

FsResult<void> Directory::add_owner_rights() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return last_error();
  // Nothing is changed when the owner has all three rights already. Otherwise they are added to
  // the other bits: 0555 becomes 0755.
  if ((st.st_mode & S_IRWXU) == S_IRWXU) return {};
  if (::fchmod(fd_, (st.st_mode & 07777) | S_IRWXU) != 0) return last_error();
  return {};
}

FsResult<void> Directory::move_child(const std::string& name, const Directory& to, const std::string& new_name) const {
  // Works only within one file system; across two, rename fails with EXDEV and nothing is copied.
  if (::renameat(fd_, name.c_str(), to.fd_, new_name.c_str()) != 0) return last_error();
  return {};
}

FsResult<void> Directory::move_child_no_replace(const std::string& name, const Directory& to,
                                                const std::string& new_name) const {
  if (::renameat2(fd_, name.c_str(), to.fd_, new_name.c_str(), RENAME_NOREPLACE) == 0) return {};
  // Any other error is final, including EEXIST for a name already taken.
  if (errno != EINVAL) return last_error();
  // A file system that cannot refuse atomically (EINVAL is also what renaming
  // a folder into itself gives, which the plain rename then refuses again).
  struct stat st {};
  // The lookup does not follow links, so a link whose target is missing still counts as taken.
  if (::fstatat(to.fd_, new_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return OsError{EEXIST};
  return move_child(name, to, new_name);
}

FsResult<void> Directory::make_dir(const std::string& name) const {
  if (::mkdirat(fd_, name.c_str(), 0777) != 0) return last_error();
  return {};
}

FsResult<std::optional<RegularFile>> Directory::open_file(const std::string& name) const {
  struct stat st {};
  // Only a regular file is opened at all: opening a device can do something by itself.
  if (::fstatat(fd_, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return last_error();
  if (!S_ISREG(st.st_mode)) return std::optional<RegularFile>();
  // The flags cover a name swapped after the check above: a link is refused, a FIFO does not
  // block, and a terminal does not become the controlling one.
  const int fd = ::openat(fd_, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return last_error();
  // Fills `st` again from the open file, so both the kind and the size below belong to what was
  // really opened.
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return OsError{err};
  }
  if (!S_ISREG(st.st_mode)) {  // swapped since it was looked at
    ::close(fd);
    return std::optional<RegularFile>();
  }
  return std::optional<RegularFile>(RegularFile(fd, static_cast<std::uint64_t>(st.st_size)));
}

FsResult<NewFile> Directory::create_file(const std::string& name, std::uint32_t mode) const {
  // O_EXCL makes the check and the creation one step. The descriptor can be written to even when
  // `mode` gives no write right, since the mode applies to later opens.
  const int fd = ::openat(fd_, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode_t(mode));
  if (fd < 0) return last_error();
  return NewFile(fd);
}

}  // namespace pallex::platform
