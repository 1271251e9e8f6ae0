#include "sftp/transfers/engines/paced_copy.hpp"

#include "sftp/file_transfer.hpp"
#include "sftp/limits.hpp"
#include "sftp/read_ahead.hpp"
#include "sftp/transfers/engines/source_identity.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "sftp/write_behind.hpp"

#include <algorithm>
#include <deque>
#include <limits>

namespace pallex::sftp {

CopyPacer::CopyPacer(std::shared_ptr<TransferEntry> entry, std::string event_name, std::uint64_t total)
    : entry_(std::move(entry)),
      event_name_(std::move(event_name)),
      host_key_(transfer_host_key(*entry_)),
      total_(total),
      last_event_(std::chrono::steady_clock::now()) {}

CopyPacer::CopyPacer(std::shared_ptr<TransferEntry> entry, Confirmed on_confirmed)
    : entry_(std::move(entry)),
      host_key_(transfer_host_key(*entry_)),
      total_(0),
      last_event_(std::chrono::steady_clock::now()),
      on_confirmed_(std::move(on_confirmed)) {}

core::Task<core::Result<void>> CopyPacer::admit(std::uint64_t bytes) {
  if (auto stopped = check_stop_flags(*entry_); !stopped) co_return stopped;
  auto throttling = throttle_transfer(entry_, bytes, host_key_);
  co_return co_await std::move(throttling);
}

core::Result<void> CopyPacer::check_stops() const { return check_stop_flags(*entry_); }

void CopyPacer::confirmed(std::uint64_t count) {
  if (on_confirmed_) return on_confirmed_(count);
  entry_->transferred = count;
  if (count == shown_) return;
  const auto now = std::chrono::steady_clock::now();
  if (now - last_event_ < kTransferProgressInterval) return;
  last_event_ = now;
  shown_ = count;
  TransferProgress p;
  p.transferred = count;
  p.total = total_;
  p.stage = "transferring";
  emit_transfer_progress(event_name_, p);
}

void CopyPacer::emit_paused(std::uint64_t count) const {
  TransferProgress p;
  p.transferred = count;
  p.total = total_;
  p.paused = true;
  emit_transfer_progress(event_name_, p);
}

std::size_t WriteWindow::depth(std::size_t depth, std::uint32_t request_length) const {
  const std::uint64_t bytes = bytes_.load();
  if (bytes == kUnbounded) return depth;
  return std::size_t(std::clamp<std::uint64_t>(bytes / std::max<std::uint32_t>(request_length, 1), 1, depth));
}

namespace {

std::uint32_t copy_request_length(std::uint32_t server_length) {
  return std::clamp<std::uint32_t>(server_length, 1, kTransferCopyChunk);
}

core::AppError failed(const char* what, const SftpError& e) { return core::fail(std::string(what) + e.text()); }

// Whether a rate limit applies now: a throttled copy takes the replies that
// have come before it waits for its next grant, so its count and its
// progress move while it waits.
bool rate_limited() {
  const Limits l = current_transfer_limits();
  return l.bytes_per_second != 0 || l.host_bytes_per_second != 0;
}

core::Task<CopyOutcome> download_loop(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                      std::optional<std::uint64_t> expected_size, const std::string& source_path,
                                      int fd, CopyPacer& pacer) {
  pacer.begin(offset);
  const auto shape = pipeline_shape(copy_request_length(client.sizes().read_length), kReadPipelineBudget);
  struct InFlight {
    std::uint64_t offset;
    std::uint32_t length;
    bool probe;  // at the size seen at the start: only the end of the file may answer it
    PendingRequest request;
  };
  WriteBehind file(client, fd, offset);
  file.write_back_early();
  std::deque<InFlight> queue;
  std::uint64_t next = offset;
  std::uint64_t delivered = 0;
  // Requests stay within the size seen at the start; at it one probe looks for
  // the end. Data there means the source changed: the copy ends without it.
  const std::uint64_t limit = expected_size.value_or(std::numeric_limits<std::uint64_t>::max());
  core::Result<void> outcome;
  bool ended = false;

  // Takes the oldest request's data into the partial.
  auto take_front = [&]() -> core::Task<void> {
    InFlight front = std::move(queue.front());
    queue.pop_front();
    auto chunk = SftpClient::expect_data(co_await front.request.reply(), front.length);
    if (!chunk) {
      outcome = failed("remote read failed: ", chunk.error());
      co_return;
    }
    if (!*chunk) {
      ended = true;  // the end of the file: everything before it has been handed on
      co_return;
    }
    const std::size_t got = (*chunk)->length;
    if (front.probe) {
      client.recycle(std::move(**chunk));
      outcome = download_source_changed(source_path);
      co_return;
    }
    if (auto written = co_await file.write(std::move(**chunk)); !written) {
      outcome = failed("write local file failed: ", written.error());
      co_return;
    }
    delivered += got;
    pacer.confirmed(offset + file.written());
    if (got < front.length) {
      // A short read: the rest of this range comes before any later request's data.
      const std::uint64_t rest_at = front.offset + got;
      const auto rest_length = std::uint32_t(front.length - got);
      auto sent = co_await client.submit_read(handle, rest_at, rest_length);
      if (!sent) {
        outcome = failed("remote read failed: ", sent.error());
        co_return;
      }
      queue.push_front(InFlight{rest_at, rest_length, front.probe, std::move(*sent)});
    }
  };

  while (!ended && outcome) {
    const bool throttled = rate_limited();
    // Refilled in bursts once half the pipeline has drained (one gathered write to the channel).
    if (throttled || queue.size() <= shape.depth / 2) {
      while (queue.size() < shape.depth && !ended && outcome) {
        if (throttled)
          while (!queue.empty() && queue.front().request.ready() && !ended && outcome) co_await take_front();
        if (ended || !outcome) break;
        const bool probe = next >= limit;
        if (probe && !queue.empty()) break;  // the probe goes once everything before it is in
        const auto length =
            probe ? shape.request_length : std::uint32_t(std::min<std::uint64_t>(shape.request_length, limit - next));
        core::Result<void> admitted = pacer.check_stops();
        if (admitted && !probe) admitted = co_await pacer.admit(length);
        if (!admitted) {
          outcome = std::move(admitted).error();
          break;
        }
        auto sent = co_await client.submit_read(handle, next, length);
        if (!sent) {
          outcome = failed("remote read failed: ", sent.error());
          break;
        }
        queue.push_back(InFlight{next, length, probe, std::move(*sent)});
        next += length;
      }
    }
    if (ended || !outcome || queue.empty()) break;
    co_await take_front();
  }
  queue.clear();  // requests still in flight are forgotten
  auto flushed = co_await file.finish();
  if (outcome && !flushed) outcome = failed("write local file failed: ", flushed.error());
  const std::uint64_t count = offset + (outcome ? delivered : file.written());
  pacer.confirmed(count);
  co_return CopyOutcome{count, std::move(outcome)};
}

core::Task<CopyOutcome> upload_loop(SftpClient& client, const Handle& handle, std::uint64_t offset, int fd,
                                    std::uint64_t size, CopyPacer& pacer, std::vector<wire::Writer> tail,
                                    std::optional<std::span<const std::uint8_t>> whole,
                                    std::function<void()> tail_sent, std::shared_ptr<const WriteWindow> window) {
  pacer.begin(offset);
  const auto shape = pipeline_shape(copy_request_length(client.sizes().write_length), kWritePipelineBudget);
  std::optional<ReadAhead> reading;
  if (whole && offset == 0) reading.emplace(client, handle, *whole, shape.request_length);
  else reading.emplace(client, handle, fd, offset, shape.request_length, size);
  ReadAhead& file = *reading;
  struct InFlight {
    PendingRequest request;
    std::size_t length;
  };
  std::deque<InFlight> queue;
  std::uint64_t acked = 0;
  core::Result<void> outcome;
  std::vector<SftpResult<PendingRequest>> sent_tail;
  bool broken = false;  // an acknowledgement failed: later ones no longer count
  bool first_refused = false;

  // Takes the oldest acknowledgement; false when it reports a failure.
  auto take_front = [&]() -> core::Task<bool> {
    InFlight front = std::move(queue.front());
    queue.pop_front();
    auto done = SftpClient::expect_ok(co_await front.request.reply());
    if (broken) co_return false;
    if (!done) {
      if (outcome) outcome = failed("remote write failed: ", done.error());
      first_refused = acked == 0 && done.error().kind() == SftpErrorKind::Status;
      broken = true;
      co_return false;
    }
    acked += front.length;
    pacer.confirmed(offset + acked);
    co_return true;
  };

  // A resumed copy's first WRITE goes alone: a server that takes a file's
  // bytes only in order refuses it before the rest are on their way.
  const bool first_alone = offset > 0;
  while (outcome) {
    // The acknowledgements that are here are taken; a full window waits for its oldest.
    const std::size_t depth = window ? window->depth(shape.depth, shape.request_length) : shape.depth;
    while (!queue.empty() &&
           (queue.size() >= depth || queue.front().request.ready() || (first_alone && acked == 0)))
      if (!co_await take_front()) break;
    if (!outcome) break;
    auto write = co_await file.next();
    if (!write) {
      outcome = failed("read local file failed: ", write.error());
      break;
    }
    if (!*write) {
      if (file.grew()) {
        outcome = upload_source_changed();
        break;
      }
      for (auto& packet : tail) {
        auto submitting = client.submit(std::move(packet));
        sent_tail.push_back(co_await std::move(submitting));
      }
      if (tail_sent) tail_sent();
      break;
    }
    if (auto admitted = co_await pacer.admit((*write)->length); !admitted) {
      outcome = std::move(admitted).error();
      break;
    }
    const std::size_t n = (*write)->length;
    auto sent = co_await client.submit(std::move((*write)->packet));
    if (!sent) {
      outcome = failed("remote write failed: ", sent.error());
      broken = true;
      break;
    }
    queue.push_back(InFlight{std::move(*sent), n});
  }
  // What is in flight is awaited: after a pause or a failure of our own its
  // acknowledged bytes still count (the acknowledgements come in order).
  while (!queue.empty()) (void)co_await take_front();
  pacer.confirmed(offset + acked);
  co_return CopyOutcome{offset + acked, std::move(outcome), std::move(sent_tail), first_refused};
}

}  // namespace

core::Task<CopyOutcome> download_paced(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                       std::optional<std::uint64_t> expected_size, const std::string& source_path,
                                       int fd, CopyPacer& pacer) {
  // On the session's executor, where replies reach the loop without a thread
  // wake-up. (Named executor and task: GCC 12 may destroy a non-trivial temporary
  // inside a co_await expression twice.)
  auto session = client.executor();
  auto loop = download_loop(client, handle, offset, expected_size, source_path, fd, pacer);
  co_return co_await core::run_on(std::move(session), std::move(loop));
}

core::Task<CopyOutcome> upload_paced(SftpClient& client, const Handle& handle, std::uint64_t offset, int fd,
                                     std::uint64_t size, CopyPacer& pacer, std::vector<wire::Writer> tail,
                                     std::optional<std::span<const std::uint8_t>> whole,
                                     std::function<void()> tail_sent, std::shared_ptr<const WriteWindow> window) {
  auto session = client.executor();
  auto loop = upload_loop(client, handle, offset, fd, size, pacer, std::move(tail), whole, std::move(tail_sent),
                          std::move(window));
  co_return co_await core::run_on(std::move(session), std::move(loop));
}

}  // namespace pallex::sftp
