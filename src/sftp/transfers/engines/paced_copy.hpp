#pragma once
// The copy loops of the single-file engines: our pipelined reads and writes
// (many requests in flight, local file work behind or ahead of them on the
// blocking pool) with a transfer's steps taken for every request of at most
// 64 KiB: the stop flags and the throttle's grant before it goes out, and,
// once the other side has confirmed its bytes (a WRITE acknowledged, read data
// written to the partial), the transfer's count and, at most every 80 ms, a
// "transferring" progress. The count never includes bytes still in flight.
// Every WRITE names its offset: the resume offset plus the bytes before it.

#include "core/result.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/registry/transfer_entry.hpp"

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pallex::sftp {

// A transfer's per-request steps.
class CopyPacer {
 public:
  // What a copy of one file among many does with its confirmed count in place
  // of the single file's own (the entry's count and progress are the caller's).
  using Confirmed = std::function<void(std::uint64_t count)>;

  CopyPacer(std::shared_ptr<TransferEntry> entry, std::string event_name, std::uint64_t total);
  CopyPacer(std::shared_ptr<TransferEntry> entry, Confirmed on_confirmed);

  // Before a request of `bytes`: "cancelled" / "paused" when a flag is set,
  // then the throttle's grant (whose wait the flags also end).
  core::Task<core::Result<void>> admit(std::uint64_t bytes);
  // The flags alone.
  core::Result<void> check_stops() const;
  // The copy begins at `offset` (from the start of the file).
  void begin(std::uint64_t offset) { shown_ = offset; }
  // The confirmed bytes reached `count` (from the start of the file): the
  // entry's transferred count, and a progress when 80 ms have passed and the
  // count has moved since the last one (bytes still on their way to the disk
  // do not make a progress that repeats a count).
  void confirmed(std::uint64_t count);
  // The progress of a pause: transferred `count`, paused.
  void emit_paused(std::uint64_t count) const;

 private:
  std::shared_ptr<TransferEntry> entry_;
  std::string event_name_;
  std::string host_key_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point last_event_;
  std::uint64_t shown_ = 0;  // the count of the last progress, or where the copy began
  Confirmed on_confirmed_;
};

// How much of its data an upload keeps in flight at most, below its own
// window; the copy reads it before each WRITE, so its owner may move it while
// the copy runs (a lowered bound holds from the next WRITE, a lifted one once
// the oldest in flight is answered). A file that shares the SSH connection
// with many small ones keeps a low bound while they go: each of their requests
// waits behind every byte in flight ahead of it.
class WriteWindow {
 public:
  void bound(std::uint64_t bytes) { bytes_.store(bytes); }
  void lift() { bytes_.store(kUnbounded); }
  // WRITEs of `request_length` bytes that may be in flight: at least one, at most `depth`.
  std::size_t depth(std::size_t depth, std::uint32_t request_length) const;

 private:
  static constexpr std::uint64_t kUnbounded = ~std::uint64_t{0};
  std::atomic<std::uint64_t> bytes_{kUnbounded};
};

// How a copy ended: the confirmed count from the start of the file, and the
// failure or stop that ended it early.
struct CopyOutcome {
  std::uint64_t count = 0;
  core::Result<void> result;
  // An upload's tail requests as sent, in their order: only when the whole
  // file went out (empty after an early end).
  std::vector<SftpResult<PendingRequest>> tail = {};
  // An upload's first WRITE was answered with a refusal (a status reply), so
  // nothing of this copy was taken.
  bool first_write_refused = false;
};

// Reads the open remote file `source_path` from `offset` to its end into the
// local file `fd` at the same offsets. With `expected_size` (the size seen at
// the start) no byte past it is written: the requests stay within it, one
// request at it looks for the end, and data there ends the copy with
// "download source changed while transferring: <source_path>" (a file that
// grew, or a server that sends more than it listed, is never read on). Other
// failures: "remote read failed: <e>", "write local file failed: <e>", the
// pacer's stops. Whatever arrived before an early end is written.
core::Task<CopyOutcome> download_paced(SftpClient& client, const Handle& handle, std::uint64_t offset,
                                       std::optional<std::uint64_t> expected_size, const std::string& source_path,
                                       int fd, CopyPacer& pacer);

// Writes the local file `fd` from `offset` to `size` (its size when the copy
// began) to the open remote file at the same offsets, the first WRITE of a
// resumed copy (offset above 0) alone until it is acknowledged; a source that
// yields more ends the copy with "upload source changed while transferring;
// partial kept, target untouched" (a /proc file, a log that grows, is never
// sent on). Other failures: "read local file failed: <e>", "remote write
// failed: <e>", the pacer's stops. The requests in flight at an early end are
// still awaited, so the count holds every acknowledged byte. `tail` (requests
// about the same file: its size, its sync, its close) goes out right behind
// the last WRITE, before its acknowledgements are awaited; the server takes a
// file's requests in the order they come, so they see every byte written.
// `whole`, given with offset 0, is the file's bytes to its end, read already
// (a small file read with its open): the copy sends them and reads nothing.
// `tail_sent` is called (on the session's executor) once the tail is out,
// before the acknowledgements are awaited; never when the copy ends early.
// `window`, when given, bounds the WRITEs in flight below the copy's own
// window while the copy runs.
core::Task<CopyOutcome> upload_paced(SftpClient& client, const Handle& handle, std::uint64_t offset, int fd,
                                     std::uint64_t size, CopyPacer& pacer, std::vector<wire::Writer> tail = {},
                                     std::optional<std::span<const std::uint8_t>> whole = std::nullopt,
                                     std::function<void()> tail_sent = {},
                                     std::shared_ptr<const WriteWindow> window = {});

}  // namespace pallex::sftp
