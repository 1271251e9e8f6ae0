#include "sftp/read_ahead.hpp"

#include "core/async/oneshot.hpp"
#include "sftp/iovecs.hpp"
#include "sftp/limits.hpp"

#include <fcntl.h>
#include <limits.h>
#include <sys/stat.h>
#include <sys/uio.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace pallex::sftp {

namespace async = core::async;

// Packets of one gathered read, and how it ended.
struct ReadAhead::Batch {
  std::vector<FilledWrite> writes;
  int error = 0;      // errno of a failed read
  bool end = false;   // the file ended within this batch
  bool grew = false;  // it reached the bound, and the file had a byte past it
};

struct ReadAhead::State {
  State(int f, Handle h, std::uint64_t at, std::uint32_t length)
      : fd(f), handle(std::move(h)), offset(at), request_length(length) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }
  const int fd;
  const Handle handle;
  std::uint64_t offset;  // where the next batch starts; the loop's alone
  const std::uint32_t request_length;
  std::uint64_t size_hint = 0;  // the file's size at the start: batches hold no more than it needs
  std::optional<std::uint64_t> end;  // nothing past it is read into a packet
  bool grew = false;
  int open_error = 0;
  std::optional<async::OneshotReceiver<Batch>> pending;  // the batch being read
};

namespace {

// Fills each packet's data with the file's bytes from `offset` on, in one
// gathered read (repeated for what a partial read left). Returns 0 or errno,
// and the number of bytes read.
std::pair<int, std::size_t> read_into(int fd, std::vector<iovec> iov, std::uint64_t offset) {
  std::size_t first = 0, total = 0;
  while (first < iov.size()) {
    const int count = int(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::preadv(fd, iov.data() + first, count, off_t(offset + total));
    if (n < 0) {
      if (errno == EINTR) continue;
      return {errno, total};
    }
    if (n == 0) break;
    total += std::size_t(n);
    advance_iovecs(iov, first, std::size_t(n));
  }
  return {0, total};
}

}  // namespace

ReadAhead::ReadAhead(SftpClient& client, Handle handle, int fd, std::uint64_t offset, std::uint32_t request_length,
                     std::optional<std::uint64_t> end)
    : client_(client),
      state_(std::make_shared<State>(::fcntl(fd, F_DUPFD_CLOEXEC, 0), std::move(handle), offset,
                                     std::max<std::uint32_t>(request_length, 1))) {
  if (state_->fd < 0) {
    state_->open_error = errno;
    return;
  }
  state_->end = end;
  struct stat st {};
  if (end) state_->size_hint = *end;
  else if (::fstat(state_->fd, &st) == 0 && st.st_size > 0) state_->size_hint = std::uint64_t(st.st_size);
  start_batch();
}

ReadAhead::ReadAhead(SftpClient& client, Handle handle, std::span<const std::uint8_t> whole,
                     std::uint32_t request_length)
    : client_(client),
      state_(std::make_shared<State>(-1, std::move(handle), whole.size(), std::max<std::uint32_t>(request_length, 1))) {
  auto& s = *state_;
  current_ = std::make_unique<Batch>();
  current_->end = true;
  for (std::size_t at = 0; at < whole.size(); at += s.request_length) {
    const std::size_t length = std::min<std::size_t>(s.request_length, whole.size() - at);
    FilledWrite w{client_.large_request_packet(wire::kWrite, s.handle.size() + length + 24), length};
    w.packet.string(s.handle).u64(at);
    w.packet.u32(std::uint32_t(length));
    const std::size_t data_at = w.packet.append_space(length);
    std::memcpy(w.packet.data() + data_at, whole.data() + at, length);
    current_->writes.push_back(std::move(w));
  }
}

ReadAhead::~ReadAhead() = default;

// Takes fresh packets from the session's pool here and fills them on the blocking pool.
void ReadAhead::start_batch() {
  auto& s = *state_;
  const std::uint64_t left = s.size_hint > s.offset ? s.size_hint - s.offset : 0;
  const std::size_t most = std::max<std::size_t>(1, kReadAheadBatch / s.request_length);
  // Unbounded: up to one packet past the size seen at the start, so a small
  // file takes one small batch whose short read ends it (a file that grew
  // goes on). Bounded: the packets reach the bound at most, the last one
  // shorter, and the batch that reaches it reads one byte more to see
  // whether the file still goes on.
  const std::size_t packets = s.end ? std::min<std::uint64_t>((left + s.request_length - 1) / s.request_length, most)
                                    : std::clamp<std::uint64_t>(left / s.request_length + 1, 1, most);
  auto batch = std::make_shared<Batch>();
  std::vector<std::size_t> data_at;
  std::vector<std::size_t> lengths;
  std::vector<iovec> iov;
  std::uint64_t planned = 0;
  for (std::size_t i = 0; i < packets; ++i) {
    const std::size_t length =
        s.end ? std::size_t(std::min<std::uint64_t>(s.request_length, left - planned)) : s.request_length;
    FilledWrite w{client_.large_request_packet(wire::kWrite, s.handle.size() + length + 24), 0};
    w.packet.string(s.handle).u64(s.offset + planned);
    w.packet.u32(std::uint32_t(length));
    const std::size_t at = w.packet.append_space(length);
    iov.push_back(iovec{w.packet.data() + at, length});
    data_at.push_back(at);
    lengths.push_back(length);
    planned += length;
    batch->writes.push_back(std::move(w));
  }
  const bool to_bound = s.end && planned == left;
  auto probe = std::make_shared<std::uint8_t>(0);
  if (to_bound) iov.push_back(iovec{probe.get(), 1});
  const std::uint64_t from = s.offset;
  s.offset += planned;
  auto [tx, rx] = async::make_oneshot<Batch>();
  s.pending.emplace(std::move(rx));
  core::run_blocking([state = state_, batch, data_at = std::move(data_at), lengths = std::move(lengths),
                      iov = std::move(iov), from, planned, to_bound, probe,
                      tx = std::make_shared<async::OneshotSender<Batch>>(std::move(tx))]() mutable {
    const auto [error, got] = read_into(state->fd, std::move(iov), from);
    batch->error = error;
    batch->end = error == 0 && (got < planned || to_bound);
    batch->grew = error == 0 && to_bound && got > planned;
    // A short packet carries what the file still had; packets past the end go.
    std::size_t left_over = std::min<std::uint64_t>(got, planned);
    std::size_t keep = 0;
    for (std::size_t i = 0; i < batch->writes.size() && left_over > 0; ++i, ++keep) {
      const std::size_t n = std::min(lengths[i], left_over);
      if (n < lengths[i]) {
        batch->writes[i].packet.truncate(data_at[i] + n);
        batch->writes[i].packet.patch_u32(data_at[i] - 4, std::uint32_t(n));
      }
      batch->writes[i].length = n;
      left_over -= n;
    }
    batch->writes.erase(batch->writes.begin() + std::ptrdiff_t(keep), batch->writes.end());
    tx->send(std::move(*batch));
  });
}

bool ReadAhead::grew() const { return state_->grew; }

core::Task<SftpResult<std::optional<FilledWrite>>> ReadAhead::next() {
  auto& s = *state_;
  if (s.open_error != 0)
    co_return SftpError::other("cannot read the local file: " + std::string(std::strerror(s.open_error)));
  while (!current_ || taken_ == current_->writes.size()) {
    if (current_ && (current_->end || current_->error != 0)) {
      if (current_->error != 0)
        co_return SftpError::other("cannot read the local file: " + std::string(std::strerror(current_->error)));
      s.grew = current_->grew;
      co_return std::optional<FilledWrite>();
    }
    auto received = co_await s.pending->receive();
    s.pending.reset();
    if (!received) co_return SftpError::other("cannot read the local file: the read was abandoned");
    current_ = std::make_unique<Batch>(std::move(*received));
    taken_ = 0;
    // The next batch is read while this one is sent.
    if (!current_->end && current_->error == 0) start_batch();
  }
  co_return std::optional<FilledWrite>(std::move(current_->writes[taken_++]));
}

}  // namespace pallex::sftp
