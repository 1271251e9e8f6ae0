/*
 * Unpacks a package by inflating it piece by piece and feeding the pieces to a tar child. One poll
 * loop serves both directions: it sends the current piece as tar takes it, asks the Inflater for
 * the next once that is gone, and collects what tar writes to standard error. The bytes fed are
 * counted against the caller's cap before they are sent. A failure on our side kills and reaps
 * tar; otherwise its exit status decides the result.
 */
#include "extensions/package_unpack.hpp"

#include "core/utf8.hpp"
#include "extensions/limits.hpp"
#include "platform/launcher.hpp"

#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>
#include <zlib.h>

#include <array>
#include <cerrno>
#include <string>

namespace pallex::extensions {
namespace {

using core::fail;

// The tar stream of a gzip file, one piece at a time; concatenated gzip
// members are read on as one stream, as gzip does.
class Inflater {
 public:
  explicit Inflater(std::string_view gz) {
    // zlib only reads the input, but its pointer is not const. The package must outlive the
    // Inflater, and its size must fit a uInt, which the 64 MiB limit in install_plugin_package
    // ensures.
    z_.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
    z_.avail_in = static_cast<uInt>(gz.size());
    // 15 is the largest window, and the added 16 makes zlib accept gzip data only.
    ok_ = inflateInit2(&z_, 15 + 16) == Z_OK;
  }
  ~Inflater() {
    if (ok_) inflateEnd(&z_);
  }
  Inflater(const Inflater&) = delete;

  // Fills `out` with the next piece; empty at the end. Fails with the reason the data is unreadable.
  core::Result<void> next(std::string& out) {
    if (!ok_) return fail("archive.extract_failed: the package cannot be inflated");
    out.resize(kPackageUnpackPieceBytes);
    z_.next_out = reinterpret_cast<Bytef*>(out.data());
    z_.avail_out = static_cast<uInt>(out.size());
    // Goes on until something came out or the stream ended: a call may consume input such as a
    // header without giving output, and an empty piece means the end to the caller.
    while (z_.avail_out == out.size() && !ended_) {
      const int rc = inflate(&z_, Z_NO_FLUSH);
      if (rc == Z_STREAM_END) {
        // Input left after a member's end is read as the next gzip member.
        if (z_.avail_in == 0)
          ended_ = true;
        else if (inflateReset(&z_) != Z_OK)
          return fail("archive.extract_failed: the package cannot be inflated");
      } else if (rc == Z_BUF_ERROR && z_.avail_in == 0) {
        return fail("archive.extract_failed: the package ends in the middle of its data");
      } else if (rc != Z_OK) {
        return fail(std::string("archive.extract_failed: the package is no gzip data: ") + (z_.msg ? z_.msg : "error"));
      }
    }
    out.resize(out.size() - z_.avail_out);
    return {};
  }

 private:
  z_stream z_{};
  bool ok_ = false;
  bool ended_ = false;
};

}  // namespace

core::Result<void> unpack_plugin_package(std::string_view package, const std::filesystem::path& into,
                                         std::uint64_t max_bytes) {
  // A socket for tar's input: a send to a tar that has stopped reading fails
  // with EPIPE instead of raising SIGPIPE.
  auto child = platform::Launcher("tar")
                   .args({"-xf", "-", "-C", into.string(), "--no-same-owner"})
                   .env("LC_ALL", "C")
                   .stdin_mode(platform::Stdio::Socket)
                   .stderr_mode(platform::Stdio::Pipe)
                   .spawn();
  if (!child) return fail("archive.command_failed: tar: " + child.error().detail.value_or(""));
  auto stop = [&](core::AppError why) {
    child->kill();
    child->wait();
    return why;
  };

  Inflater stream(package);
  std::string piece;
  std::size_t sent = 0;  // of `piece`
  std::uint64_t fed = 0;
  bool feeding = true;
  std::string errors;
  std::array<char, 4096> buf;
  const int stall_ms = static_cast<int>(extensions_timing().package_unpack_stall.count());
  for (;;) {
    if (feeding && sent == piece.size()) {
      if (auto more = stream.next(piece); !more) return stop(std::move(more).error());
      sent = 0;
      fed += piece.size();
      // The piece that crosses the cap is counted but never sent.
      if (fed > max_bytes) {
        const auto cap = std::to_string(max_bytes);
        return stop(fail("plugin package unpacked more than " + cap + " bytes: unpacking stopped"));
      }
      if (piece.empty()) {
        feeding = false;
        child->close_stdin();
      }
    }
    // poll skips a negative descriptor, so a finished side drops out; with both finished the loop
    // ends.
    pollfd fds[2] = {{feeding ? child->stdin_fd() : -1, POLLOUT, 0}, {child->stderr_fd(), POLLIN, 0}};
    if (!feeding && fds[1].fd < 0) break;
    // While feeding, the limit restarts with each wait; after that tar may take as long as it
    // needs to finish.
    const int ready = ::poll(fds, 2, feeding ? stall_ms : -1);
    if (ready < 0 && errno == EINTR) continue;
    if (ready == 0)
      return stop(fail("archive.extract_failed: tar took no input for " + std::to_string(stall_ms) + " ms"));
    if (fds[0].revents & (POLLOUT | POLLERR | POLLHUP)) {
      const ssize_t n = ::send(fds[0].fd, piece.data() + sent, piece.size() - sent, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        sent += static_cast<std::size_t>(n);
      } else if (n < 0 && errno != EAGAIN && errno != EINTR) {
        feeding = false;  // tar stopped reading: its status says why
        child->close_stdin();
      }
    }
    if (fds[1].revents & (POLLIN | POLLERR | POLLHUP)) {
      // Reading this along the way keeps tar from blocking on a full pipe while we wait for it to
      // take input.
      const ssize_t n = ::read(fds[1].fd, buf.data(), buf.size());
      if (n > 0)
        errors.append(buf.data(), static_cast<std::size_t>(n));
      else if (n == 0 || errno != EINTR)
        ::close(child->take_stderr());
    }
  }
  if (const int status = child->wait(); status != 0)
    return fail("archive.extract_failed: " + core::to_utf8_lossy(errors));
  return {};
}

}  // namespace pallex::extensions
