#pragma once
// Local files as the transfer engines use them. An entry's kind comes from its
// whole type (a FIFO, a device or a socket is never a regular file, a link is
// never what it points to); files are opened without following a final link
// and without waiting on a FIFO; partial files are made for their owner alone
// (0600); renames either replace the target or refuse a taken name; a file's
// data can be written back early and forced to disk.

#include "platform/local_fs.hpp"

#include <cstdint>
#include <span>
#include <string>

namespace pallex::platform {

enum class FileType { Regular, Directory, Symlink, Fifo, CharDevice, BlockDevice, Socket, Other };

struct FileStatus {
  FileType type = FileType::Other;
  std::uint64_t size = 0;
  std::uint32_t mode = 0;  // permission, set-id and sticky bits (07777)
  std::int64_t mtime_sec = 0;  // negative before 1970
  std::uint32_t mtime_nsec = 0;
  std::int64_t atime_sec = 0;
  std::uint32_t atime_nsec = 0;

  friend bool operator==(const FileStatus&, const FileStatus&) = default;
};

// The entry itself (lstat) and what the path names (stat).
FsResult<FileStatus> file_status(const std::string& path);
FsResult<FileStatus> followed_file_status(const std::string& path);

// An open file that closes itself.
class OpenFile {
 public:
  // For reading: a final link fails (ELOOP) and a FIFO does not block the open.
  static FsResult<OpenFile> open_for_reading(const std::string& path);
  // A partial file, emptied (or created) with mode 0600 whatever it had.
  static FsResult<OpenFile> create_partial(const std::string& path);
  // A partial file as it stands (made 0600 again), created empty (0600) when missing.
  static FsResult<OpenFile> open_partial(const std::string& path);

  OpenFile(OpenFile&& o) noexcept;
  OpenFile& operator=(OpenFile&& o) noexcept;
  OpenFile(const OpenFile&) = delete;
  ~OpenFile();

  int fd() const { return fd_; }
  FsResult<FileStatus> status() const;
  // Reads up to out.size() bytes at `offset`, fewer only at the end of the file.
  FsResult<std::size_t> read_at(std::uint64_t offset, std::span<std::uint8_t> out) const;
  FsResult<void> truncate(std::uint64_t length) const;
  // Starts writing the file's dirty pages in [offset, offset + length) to disk, without waiting.
  void start_write_back(std::uint64_t offset, std::uint64_t length) const;
  // Forces the data (and the length) to disk.
  FsResult<void> sync_data() const;
  FsResult<void> set_mode(std::uint32_t mode) const;
  void close();

 private:
  explicit OpenFile(int fd) : fd_(fd) {}
  int fd_ = -1;
};

// Renames `from` to `to`, replacing a file or a link at `to`.
FsResult<void> rename_replacing(const std::string& from, const std::string& to);
// Renames `from` to `to` only while nothing is at `to` (EEXIST otherwise).
FsResult<void> rename_no_replace(const std::string& from, const std::string& to);

// Sets the entry's modification time to whole seconds, its access time untouched; a link is not followed.
FsResult<void> set_modification_time(const std::string& path, std::int64_t seconds);

// Creates the folder `path` and every missing folder above it (mode 0777 less
// the umask). A folder already there is fine; a link to one is followed (the
// caller decides whether it may be). Anything else in the way fails (EEXIST, ENOTDIR).
FsResult<void> create_directories(const std::string& path);

// The mode a new file gets here: 0666 less the process's umask.
std::uint32_t new_file_mode();

// The name of a file type for messages: "a regular file", "a directory", "a FIFO" …
const char* file_type_phrase(FileType type);

}  // namespace pallex::platform
