/*
 * Makes a private temporary folder, writes new files into it and deletes it with everything
 * inside. The stored path doubles as the mark of ownership: create fills it, a move hands it over
 * and empties the source, and remove does nothing when it is empty.
 */
#include "terminal/integration_folder.hpp"

#include "core/atomic_file.hpp"
#include "platform/pty.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

namespace pallex::terminal {

core::Result<IntegrationFolder> IntegrationFolder::create() {
  std::string templ = platform::temp_dir_path() + "/pallex-shell-XXXXXX";
  // mkdtemp replaces the six X's in place, so templ holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) return core::fail(core::errno_message(errno));
  IntegrationFolder folder;
  folder.path_ = std::move(templ);
  return folder;
}

IntegrationFolder& IntegrationFolder::operator=(IntegrationFolder&& o) noexcept {
  if (this != &o) {
    // The folder held so far must go before its path is overwritten, or nothing would delete it.
    remove();
    path_ = std::exchange(o.path_, {});
  }
  return *this;
}

core::Result<std::string> IntegrationFolder::write_file(const std::string& name, const std::string& content) const {
  const std::string file = path_ + "/" + name;
  const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return core::fail(core::errno_message(errno));
  std::size_t done = 0;
  while (done < content.size()) {
    const ssize_t n = ::write(fd, content.data() + done, content.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved first because close may change errno.
      const int err = errno;
      ::close(fd);
      return core::fail(core::errno_message(err));
    }
    done += static_cast<std::size_t>(n);
  }
  if (::close(fd) != 0) return core::fail(core::errno_message(errno));
  return file;
}

void IntegrationFolder::remove() {
  if (path_.empty()) return;
  // With an error code, remove_all reports filesystem errors without throwing out of the
  // destructor.
  std::error_code ec;
  std::filesystem::remove_all(path_, ec);
  path_.clear();
}

}  // namespace pallex::terminal
