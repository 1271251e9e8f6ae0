#pragma once
// The local file system as the desktop services see it: one root ("/"),
// entry metadata read without following links (a symbolic link is a link
// before anything else), nanosecond modification times, and directory handles
// that reach children by descriptor. Walking and deleting through handles
// opened without following links means a folder swapped for a link while we
// work can never lead us out of the tree we were given.

#include "core/result.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace pallex::platform {

// A failed system call: the errno value, shown as "<message> (os error N)".
struct OsError {
  int code = 0;
  std::string text() const;
};

template <class T>
using FsResult = core::Result<T, OsError>;

enum class EntryKind { File, Dir, Symlink };

struct EntryInfo {
  EntryKind kind = EntryKind::File;  // from the entry itself: a link to a folder is a Symlink
  bool regular = false;              // a regular file (a File that is no FIFO, socket or device)
  std::uint64_t size = 0;
  std::uint32_t permissions = 0;     // the permission bits (07777)
  std::int64_t modified_sec = 0;     // last write, seconds since 1970 (negative before)
  std::uint32_t modified_nsec = 0;
  std::uint64_t device = 0;
  std::uint64_t inode = 0;
};

// The entry's own metadata (lstat).
FsResult<EntryInfo> entry_info(const std::string& path);
// The metadata of what the path names, links followed (stat).
FsResult<EntryInfo> target_info(const std::string& path);
// Whether the path names anything, links followed.
bool target_exists(const std::string& path);
// Whether the path (links followed) names something that is there but is no
// regular file: a folder, a FIFO, a socket or a device. A write must not
// replace it or wait on it; looking never opens it.
bool names_other_than_a_file(const std::string& path);

// Removes a file or a link (never what it points to) by path.
FsResult<void> remove_file(const std::string& path);
// Removes an empty folder by path; a link there fails (ENOTDIR).
FsResult<void> remove_dir(const std::string& path);

// A regular file opened for reading at given offsets.
class RegularFile {
 public:
  // Opens `path` without ever waiting (a FIFO or a device named like a file
  // does not block); nothing when what it names is not a regular file.
  static FsResult<std::optional<RegularFile>> open(const std::string& path);

  RegularFile(RegularFile&& o) noexcept;
  RegularFile(const RegularFile&) = delete;
  ~RegularFile();

  std::uint64_t size() const { return size_; }
  // Reads exactly `n` bytes at `offset`; false when the file has fewer or a read fails.
  bool read_at(std::uint64_t offset, void* out, std::size_t n) const;
  // Reads up to `n` bytes at `offset`: how many were read, 0 at the end of the file.
  FsResult<std::size_t> read_some(std::uint64_t offset, void* out, std::size_t n) const;

 private:
  friend class Directory;
  RegularFile(int fd, std::uint64_t size) : fd_(fd), size_(size) {}
  int fd_ = -1;
  std::uint64_t size_ = 0;
};

// A file this process has just created, open for writing; closed when dropped.
class NewFile {
 public:
  NewFile(NewFile&& o) noexcept;
  NewFile(const NewFile&) = delete;
  ~NewFile();

  // Appends all `n` bytes.
  FsResult<void> write_all(const void* data, std::size_t n);
  // Writes the file's data through to the disk.
  FsResult<void> sync();

 private:
  friend class Directory;
  explicit NewFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Creates a new folder "<prefix>XXXXXX" (six random characters) readable by
// its owner only; its path.
FsResult<std::string> make_unique_dir(const std::string& prefix);

// The roots of the local file systems the page can browse.
std::vector<std::string> file_system_roots();

// Whether the path names its place from a root (not from the working folder).
bool is_absolute_path(std::string_view path);
// `dir` joined with `name` by the platform's rules.
std::string join_path(const std::string& dir, const std::string& name);
// The folder part and the last name of a path, by the platform's rules, once
// trailing '/' and "/." parts are dropped: "/a/b/" gives "/a" and "b", "/a"
// gives "/" and "a", "a" gives "" and "a"; "/" gives "" and "".
std::string parent_path(const std::string& path);
std::string file_name(const std::string& path);
// The absolute path with every link, "." and ".." resolved (realpath).
FsResult<std::string> canonical_path(const std::string& path);

// One entry name from a directory listing, with its kind when the listing
// tells it without a stat (it may not).
struct DirEntry {
  std::string name;
  std::optional<EntryKind> kind;
};

// An open folder. Children are opened, examined and removed relative to it,
// never by re-resolving a path text.
class Directory {
 public:
  enum class LastLink { Refuse, Follow };
  // Opens `path` as a folder; when its last component is a link, Refuse fails
  // (ELOOP or ENOTDIR) and Follow opens the folder it points to.
  static FsResult<Directory> open(const std::string& path, LastLink last = LastLink::Refuse);
  // Opens the folder `root` (its last component not a link), then each
  // '/'-separated part of `relative` below it as a child folder: a link
  // anywhere below the root fails (ELOOP or ENOTDIR), so what is reached
  // always lies inside the root. An empty `relative` opens the root.
  static FsResult<Directory> open_beneath(const std::string& root, std::string_view relative);

  Directory(Directory&& o) noexcept;
  Directory& operator=(Directory&& o) noexcept;
  Directory(const Directory&) = delete;
  ~Directory();

  // The child folder `name`; a link there fails (ELOOP or ENOTDIR).
  FsResult<Directory> open_child(const std::string& name) const;
  // The next entry ("." and ".." skipped); nothing at the end of the listing.
  FsResult<std::optional<DirEntry>> next();
  // The child's own metadata.
  FsResult<EntryInfo> child_info(const std::string& name) const;
  // Removes a child that is not a folder (a link is removed itself).
  FsResult<void> remove_file(const std::string& name) const;
  // Removes an empty child folder.
  FsResult<void> remove_dir(const std::string& name) const;
  // Forces the folder's entries (names made, renamed or removed in it) to disk.
  FsResult<void> sync() const;
  // Gives the folder's owner read, write and search rights on it.
  FsResult<void> add_owner_rights() const;
  // Renames the child `name` to `new_name` in the folder `to`, replacing a
  // file or a link there (never what a link points to).
  FsResult<void> move_child(const std::string& name, const Directory& to, const std::string& new_name) const;
  // The same, but never replacing anything: EEXIST when `new_name` is there.
  // Where the file system cannot refuse atomically, the name is looked up
  // first and then renamed.
  FsResult<void> move_child_no_replace(const std::string& name, const Directory& to, const std::string& new_name) const;
  // Creates the child folder `name` (permissions 0777 less the umask); EEXIST when anything is there.
  FsResult<void> make_dir(const std::string& name) const;
  // Opens the child `name` for reading when it is a regular file, without
  // following a link there and without waiting; nothing when it is another kind.
  FsResult<std::optional<RegularFile>> open_file(const std::string& name) const;
  // Creates the child file `name` with the permissions `mode` less the umask;
  // EEXIST when anything is there, a link included.
  FsResult<NewFile> create_file(const std::string& name, std::uint32_t mode) const;

 private:
  explicit Directory(int fd);
  int fd_ = -1;
  void* stream_ = nullptr;  // DIR*, made on the first next()
};

}  // namespace pallex::platform
