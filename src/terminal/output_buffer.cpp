/*
 * Keeps a backend's output as numbered chunks, turns chunks and attach snapshots into JSON, and
 * counts what the subscribed consumer has yet to acknowledge. push_output_chunk numbers each text
 * and evicts the oldest beyond the limits, and snapshot_output_after copies out what a late attach
 * missed. Sent batches enter the in-flight queue through record_in_flight, acknowledge takes them
 * out, and window_full compares the bytes left with a window. Storing an exit code drops the
 * consumer and makes later pushes return nothing.
 */
#include "terminal/output_buffer.hpp"

#include "core/clock.hpp"
#include "terminal/json_text.hpp"
#include "terminal/limits.hpp"

#include <algorithm>
#include <chrono>

namespace pallex::terminal {

// ---- JSON forms ----

core::Json OutputChunk::to_json() const {
  core::Json j = core::Json::object();
  j["seq"] = seq;
  j["data"] = data;
  j["timestamp"] = timestamp;
  return j;
}

void append_output_chunk_json(std::string& out, const OutputChunk& chunk) {
  out.append("{\"seq\":");
  out.append(std::to_string(chunk.seq));
  out.append(",\"data\":");
  append_json_string(out, chunk.data);
  out.append(",\"timestamp\":");
  out.append(std::to_string(chunk.timestamp));
  out.push_back('}');
}

std::string output_chunks_json(std::span<const OutputChunk> chunks) {
  std::size_t size = 2;
  // The fixed text of one chunk is 32 bytes with its comma, which leaves 32 for the two numbers.
  // Escapes in the data can still make the string outgrow this estimate.
  for (const auto& c : chunks) size += c.data.size() + 64;
  std::string out;
  out.reserve(size);
  out.push_back('[');
  for (std::size_t i = 0; i < chunks.size(); ++i) {
    if (i) out.push_back(',');
    append_output_chunk_json(out, chunks[i]);
  }
  out.push_back(']');
  return out;
}

core::Json serialize_attach_snapshot(const AttachSnapshot& s) {
  core::Json j = core::Json::object();
  j["backendId"] = s.backend_id;
  j["headSeq"] = s.head_seq;
  if (s.first_seq) j["firstSeq"] = *s.first_seq;
  j["truncated"] = s.truncated;
  core::Json chunks = core::Json::array();
  for (const auto& c : s.chunks) chunks.push_back(c.to_json());
  j["chunks"] = std::move(chunks);
  j["running"] = s.running;
  if (s.exit_code) j["exitCode"] = *s.exit_code;
  return j;
}

// ---- consumer state ----

void OutputConsumerState::reset_locked() {
  // Swapping with an empty deque also gives its memory back, which clear need not do.
  // last_sent_seq_ is left as it is, so a new subscriber can still acknowledge chunks sent before
  // it came.
  std::deque<std::pair<std::uint64_t, std::uint64_t>>().swap(in_flight_);
  consumer_id_.reset();
  acked_seq_ = 0;
  in_flight_bytes_ = 0;
}

void OutputConsumerState::subscribe(std::string consumer_id) {
  {
    std::lock_guard lock(mutex_);
    reset_locked();
    consumer_id_ = std::move(consumer_id);
  }
  // Notified after the lock is released, so a woken pump does not find mutex_ still held here.
  wakeup.notify();
}

void OutputConsumerState::acknowledge(std::string_view consumer_id, std::uint64_t seq) {
  {
    std::lock_guard lock(mutex_);
    if (!consumer_id_ || *consumer_id_ != consumer_id) return;
    // Nothing past what was sent can have been received: a larger number
    // would let every later chunk pass as acknowledged.
    seq = std::min(seq, last_sent_seq_);
    if (seq > acked_seq_) acked_seq_ = seq;
    // With chunks 5, 6 and 7 of 100 bytes each in flight, acknowledging 6 removes two entries and
    // leaves 100 bytes.
    while (!in_flight_.empty() && in_flight_.front().first <= acked_seq_) {
      in_flight_bytes_ -= in_flight_.front().second;
      in_flight_.pop_front();
    }
  }
  wakeup.notify();
}

void OutputConsumerState::detach(std::string_view consumer_id) {
  {
    std::lock_guard lock(mutex_);
    if (consumer_id_ && *consumer_id_ == consumer_id) reset_locked();
  }
  wakeup.notify();
}

void OutputConsumerState::clear() {
  {
    std::lock_guard lock(mutex_);
    reset_locked();
  }
  wakeup.notify();
}

bool OutputConsumerState::window_full(std::uint64_t window) const {
  std::lock_guard lock(mutex_);
  // Without a subscriber the window never counts as full, so output does not wait for an
  // acknowledgement nobody will send.
  return consumer_id_.has_value() && in_flight_bytes_ >= window;
}

void OutputConsumerState::record_in_flight(std::span<const OutputChunk> batch) {
  std::lock_guard lock(mutex_);
  // Updated even when nobody is subscribed, because acknowledge caps its number at this value.
  for (const auto& c : batch) last_sent_seq_ = std::max(last_sent_seq_, c.seq);
  if (!consumer_id_) return;
  for (const auto& c : batch) {
    if (c.seq <= acked_seq_) continue;
    in_flight_.emplace_back(c.seq, c.data.size());
    in_flight_bytes_ += c.data.size();
  }
}

OutputConsumerState::View OutputConsumerState::view() const {
  std::lock_guard lock(mutex_);
  return {consumer_id_, acked_seq_, in_flight_bytes_, in_flight_.size()};
}

void clear_output_consumer(OutputConsumerState& consumer) { consumer.clear(); }

void clear_output_consumer(TerminalOutputBuffer& buffer) { buffer.consumer()->clear(); }

// ---- buffer ----

TerminalOutputBuffer::TerminalOutputBuffer(std::string backend_id)
    : backend_id_(std::move(backend_id)),
      consumer_(std::make_shared<OutputConsumerState>()),
      byte_limit_(kOutputRingByteLimit) {}

std::uint64_t TerminalOutputBuffer::total_bytes() const {
  std::lock_guard lock(ring_mutex_);
  return total_bytes_;
}

std::size_t TerminalOutputBuffer::chunk_count() const {
  std::lock_guard lock(ring_mutex_);
  return chunks_.size();
}

std::unique_ptr<TerminalOutputBuffer> new_output_buffer(std::string backend_id) {
  return std::make_unique<TerminalOutputBuffer>(std::move(backend_id));
}

std::optional<OutputChunk> push_output_chunk(TerminalOutputBuffer& b, std::string text) {
  // The exit lock is already free again after this check. It stays true until the chunk is stored
  // because the caller holds the buffer lock, which set_output_exit_code needs too.
  if (output_exit_code(b)) return std::nullopt;
  OutputChunk chunk;
  chunk.timestamp = core::unix_time_ms();
  // The ring's copy is made, and the evicted text freed, outside the ring lock:
  // attaches and the page's acknowledgements wait for nothing but the bookkeeping.
  OutputChunk kept{0, text, chunk.timestamp};
  chunk.data = std::move(text);
  std::vector<std::string> evicted;
  {
    std::lock_guard lock(b.ring_mutex_);
    chunk.seq = kept.seq = b.next_seq_++;
    b.last_seq_ = chunk.seq;
    b.total_bytes_ += kept.data.size();
    b.chunks_.push_back(std::move(kept));
    // The size check keeps the newest chunk even when it alone exceeds the byte limit: a 9 MiB
    // chunk evicts everything before it and stays.
    while ((b.total_bytes_ > b.byte_limit_ || b.chunks_.size() > kOutputRingChunkLimit) && b.chunks_.size() >= 2) {
      b.total_bytes_ -= b.chunks_.front().data.size();
      evicted.push_back(std::move(b.chunks_.front().data));
      b.chunks_.pop_front();
    }
  }
  return chunk;
}

void set_output_exit_code(TerminalOutputBuffer& b, std::int32_t code) {
  clear_output_consumer(*b.consumer_);
  std::lock_guard lock(b.exit_mutex_);
  if (!b.exit_code_) b.exit_code_ = code;
}

std::optional<std::int32_t> output_exit_code(const TerminalOutputBuffer& b) {
  std::lock_guard lock(b.exit_mutex_);
  return b.exit_code_;
}

bool output_is_running(const TerminalOutputBuffer& b) { return !output_exit_code(b).has_value(); }

AttachSnapshot snapshot_output_after(const TerminalOutputBuffer& b, std::optional<std::uint64_t> after_seq) {
  AttachSnapshot s;
  s.backend_id = b.backend_id_;
  {
    std::lock_guard lock(b.ring_mutex_);
    // The number the next chunk will get, one past the newest; 1 while nothing has been pushed.
    s.head_seq = b.next_seq_;
    std::size_t skip = 0;
    if (!b.chunks_.empty()) {
      const std::uint64_t first = b.chunks_.front().seq;
      s.first_seq = first;
      // Numbering starts at 1, so a first kept chunk of 2 or more means older ones were evicted.
      // This does not depend on after_seq.
      s.truncated = first >= 2;
      // With chunks 10 to 14 kept, after_seq 11 skips 11 - 10 + 1 = 2 and copies 12 to 14. An
      // after_seq of 20 would skip 11, so the count is capped at 5 and nothing is copied.
      if (after_seq && *after_seq >= first)
        skip = static_cast<std::size_t>(std::min<std::uint64_t>(b.chunks_.size(), *after_seq - first + 1));
    }
    s.chunks.reserve(b.chunks_.size() - skip);
    s.chunks.assign(b.chunks_.begin() + static_cast<std::ptrdiff_t>(skip), b.chunks_.end());
  }
  // One read, so a snapshot never says "running" together with an exit code.
  s.exit_code = output_exit_code(b);
  s.running = !s.exit_code.has_value();
  return s;
}

}  // namespace pallex::terminal
