#include "platform/whole_file.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

namespace pallex::platform {
namespace {

using Kind = WholeFileError::Kind;

// The step by which a file that grew after its size was read is extended.
constexpr std::uint64_t kGrowthStep = 256 * 1024;

class Fd {
 public:
  explicit Fd(int fd) : fd_(fd) {}
  ~Fd() {
    if (fd_ >= 0) ::close(fd_);
  }
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  int get() const { return fd_; }

 private:
  int fd_;
};

WholeFileError os_failure(Kind kind, int code) { return {kind, code}; }
WholeFileError not_regular(const struct stat& st) { return {Kind::NotRegular, 0, S_ISDIR(st.st_mode)}; }
WholeFileError too_large(std::uint64_t size, std::uint64_t limit) { return {Kind::TooLarge, 0, false, size, limit}; }

}  // namespace

std::string WholeFileError::text() const {
  switch (kind) {
    case Kind::NotRegular:
      return folder ? core::errno_message(EISDIR) : "not a regular file";
    case Kind::TooLarge:
      return "file too large (" + std::to_string(size) + " bytes, limit " + std::to_string(limit) + ")";
    case Kind::NulInPath:
      return "a path with a NUL character";
    default:
      return core::errno_message(code);
  }
}

core::Result<std::string, WholeFileError> read_whole_file(const std::string& path, std::uint64_t max_bytes,
                                                          WholeFileCheck check) {
  if (path.find('\0') != std::string::npos) return WholeFileError{Kind::NulInPath};
  struct stat st {};
  if (check == WholeFileCheck::PathFirst) {
    if (::stat(path.c_str(), &st) != 0) return os_failure(Kind::Stat, errno);
    if (!S_ISREG(st.st_mode)) return not_regular(st);
    if (static_cast<std::uint64_t>(st.st_size) > max_bytes) return too_large(static_cast<std::uint64_t>(st.st_size), max_bytes);
  }
  const Fd fd(::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
  if (fd.get() < 0) return os_failure(Kind::Open, errno);
  // Judged again once open: the path may name something else by now.
  if (::fstat(fd.get(), &st) != 0) return os_failure(Kind::Stat, errno);
  if (!S_ISREG(st.st_mode)) return not_regular(st);
  const auto size = static_cast<std::uint64_t>(st.st_size);
  if (size > max_bytes) return too_large(size, max_bytes);

  // One byte more than the limit tells that the file grew past it.
  const std::uint64_t cap = max_bytes == kWholeFileNoLimit ? max_bytes : max_bytes + 1;
  // Room for the whole file and one byte: the read that finds the end needs
  // no second buffer.
  std::string out(static_cast<std::size_t>(std::min(size + 1, cap)), '\0');
  std::size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (got >= cap) break;
      out.resize(static_cast<std::size_t>(std::min<std::uint64_t>(cap, got + kGrowthStep)));
    }
    const ssize_t n = ::read(fd.get(), out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return os_failure(Kind::Read, errno);
    if (n == 0) break;
    got += static_cast<std::size_t>(n);
  }
  out.resize(got);
  if (got > max_bytes) return too_large(got, max_bytes);
  return out;
}

}  // namespace pallex::platform
