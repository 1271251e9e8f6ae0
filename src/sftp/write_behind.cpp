#include "sftp/write_behind.hpp"

#include "core/async/oneshot.hpp"
#include "sftp/iovecs.hpp"
#include "sftp/limits.hpp"

#include <fcntl.h>
#include <limits.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallex::sftp {

namespace async = core::async;

struct WriteBehind::State {
  State(int f, std::uint64_t at) : fd(f), offset(at) {}
  ~State() {
    if (fd >= 0) ::close(fd);
  }

  const int fd;
  std::uint64_t offset;  // where the next batch goes; the job's alone while it runs
  std::atomic<std::uint64_t> bytes_written{0};
  std::atomic<bool> write_back{false};
  std::mutex mutex;
  std::vector<ReadChunk> queued;  // not yet taken by the job, in file order
  std::size_t queued_bytes = 0;
  std::size_t unwritten_bytes = 0;  // queued or being written
  std::vector<ReadChunk> written;   // buffers for the session to take back
  bool job_running = false;
  bool abandoned = false;
  int error = 0;  // errno of the first failed write
  // Someone waits for the job to end its present batch.
  std::optional<async::OneshotSender<bool>> progress;
};

namespace {

// Writes every buffer of `iov` at `offset`: 0, or the errno of the failure.
int write_all_at(int fd, std::vector<iovec>& iov, std::uint64_t offset) {
  std::size_t first = 0;
  while (first < iov.size()) {
    const int count = int(std::min<std::size_t>(iov.size() - first, IOV_MAX));
    const ssize_t n = ::pwritev(fd, iov.data() + first, count, off_t(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return errno;
    }
    if (n == 0) return EIO;
    offset += std::uint64_t(n);
    advance_iovecs(iov, first, std::size_t(n));
  }
  return 0;
}

SftpError write_error(int error) {
  return SftpError::other("cannot write the local file: " + std::string(std::strerror(error)));
}

}  // namespace

WriteBehind::WriteBehind(SftpClient& client, int fd, std::uint64_t offset)
    : client_(client), state_(std::make_shared<State>(::fcntl(fd, F_DUPFD_CLOEXEC, 0), offset)) {
  if (state_->fd < 0) state_->error = errno;
}

WriteBehind::~WriteBehind() {
  std::lock_guard lock(state_->mutex);
  state_->abandoned = true;
}

// The job writes what has queued, a batch per gathered write, for as long as
// anything is queued; then it ends, and the next chunk starts another.
void WriteBehind::run_job(std::shared_ptr<State> s) {
  std::vector<ReadChunk> batch;
  std::vector<iovec> iov;
  for (;;) {
    std::optional<async::OneshotSender<bool>> waiter;
    {
      std::lock_guard lock(s->mutex);
      for (auto& chunk : batch) {
        s->unwritten_bytes -= chunk.length;
        s->written.push_back(std::move(chunk));
      }
      batch.clear();
      waiter.swap(s->progress);
      if (s->error != 0 || s->abandoned) {
        // Nothing more is written; the buffers still go back.
        for (auto& chunk : s->queued) s->written.push_back(std::move(chunk));
        s->queued.clear();
        s->queued_bytes = s->unwritten_bytes = 0;
      }
      if (s->queued.empty()) s->job_running = false;
      // At most a batch at a time, oldest first: data written soon after it
      // arrived is still in the processor's cache, and the copy into the page
      // cache costs half as much as from memory.
      std::size_t taken = 0, taken_bytes = 0;
      while (taken < s->queued.size() && taken_bytes < kWriteBehindBatch) taken_bytes += s->queued[taken++].length;
      batch.assign(std::make_move_iterator(s->queued.begin()), std::make_move_iterator(s->queued.begin() + taken));
      s->queued.erase(s->queued.begin(), s->queued.begin() + taken);
      s->queued_bytes -= taken_bytes;
    }
    if (waiter) waiter->send(true);
    if (batch.empty()) return;
    iov.clear();
    std::size_t bytes = 0;
    for (const auto& chunk : batch) {
      const auto data = chunk.data();
      iov.push_back(iovec{const_cast<std::uint8_t*>(data.data()), data.size()});
      bytes += data.size();
    }
    if (const int error = write_all_at(s->fd, iov, s->offset); error != 0) {
      std::lock_guard lock(s->mutex);
      s->error = error;
    } else {
      if (s->write_back.load()) (void)::sync_file_range(s->fd, off_t(s->offset), off_t(bytes), SYNC_FILE_RANGE_WRITE);
      s->offset += bytes;
      s->bytes_written += bytes;
    }
  }
}

void WriteBehind::start_job() {
  core::run_blocking([s = state_] { run_job(s); });
}

void WriteBehind::recycle_written() {
  {
    std::lock_guard lock(state_->mutex);
    recycling_.swap(state_->written);
  }
  for (auto& chunk : recycling_) client_.recycle(std::move(chunk));
  recycling_.clear();
}

core::Task<SftpResult<void>> WriteBehind::write(ReadChunk chunk) {
  auto& s = *state_;
  recycle_written();
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    if (s.error != 0) co_return write_error(s.error);
    s.queued_bytes += chunk.length;
    s.unwritten_bytes += chunk.length;
    s.queued.push_back(std::move(chunk));
    // A job is running whenever the queue is full, since the batch is smaller.
    start = !s.job_running && s.queued_bytes >= kWriteBehindBatch;
    if (start) s.job_running = true;
  }
  if (start) start_job();
  co_return co_await wait_while([](const State& st) { return st.unwritten_bytes >= kWriteBehindLimit; });
}

core::Task<SftpResult<void>> WriteBehind::finish() {
  auto& s = *state_;
  bool start = false;
  {
    std::lock_guard lock(s.mutex);
    start = !s.job_running && !s.queued.empty();
    if (start) s.job_running = true;
  }
  if (start) start_job();
  auto done = co_await wait_while([](const State& st) { return st.job_running; });
  recycle_written();
  co_return done;
}

std::uint64_t WriteBehind::written() const { return state_->bytes_written.load(); }

void WriteBehind::write_back_early() { state_->write_back = true; }

core::Task<SftpResult<void>> WriteBehind::wait_while(bool (*busy)(const State&)) {
  for (;;) {
    std::optional<async::OneshotReceiver<bool>> progress;
    {
      std::lock_guard lock(state_->mutex);
      if (state_->error != 0) co_return write_error(state_->error);
      if (!busy(*state_)) co_return SftpResult<void>{};
      auto [tx, rx] = async::make_oneshot<bool>();
      state_->progress.emplace(std::move(tx));
      progress.emplace(std::move(rx));
    }
    (void)co_await progress->receive();
    recycle_written();
  }
}

}  // namespace pallex::sftp
