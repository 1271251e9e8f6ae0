#include "sftp/byte_stream.hpp"

#include "sftp/iovecs.hpp"
#include "sftp/limits.hpp"

#include <boost/asio/as_tuple.hpp>

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>

#include <mutex>
#include <vector>

namespace pallex::sftp {

namespace {
// A write to a pipe or socket whose reader is gone must fail with EPIPE, not
// end the whole program: the signal is ignored once, process-wide.
int ignore_sigpipe() {
  static std::once_flag once;
  std::call_once(once, [] { ::signal(SIGPIPE, SIG_IGN); });
  return 0;
}
}  // namespace

struct FdByteStream::WriteEnd {
  explicit WriteEnd(int f) : fd(f) {}
  ~WriteEnd() {
    if (fd >= 0) ::close(fd);
  }
  int fd;
  std::atomic<bool> closing{false};
};

FdByteStream::FdByteStream(int read_fd, int write_fd)
    : sigpipe_ignored_(ignore_sigpipe()),
      in_(loop_.executor(), read_fd),
      // The two ends never share a descriptor, so a socket's is duplicated.
      out_(std::make_shared<WriteEnd>(write_fd == read_fd ? ::fcntl(write_fd, F_DUPFD_CLOEXEC, 0) : write_fd)) {
  const int flags = ::fcntl(out_->fd, F_GETFL);
  if (flags >= 0) (void)::fcntl(out_->fd, F_SETFL, flags | O_NONBLOCK);
}

// The loop goes on to its next lease; the session's tasks still queued there run first.
FdByteStream::~FdByteStream() = default;

asio::any_io_executor FdByteStream::executor() const { return loop_.executor(); }

// Both directions first try the descriptor at once (it is non-blocking) and only
// wait for readiness when it has nothing: while data flows, no completion goes
// through the scheduler, which saves a thread wake-up per buffer.
core::Task<SftpResult<std::size_t>> FdByteStream::read_some(std::span<std::uint8_t> buf) {
  boost::system::error_code now;
  if (!in_.non_blocking()) in_.non_blocking(true, now);
  const std::size_t got = in_.read_some(asio::buffer(buf.data(), buf.size()), now);
  if (!now) co_return got;
  if (now == asio::error::eof) co_return std::size_t{0};
  if (now != asio::error::would_block && now != asio::error::try_again) co_return SftpError::io(now.message());
  // Nothing is there: the read is tried again once the descriptor is ready
  // (an asynchronous read would first try it once more in vain).
  for (;;) {
    auto [waited] =
        co_await in_.async_wait(asio::posix::stream_descriptor::wait_read, asio::as_tuple(asio::use_awaitable));
    if (waited) co_return SftpError::io(waited.message());
    const std::size_t n = in_.read_some(asio::buffer(buf.data(), buf.size()), now);
    if (!now) co_return n;
    if (now == asio::error::eof) co_return std::size_t{0};
    if (now != asio::error::would_block && now != asio::error::try_again) co_return SftpError::io(now.message());
  }
}

namespace {

// Writes as much of `iov` as the descriptor takes now; advances `iov` past it.
// False with `error` set on a failure other than a full pipe.
bool write_now(int fd, std::vector<iovec>& iov, std::size_t& first, int& error) {
  while (first < iov.size()) {
    const int count = int(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::writev(fd, iov.data() + first, count);
    if (n < 0) {
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) error = errno;
      return error == 0;
    }
    advance_iovecs(iov, first, std::size_t(n));
  }
  return true;
}

}  // namespace

// The write is tried at once. What a full pipe does not take is written from
// the blocking pool, which waits for room in a plain poll loop: the reader of a
// pipe often frees a few kilobytes at a time, and waking a runtime task for
// each of them costs more than the copy.
core::Task<SftpResult<void>> FdByteStream::write_all(std::span<const asio::const_buffer> bufs) {
  auto end = out_;
  if (!end) co_return SftpError::io("the stream is closed");
  std::vector<iovec> iov;
  iov.reserve(bufs.size());
  for (const auto& b : bufs)
    if (b.size() > 0) iov.push_back(iovec{const_cast<void*>(b.data()), b.size()});
  std::size_t first = 0;
  int error = 0;
  if (!write_now(end->fd, iov, first, error)) co_return SftpError::io(std::strerror(error));
  if (first == iov.size()) co_return SftpResult<void>{};
  // A named job: GCC 12 destroys a temporary with a non-trivial capture twice
  // when it sits inside a co_await expression.
  auto wait_and_write = [end, &iov, &first]() -> int {
    int err = 0;
    while (first < iov.size()) {
      if (end->closing) return ECANCELED;
      pollfd p{end->fd, POLLOUT, 0};
      const int ready = ::poll(&p, 1, int(kWritePollSlice.count()));
      if (ready < 0 && errno != EINTR) return errno;
      if (ready <= 0) continue;
      if (!write_now(end->fd, iov, first, err)) return err;
    }
    return 0;
  };
  auto joined = co_await core::join_blocking_job(std::move(wait_and_write));
  if (!joined.ok()) co_return SftpError::io(joined.failure);
  if (*joined.value != 0) co_return SftpError::io(std::strerror(*joined.value));
  co_return SftpResult<void>{};
}

void FdByteStream::close() {
  boost::system::error_code ignored;
  in_.close(ignored);
  if (out_) {
    out_->closing = true;
    out_.reset();
  }
}

void enlarge_pipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize); }

}  // namespace pallex::sftp
