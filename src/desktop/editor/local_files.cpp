/*
 * Serves the page's editor with local files: bounded reads, saves, metadata and removal. A save
 * resolves links, writes a temporary file beside the target, flushes it and renames it over the
 * target, so readers see either the old content or the new. editor_stat condenses size and
 * modification time into a revision text that changes when either does.
 */
#include "desktop/editor/local_files.hpp"

#include "core/atomic_file.hpp"
#include "core/base64.hpp"
#include "core/utf8.hpp"
#include "desktop/editor/bounded_read.hpp"
#include "desktop/limits.hpp"
#include "platform/opener.hpp"
#include "platform/paths.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <random>

namespace pallex::desktop {
namespace {

namespace fs = std::filesystem;

// Decimal text of an unsigned 128-bit value.
std::string to_decimal(unsigned __int128 v) {
  // The loop below yields no digit for zero. For 120 it puts 0, 2 and 1 in front in turn.
  if (v == 0) return "0";
  std::string out;
  while (v > 0) {
    out.insert(out.begin(), static_cast<char>('0' + static_cast<int>(v % 10)));
    v /= 10;
  }
  return out;
}

// Follows symbolic links to the file they finally name (which need not exist yet).
fs::path follow_links(fs::path p) {
  constexpr int kMaxLinks = 40;  // the kernel's own limit for one lookup
  // The bound ends a cycle of links. The walk stops earlier at a path that is missing or is no
  // link.
  for (int i = 0; i < kMaxLinks; ++i) {
    struct stat st {};
    if (::lstat(p.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) break;
    std::error_code ec;
    const fs::path next = fs::read_symlink(p, ec);
    if (ec) break;
    // A relative link counts from the link's own folder: "/a/l" naming "b/f" leads to "/a/b/f".
    p = next.is_absolute() ? next : p.parent_path() / next;
  }
  return p;
}

std::string random_suffix() {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  static constexpr char kChars[] = "abcdefghijklmnopqrstuvwxyz0123456789";
  std::string s(10, 'x');
  // sizeof counts the terminating zero: 37 - 1 leaves the 36 characters.
  for (auto& c : s) c = kChars[rng() % (sizeof(kChars) - 1)];
  return s;
}

// Flushes the folder's entries so that a rename survives a crash. Failures are ignored, since the
// new file is already in place by then.
void sync_folder(const fs::path& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);
  ::close(fd);
}

}  // namespace

core::Json LocalFileStat::to_json() const {
  core::Json j = core::Json::object();
  j["revision"] = revision;
  j["size"] = size;
  j["modified"] = modified ? core::Json(*modified) : core::Json(nullptr);
  j["isDir"] = is_dir;
  return j;
}

core::Result<fs::path> editor_temp_dir() {
  auto base = platform::resolve_app_local_data_dir();
  if (!base) return core::fail("resolve app_local_data_dir failed: " + core::failure_text(base.error()));
  const fs::path dir = *base / kEditorScratchFolder;
  // Scratch copies of remote files may be private: the folder is the user's alone.
  if (auto made = core::create_private_dirs(dir); !made)
    return core::fail("create " + dir.string() + " failed: " + core::failure_text(made.error()));
  return dir;
}

core::Result<std::string> editor_read_text(const std::string& path, std::uint64_t max_bytes) {
  // The smaller limit is also the one the error text names.
  auto bytes = read_file_bounded(path, std::min(max_bytes, kEditorReadMaxBytes), "built-in editor",
                                 platform::WholeFileCheck::PathFirst);
  if (!bytes) return bytes;
  if (!core::is_valid_utf8(*bytes)) return core::fail(path + " is not valid UTF-8 text: invalid utf-8 sequence");
  return bytes;
}

core::Result<std::string> editor_read_base64(const std::string& path, std::uint64_t max_bytes) {
  auto bytes = read_file_bounded(path, std::min(max_bytes, kEditorReadMaxBytes), "preview",
                                 platform::WholeFileCheck::PathFirst);
  if (!bytes) return bytes;
  return core::base64_encode(*bytes);
}

core::Result<void> editor_write_text(const std::string& path, std::string_view content) {
  const fs::path given(path);
  // Neither an empty path nor "/" names a file that could be replaced.
  if (path.empty() || given == given.root_path()) return core::fail("scratch file has no parent");
  // A link is not replaced by a file: its target takes the new content.
  const fs::path target = follow_links(given);
  fs::path folder = target.parent_path();
  // A bare name such as "notes.txt" has an empty parent, which means the current folder.
  if (folder.empty()) folder = ".";

  // Only a regular file is replaced: a FIFO, a socket or a device stays what
  // it is (a folder stays too: the rename over it fails).
  struct stat old {};
  const bool there = ::stat(target.c_str(), &old) == 0;
  if (there && !S_ISREG(old.st_mode) && !S_ISDIR(old.st_mode))
    return core::fail("write " + path + " failed: not a regular file");
  const bool existed = there && S_ISREG(old.st_mode);

  // The temporary file must lie in the target's folder, because rename cannot cross file systems.
  // "notes.txt" gives ".notes.txt.pallex-", ten random characters and ".tmp".
  const fs::path temp = folder / ("." + target.filename().string() + ".pallex-" + random_suffix() + ".tmp");
  // O_EXCL refuses a name that already exists, a link included. For a new file the mode is 0666
  // less the umask.
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
  if (fd < 0) return core::fail("failed to create a temporary file in " + folder.string() + ": " + core::errno_message(errno));

  // Used on each failure after the open. The error text or errno value is taken before the call,
  // since close and unlink may change errno.
  auto give_up = [&](const std::string& text) {
    ::close(fd);
    ::unlink(temp.c_str());
    return core::fail(text);
  };
  auto write_failed = [&](int err) { return give_up("write " + path + " failed: " + core::errno_message(err)); };

  // An ordinary user cannot give a file away, so EPERM is let through and the save goes on.
  if (existed) {
    // The saved file keeps the old one's owner and mode.
    if (::fchown(fd, old.st_uid, old.st_gid) != 0 && errno != EPERM) return write_failed(errno);
    // Comes after fchown, which may clear the set-user-ID and set-group-ID bits that 07777
    // includes.
    if (::fchmod(fd, old.st_mode & 07777) != 0) return write_failed(errno);
  }
  std::size_t done = 0;
  while (done < content.size()) {
    // A write may take only part: if 4096 of 10000 bytes go out, the next call starts at 4096 with
    // 5904 left.
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return write_failed(errno);
    }
    done += static_cast<std::size_t>(n);
  }
  // The data must reach the disk before the rename, or a crash could leave the target's name on an
  // incomplete file.
  if (::fsync(fd) != 0) return write_failed(errno);
  if (::rename(temp.c_str(), target.c_str()) != 0)
    return give_up("save " + path + " failed: " + core::errno_message(errno));
  ::close(fd);
  sync_folder(folder);
  return {};
}

core::Result<LocalFileStat> editor_stat(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return core::fail("stat " + path + " failed: " + core::errno_message(errno));
  LocalFileStat out;
  out.size = static_cast<std::uint64_t>(st.st_size);
  out.is_dir = S_ISDIR(st.st_mode);
  unsigned __int128 nanos = 0;
  // A time before the epoch leaves `modified` empty and the nanoseconds 0, so the revision then
  // tells only sizes apart.
  if (st.st_mtim.tv_sec >= 0) {
    out.modified = static_cast<std::uint64_t>(st.st_mtim.tv_sec);
    // Widened before the multiplication, so the product cannot overflow 64 bits. Size 12 with 3 s
    // and 5 ns gives "12:3000000005".
    nanos = static_cast<unsigned __int128>(st.st_mtim.tv_sec) * 1000000000u +
            static_cast<unsigned __int128>(st.st_mtim.tv_nsec);
  }
  out.revision = std::to_string(out.size) + ":" + to_decimal(nanos);
  return out;
}

core::Result<void> editor_remove(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT)
    return core::fail("remove " + path + " failed: " + core::errno_message(errno));
  return {};
}

core::Result<void> editor_open_external(const std::string& path) {
  if (auto opened = platform::open_path_with_default_app(path); !opened)
    return core::fail("open_path failed: " + core::failure_text(opened.error()));
  return {};
}

}  // namespace pallex::desktop
