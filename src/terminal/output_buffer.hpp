#pragma once
// The output of one terminal backend (local PTY, SSH shell channel, serial
// port): a bounded ring of numbered, time-stamped chunks for late attaches,
// the exit code once the backend ended, and the flow-control state of the one
// page-side consumer that the output pump paces itself by.
//
// The backend's record owns its buffer behind its own mutex (the buffer lock);
// push_output_chunk, set_output_exit_code, snapshot_output_after,
// output_is_running, output_exit_code and TerminalOutputBuffer::consumer() are
// called with that lock held. Inside, the ring lock, the exit lock and the
// consumer lock are each taken alone, never two at once.

#include "core/async/wake_signal.hpp"
#include "core/json.hpp"
#include "core/utf8.hpp"

#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace pallex::terminal {

using core::decode_utf8_chunk;
using core::flush_utf8_carry;
using core::new_utf8_carry;
using core::UTF8Carry;

// One piece of decoded output.
struct OutputChunk {
  std::uint64_t seq = 0;        // consecutive per buffer, from 1
  std::string data;             // valid UTF-8
  std::uint64_t timestamp = 0;  // wall-clock ms since the Unix epoch when appended

  core::Json to_json() const;
};

// Appends the JSON form of a chunk ({"seq","data","timestamp"}) to `out`.
void append_output_chunk_json(std::string& out, const OutputChunk& chunk);
// The JSON array text of a batch of chunks, oldest first.
std::string output_chunks_json(std::span<const OutputChunk> chunks);

// The page-side consumer of one buffer and the bytes it has not acknowledged
// yet. Shared by the buffer and its pump, so the pump keeps it after the
// backend's record is gone.
class OutputConsumerState {
 public:
  // Wakes the pump; stores one pending wake when the pump is not waiting.
  core::async::WakeSignal wakeup;

  // Replaces any consumer with `consumer_id`; nothing is in flight for it yet.
  void subscribe(std::string consumer_id);
  // Cumulative acknowledgement from `consumer_id`, bounded by the last chunk
  // sent; ignored from anyone but the subscriber.
  void acknowledge(std::string_view consumer_id, std::uint64_t seq);
  // Drops the subscription when `consumer_id` is the subscriber; wakes the pump in any case.
  void detach(std::string_view consumer_id);
  // Drops any subscription and wakes the pump (clear_output_consumer).
  void clear();

  // Whether a subscribed consumer has `window` bytes or more unacknowledged.
  bool window_full(std::uint64_t window) const;
  // Counts the chunks of an emitted batch above the acknowledged point as in flight.
  void record_in_flight(std::span<const OutputChunk> batch);

  struct View {
    std::optional<std::string> consumer_id;
    std::uint64_t acked_seq = 0;
    std::uint64_t in_flight_bytes = 0;
    std::size_t in_flight_chunks = 0;
  };
  // A copy of the current state, for inspection.
  View view() const;

 private:
  void reset_locked();

  mutable std::mutex mutex_;
  std::deque<std::pair<std::uint64_t, std::uint64_t>> in_flight_;  // (seq, bytes), oldest first
  std::optional<std::string> consumer_id_;
  std::uint64_t acked_seq_ = 0;
  std::uint64_t in_flight_bytes_ = 0;
  std::uint64_t last_sent_seq_ = 0;  // the newest chunk emitted, whoever was subscribed
};

// What an attach command answers: the kept output after a point, and whether the backend still runs.
struct AttachSnapshot {
  std::string backend_id;
  std::uint64_t head_seq = 1;
  std::optional<std::uint64_t> first_seq;
  bool truncated = false;
  std::vector<OutputChunk> chunks;
  bool running = true;
  std::optional<std::int32_t> exit_code;
};

// The JSON form; "firstSeq" and "exitCode" are left out when absent.
core::Json serialize_attach_snapshot(const AttachSnapshot& snapshot);

class TerminalOutputBuffer {
 public:
  explicit TerminalOutputBuffer(std::string backend_id);
  TerminalOutputBuffer(const TerminalOutputBuffer&) = delete;
  TerminalOutputBuffer& operator=(const TerminalOutputBuffer&) = delete;

  const std::string& backend_id() const { return backend_id_; }
  // The shared consumer state, for the pump and the output commands.
  const std::shared_ptr<OutputConsumerState>& consumer() const { return consumer_; }

  // Sizes of the ring, for inspection.
  std::uint64_t total_bytes() const;
  std::size_t chunk_count() const;

 private:
  friend std::optional<OutputChunk> push_output_chunk(TerminalOutputBuffer&, std::string);
  friend void set_output_exit_code(TerminalOutputBuffer&, std::int32_t);
  friend std::optional<std::int32_t> output_exit_code(const TerminalOutputBuffer&);
  friend AttachSnapshot snapshot_output_after(const TerminalOutputBuffer&, std::optional<std::uint64_t>);

  const std::string backend_id_;
  const std::shared_ptr<OutputConsumerState> consumer_;

  mutable std::mutex ring_mutex_;
  std::deque<OutputChunk> chunks_;
  const std::uint64_t byte_limit_;
  std::uint64_t total_bytes_ = 0;
  std::uint64_t next_seq_ = 1;
  std::uint64_t last_seq_ = 0;

  mutable std::mutex exit_mutex_;
  std::optional<std::int32_t> exit_code_;
};

// A new, empty buffer with no consumer and no exit code.
std::unique_ptr<TerminalOutputBuffer> new_output_buffer(std::string backend_id);

// Appends text as the next chunk and evicts the oldest beyond the ring's
// limits (the newest always stays). Nothing, and the text dropped, once an
// exit code is stored. The returned copy goes to the recorder and the pump.
std::optional<OutputChunk> push_output_chunk(TerminalOutputBuffer& buffer, std::string text);

// Records the end of the backend: drops the consumer first (so a pump waiting
// for acknowledgements drains freely), then stores the code; the first code stored wins.
void set_output_exit_code(TerminalOutputBuffer& buffer, std::int32_t code);

// Drops the subscription of a consumer state and wakes its pump.
void clear_output_consumer(OutputConsumerState& consumer);
// The same for the buffer's own consumer state (under the buffer lock, like the other buffer operations).
void clear_output_consumer(TerminalOutputBuffer& buffer);

bool output_is_running(const TerminalOutputBuffer& buffer);
std::optional<std::int32_t> output_exit_code(const TerminalOutputBuffer& buffer);

// The kept chunks with a seq above `after_seq` (all of them when it is absent
// or older than the oldest kept), with `running` and the exit code from one read.
AttachSnapshot snapshot_output_after(const TerminalOutputBuffer& buffer, std::optional<std::uint64_t> after_seq);

}  // namespace pallex::terminal
