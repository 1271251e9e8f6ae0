/*
 * Moves file data through an open handle with several READs or WRITEs in flight. Both loops queue
 * their requests in the order sent and await the front one, so replies are handled in that order
 * even when they arrive in another. read_loop passes chunks to a sink, and write_loop pulls
 * finished packets from a source; the outer functions supply a borrowed span, an owned chunk or a
 * file descriptor for the data and run the loops on the session's executor. Client, handle, sink
 * and source are held by reference and must outlive the task. The handle is neither opened nor
 * closed here.
 */
#include "sftp/file_transfer.hpp"

#include "sftp/read_ahead.hpp"
#include "sftp/write_behind.hpp"

#include <algorithm>
#include <deque>

namespace pallex::sftp {

PipelineShape pipeline_shape(std::uint32_t request_length, std::size_t budget) {
  // A length of 0 is raised to 1, which also keeps the division below defined.
  const std::uint32_t length = std::clamp<std::uint32_t>(request_length, 1, kMaxRequestLength);
  // The depth is the number of whole requests that fit the budget: 100000 bytes at 32768 each give
  // 3, before the cap. A budget smaller than one request still gives 1, so the loops can make
  // progress.
  return PipelineShape{length, std::clamp<std::size_t>(budget / length, 1, kMaxTransferRequestsInFlight)};
}

namespace {

core::Task<SftpResult<std::uint64_t>> read_loop(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                                const OwnedChunkSink& sink) {
  const auto shape = pipeline_shape(client.sizes().read_length, kReadPipelineBudget);
  struct InFlight {
    std::uint64_t offset;
    std::uint32_t length;
    PendingRequest request;
  };
  std::deque<InFlight> queue;
  std::uint64_t next = offset;
  // Counts bytes handed to the sink, not a file position: a read starting at offset 1000 that
  // delivers 500 bytes returns 500.
  std::uint64_t delivered = 0;
  for (;;) {
    // Refilled in bursts once half the pipeline has drained: a burst reaches the
    // writer task as one gathered write instead of one wake-up per request.
    if (queue.size() <= shape.depth / 2)
      while (queue.size() < shape.depth) {
      auto sent = co_await client.submit_read(handle, next, shape.request_length);
      if (!sent) co_return std::move(sent).error();
      queue.push_back(InFlight{next, shape.request_length, std::move(*sent)});
      next += shape.request_length;
    }
    InFlight front = std::move(queue.front());
    queue.pop_front();
    auto chunk = SftpClient::expect_data(co_await front.request.reply(), front.length);
    if (!chunk) co_return std::move(chunk).error();
    // The end of the file: everything before this offset has been handed on;
    // the requests still in flight are forgotten.
    if (!*chunk) co_return delivered;
    // Taken before the chunk is moved into the sink, because the total and the short-read test
    // still need it.
    const std::size_t got = (*chunk)->length;
    if (auto r = co_await sink(std::move(**chunk)); !r) co_return std::move(r).error();
    delivered += got;
    if (got < front.length) {
      // A short read: the rest of this range comes before any later request's data.
      const std::uint64_t rest_at = front.offset + got;
      const auto rest_length = std::uint32_t(front.length - got);
      auto sent = co_await client.submit_read(handle, rest_at, rest_length);
      if (!sent) co_return std::move(sent).error();
      // Put at the front to keep the bytes in file order. If a READ of 100 bytes at 0 brings 60, a
      // READ of 40 at 60 is awaited next, ahead of the one at 100; `next` stays as it is, since
      // the later ranges are already on their way.
      queue.push_front(InFlight{rest_at, rest_length, std::move(*sent)});
    }
  }
}

// The next WRITE to send, or nothing at the end of the data.
using WriteSource = std::function<core::Task<SftpResult<std::optional<FilledWrite>>>()>;

// Sends what `next` yields and returns the byte count once the replies have confirmed it. On an
// early error the queued requests are forgotten, though the server may still carry them out, so
// the remote file can hold data beyond the failed write.
core::Task<SftpResult<std::uint64_t>> write_loop(SftpClient& client, std::size_t depth, const WriteSource& next) {
  std::deque<PendingRequest> queue;
  std::uint64_t written = 0;
  for (;;) {
    // Waiting for the oldest reply before fetching more data keeps at most `depth` WRITEs in
    // flight.
    if (queue.size() >= depth) {
      auto done = SftpClient::expect_ok(co_await queue.front().reply());
      queue.pop_front();
      if (!done) co_return std::move(done).error();
    }
    auto write = co_await next();
    if (!write) co_return std::move(write).error();
    if (!*write) break;
    // Read before the packet is moved out. The count runs ahead of the replies, which is why it is
    // returned only after the drain below.
    const std::size_t n = (*write)->length;
    auto sent = co_await client.submit(std::move((*write)->packet));
    if (!sent) co_return std::move(sent).error();
    queue.push_back(std::move(*sent));
    written += n;
  }
  // The end of the data is not the end of the work: a refusal of one of the last WRITEs, a full
  // disk for example, shows up only in these replies.
  while (!queue.empty()) {
    auto done = SftpClient::expect_ok(co_await queue.front().reply());
    queue.pop_front();
    if (!done) co_return std::move(done).error();
  }
  co_return written;
}

core::Task<SftpResult<std::uint64_t>> write_from_source(SftpClient& client, const Handle& handle,
                                                        std::uint64_t offset, const ChunkSource& source) {
  const auto shape = pipeline_shape(client.sizes().write_length, kWritePipelineBudget);
  std::uint64_t position = offset;
  // The lambda uses this frame's variables by reference, which is sound because write_loop is
  // awaited here. It is called again only after its previous task has ended, so `position` needs
  // no lock.
  WriteSource next = [&]() -> core::Task<SftpResult<std::optional<FilledWrite>>> {
    // The data is read straight into the packet that carries it.
    auto packet = client.large_request_packet(wire::kWrite, handle.size() + shape.request_length + 24);
    packet.string(handle).u64(position);
    const std::size_t length_at = packet.size();
    // The data length comes before the data but is not known yet; this zero holds its place until
    // patch_u32.
    packet.u32(0);
    const std::size_t data_at = packet.append_space(shape.request_length);
    auto filled = co_await source(std::span<std::uint8_t>(packet.data() + data_at, shape.request_length));
    if (!filled) co_return std::move(filled).error();
    // A source that reports more than the span it was given is cut to the span's size.
    const std::size_t n = std::min<std::size_t>(*filled, shape.request_length);
    if (n == 0) co_return std::optional<FilledWrite>();
    // A partly filled packet goes out short, and the next one starts right behind its data: 300
    // bytes at position 1000 put the next WRITE at 1300. Only a fill of 0 bytes ends the transfer.
    packet.truncate(data_at + n);
    packet.patch_u32(length_at, std::uint32_t(n));
    position += n;
    co_return std::optional<FilledWrite>(FilledWrite{std::move(packet), n});
  };
  co_return co_await write_loop(client, shape.depth, next);
}

core::Task<SftpResult<std::uint64_t>> write_from_file(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                                      int fd) {
  const auto shape = pipeline_shape(client.sizes().write_length, kWritePipelineBudget);
  // Lives in this frame until write_loop has returned, as the source below refers to it.
  ReadAhead file(client, handle, fd, offset, shape.request_length);
  WriteSource next = [&file] { return file.next(); };
  co_return co_await write_loop(client, shape.depth, next);
}

}  // namespace

core::Task<SftpResult<std::uint64_t>> read_pipelined(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                                     const ChunkSink& sink) {
  // Lends the sink a view of the chunk and takes the buffer back when the sink's task ends, also
  // after a failure. The sink must copy what it wants to keep, since the next reply may reuse the
  // buffer.
  OwnedChunkSink lending = [&](ReadChunk chunk) -> core::Task<SftpResult<void>> {
    auto r = co_await sink(chunk.data());
    client.recycle(std::move(chunk));
    co_return r;
  };
  co_return co_await read_pipelined_chunks(client, handle, offset, lending);
}

core::Task<SftpResult<std::uint64_t>> read_pipelined_chunks(SftpClient& client, const Handle& handle,
                                                            std::uint64_t offset, const OwnedChunkSink& sink) {
  // Run on the session's executor, where replies reach the loop without a thread
  // wake-up. (The executor is named: GCC 12 may destroy a non-trivial temporary
  // inside a co_await expression twice.)
  auto session = client.executor();
  co_return co_await core::run_on(std::move(session), read_loop(client, handle, offset, sink));
}

core::Task<SftpResult<std::uint64_t>> read_pipelined_to_file(SftpClient& client, const Handle& handle,
                                                             std::uint64_t offset, int fd) {
  WriteBehind file(client, fd, offset);
  OwnedChunkSink sink = [&file](ReadChunk chunk) { return file.write(std::move(chunk)); };
  auto read = co_await read_pipelined_chunks(client, handle, offset, sink);
  // Awaited even when the read failed, so that the file writer is finished before it goes out of
  // scope.
  auto written = co_await file.finish();
  // A failed read is reported ahead of a failed write. The count of a good read is returned only
  // when finish() succeeded too.
  if (!read) co_return read;
  if (!written) co_return std::move(written).error();
  co_return read;
}

core::Task<SftpResult<std::uint64_t>> write_pipelined(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                                      const ChunkSource& source) {
  auto session = client.executor();
  co_return co_await core::run_on(std::move(session), write_from_source(client, handle, offset, source));
}

core::Task<SftpResult<std::uint64_t>> write_pipelined_from_file(SftpClient& client, const Handle& handle,
                                                                std::uint64_t offset, int fd) {
  auto session = client.executor();
  co_return co_await core::run_on(std::move(session), write_from_file(client, handle, offset, fd));
}

}  // namespace pallex::sftp
