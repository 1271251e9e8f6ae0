#include "desktop/editor/bounded_read.hpp"

#include "core/atomic_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pallex::desktop {
namespace {

constexpr std::size_t kReadChunk = 256 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

core::Result<std::string> read_file_bounded(const std::string& path, std::uint64_t limit, std::string_view purpose,
                                            SizeCheck order) {
  auto stat_failed = [&](int err) { return core::fail("stat " + path + " failed: " + core::errno_message(err)); };
  auto read_failed = [&](const std::string& why) { return core::fail("read " + path + " failed: " + why); };
  auto too_large = [&](std::uint64_t n) {
    return core::fail("file too large for " + std::string(purpose) + ": " + std::to_string(n) + " bytes (limit " +
                      std::to_string(limit) + ")");
  };

  struct stat st {};
  if (order == SizeCheck::StatPath) {
    if (::stat(path.c_str(), &st) != 0) return stat_failed(errno);
    if (static_cast<std::uint64_t>(st.st_size) > limit) return too_large(static_cast<std::uint64_t>(st.st_size));
  }

  Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return read_failed(core::errno_message(errno));
  if (::fstat(fd.get(), &st) != 0) return stat_failed(errno);
  if (S_ISDIR(st.st_mode)) return read_failed(core::errno_message(EISDIR));
  if (!S_ISREG(st.st_mode)) return read_failed("not a regular file");
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (order == SizeCheck::StatOpened && size > limit) return too_large(size);

  std::string out;
  out.reserve(static_cast<std::size_t>(std::min(size, limit)));
  const std::uint64_t cap = limit + 1;  // one byte more tells that the file grew past the limit
  while (out.size() < cap) {
    const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(kReadChunk, cap - out.size()));
    const std::size_t at = out.size();
    out.resize(at + want);
    const ssize_t n = ::read(fd.get(), out.data() + at, want);
    if (n < 0) {
      out.resize(at);
      if (errno == EINTR) continue;
      return read_failed(core::errno_message(errno));
    }
    out.resize(at + static_cast<std::size_t>(n));
    if (n == 0) break;
  }
  if (out.size() > limit) return too_large(out.size());
  return out;
}

}  // namespace pallex::desktop
