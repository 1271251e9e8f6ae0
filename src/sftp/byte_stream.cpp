#include "sftp/byte_stream.hpp"

#include "sftp/limits.hpp"

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/write.hpp>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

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

FdByteStream::FdByteStream(int read_fd, int write_fd)
    : sigpipe_ignored_(ignore_sigpipe()),
      strand_(asio::make_strand(core::task_executor())),
      in_(strand_, read_fd),
      // Two descriptor objects never share a descriptor, so a socket is duplicated.
      out_(strand_, write_fd == read_fd ? ::fcntl(write_fd, F_DUPFD_CLOEXEC, 0) : write_fd) {}

FdByteStream::~FdByteStream() = default;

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
  auto [ec, n] = co_await in_.async_read_some(asio::buffer(buf.data(), buf.size()), asio::as_tuple(asio::use_awaitable));
  if (ec == asio::error::eof) co_return std::size_t{0};
  if (ec) co_return SftpError::io(ec.message());
  co_return n;
}

core::Task<SftpResult<void>> FdByteStream::write_all(std::span<const asio::const_buffer> bufs) {
  boost::system::error_code now;
  if (!out_.non_blocking()) out_.non_blocking(true, now);
  std::size_t total = 0;
  for (const auto& b : bufs) total += b.size();
  const std::size_t done = out_.write_some(bufs, now);
  if (now && now != asio::error::would_block && now != asio::error::try_again) co_return SftpError::io(now.message());
  if (done == total) co_return SftpResult<void>{};
  // The rest waits for room in the pipe.
  std::vector<asio::const_buffer> rest;
  std::size_t skip = done;
  for (const auto& b : bufs) {
    if (skip >= b.size()) {
      skip -= b.size();
      continue;
    }
    rest.push_back(b + skip);
    skip = 0;
  }
  auto [ec, n] = co_await asio::async_write(out_, rest, asio::as_tuple(asio::use_awaitable));
  if (ec) co_return SftpError::io(ec.message());
  co_return SftpResult<void>{};
}

void FdByteStream::close() {
  boost::system::error_code ignored;
  in_.close(ignored);
  out_.close(ignored);
}

void enlarge_pipe(int fd) { (void)::fcntl(fd, F_SETPIPE_SZ, kPipeSize); }

}  // namespace pallex::sftp
