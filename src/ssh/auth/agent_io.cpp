/*
 * Sends and receives length-prefixed agent messages on a non-blocking socket within a deadline.
 * Reads and writes try the socket first and call wait_ready only when it would block, so the
 * deadline is checked only then. A failure may leave a message half transferred, after which the
 * stream can't be used for another.
 */
#include "ssh/auth/agent_io.hpp"

#include "ssh/auth/wire.hpp"
#include "ssh/limits.hpp"

#include <errno.h>
#include <poll.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>

namespace pallex::ssh::agent_io {
namespace {

using Failure = AgentFailure;

Failure io_failure(const char* what) { return Failure{false, std::string(what) + ": " + ::strerror(errno)}; }

core::Result<void, Failure> read_exact(int fd, std::uint8_t* out, std::size_t n, Deadline deadline) {
  std::size_t got = 0;
  while (got < n) {
    const ssize_t r = ::recv(fd, out + got, n - got, 0);
    if (r > 0) {
      got += static_cast<std::size_t>(r);
      continue;
    }
    // End of stream is a failure even before the first byte, since callers ask only for bytes they
    // must have.
    if (r == 0) return Failure{false, "connection closed by the agent"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_failure("read failed");
    if (auto ready = wait_ready(fd, POLLIN, deadline); !ready) return std::move(ready).error();
  }
  return {};
}

}  // namespace

core::Result<void, AgentFailure> wait_ready(int fd, short events, Deadline deadline) {
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return Failure{true, "timed out"};
    pollfd p{fd, events, 0};
    // The remaining time was cut to whole milliseconds, so one is added to avoid waking early: 2.7
    // ms left becomes 2, and poll waits 3. The cap keeps the value within an int; the loop then
    // works out the rest afresh.
    const int r = ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count() + 1, 1 << 30)));
    if (r > 0) return {};  // readable, writable, or an error/hang-up that the next call reports
    if (r < 0 && errno != EINTR) return io_failure("poll failed");
  }
}

core::Result<void, AgentFailure> write_message(int fd, std::span<const std::uint8_t> body, Deadline deadline) {
  std::vector<std::uint8_t> frame;
  frame.reserve(body.size() + 4);
  // Prefix and body share one buffer, so a partial send resumes at `sent` wherever it stopped; a
  // one-byte request makes a five-byte frame.
  wire::put_u32(frame, static_cast<std::uint32_t>(body.size()));
  frame.insert(frame.end(), body.begin(), body.end());
  std::size_t sent = 0;
  while (sent < frame.size()) {
    // Without MSG_NOSIGNAL, writing to an agent that has hung up would raise SIGPIPE instead of
    // returning an error.
    const ssize_t r = ::send(fd, frame.data() + sent, frame.size() - sent, MSG_NOSIGNAL);
    if (r > 0) {
      sent += static_cast<std::size_t>(r);
      continue;
    }
    if (r == 0) return Failure{false, "write accepted zero bytes"};
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) return io_failure("write failed");
    if (auto ready = wait_ready(fd, POLLOUT, deadline); !ready) return std::move(ready).error();
  }
  return {};
}

core::Result<std::vector<std::uint8_t>, AgentFailure> read_message(int fd, Deadline deadline) {
  std::uint8_t len[4];
  if (auto r = read_exact(fd, len, 4, deadline); !r) return std::move(r).error();
  const std::uint32_t n = wire::Reader(len).u32().value();
  // Checked before the allocation, so the agent's length can't ask for more than
  // kAgentMessageMaxBytes.
  if (n == 0 || n > kAgentMessageMaxBytes) return Failure{false, "invalid message length " + std::to_string(n)};
  std::vector<std::uint8_t> body(n);
  if (auto r = read_exact(fd, body.data(), n, deadline); !r) return std::move(r).error();
  return body;
}

}  // namespace pallex::ssh::agent_io
