#pragma once
// The output pump: one task per terminal backend that carries the chunks its
// reader pushed into the output buffer to the page, as events of JSON arrays
// of chunks. It gathers batches (64 KiB, 128 chunks or 2 ms, whichever comes
// first) and stops sending while the subscribed consumer has 256 KiB or more
// unacknowledged; then its queue of 16 chunks fills and the reader's send
// waits, which stalls the backend itself. Nothing is dropped on this path.

#include "core/runtime.hpp"
#include "terminal/output_buffer.hpp"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

namespace pallex::terminal {

class OutputPumpCompletion;
class OutputChunkSender;
class OutputPumpHandle;
struct OutputPump;
OutputPump spawn_output_pump(std::string event_name, std::shared_ptr<OutputConsumerState> consumer);
void finish_output_pump_blocking(OutputChunkSender sender, OutputPumpHandle handle);
core::Task<void> finish_output_pump(OutputChunkSender sender, OutputPumpHandle handle);

// One place kept in a pump's queue for a chunk not read yet (a reader task
// reserves it before it reads its backend, so that what it reads always fits).
// Given back unused when dropped.
class OutputChunkSlot {
 public:
  OutputChunkSlot(OutputChunkSlot&& other) noexcept : life_(std::exchange(other.life_, nullptr)) {}
  OutputChunkSlot& operator=(OutputChunkSlot&& other) noexcept;
  OutputChunkSlot(const OutputChunkSlot&) = delete;
  OutputChunkSlot& operator=(const OutputChunkSlot&) = delete;
  ~OutputChunkSlot();

  // Fills the place without waiting and uses it up; false when the pump has ended.
  bool send(OutputChunk chunk) &&;

 private:
  friend class OutputChunkSender;
  struct Life;
  explicit OutputChunkSlot(std::shared_ptr<void> life) : life_(std::move(life)) {}
  std::shared_ptr<void> life_;
};

// The reader's end of a pump's queue. Copies share one registration: the queue
// closes when the last copy is dropped or reset, and the pump then drains it and ends.
class OutputChunkSender {
 public:
  OutputChunkSender() = default;

  // Waits for room (blocking this thread); false when the pump has ended. For reader threads only.
  bool send_blocking(OutputChunk chunk) const;
  // Waits for room; false when the pump has ended. For reader tasks.
  core::Task<bool> send(OutputChunk chunk) const;
  // Waits for room and keeps it for the next chunk; nothing when the pump has ended.
  core::Task<std::optional<OutputChunkSlot>> reserve() const;

  explicit operator bool() const { return life_ != nullptr; }
  // Drops this copy's share of the queue.
  void reset() { life_.reset(); }

 private:
  friend OutputPump spawn_output_pump(std::string, std::shared_ptr<OutputConsumerState>);
  struct Life;
  std::shared_ptr<Life> life_;
};

// The pump task: waited for by finish_output_pump_blocking.
class OutputPumpHandle {
 public:
  OutputPumpHandle() = default;
  explicit operator bool() const { return done_ != nullptr; }
  // Whether the pump has ended.
  bool finished() const;

 private:
  friend OutputPump spawn_output_pump(std::string, std::shared_ptr<OutputConsumerState>);
  friend void finish_output_pump_blocking(OutputChunkSender, OutputPumpHandle);
  friend core::Task<void> finish_output_pump(OutputChunkSender, OutputPumpHandle);
  std::shared_ptr<OutputPumpCompletion> done_;
};

struct OutputPump {
  OutputChunkSender sender;
  OutputPumpHandle handle;
};

// Starts the pump of one backend on the task runtime: it emits batches under
// `event_name` ("pty://<id>/chunk", "serial://<id>/chunk", "sshch://<id>/chunk"),
// paced by `consumer` (take it from the buffer under the buffer lock).
OutputPump spawn_output_pump(std::string event_name, std::shared_ptr<OutputConsumerState> consumer);

// Drops the sender and waits until the pump has emitted every queued chunk and
// ended. Other copies of the sender must be gone too, or this waits for them.
// For a plain thread (a backend's reader); never call it on a runtime thread.
void finish_output_pump_blocking(OutputChunkSender sender, OutputPumpHandle handle);
// The same for a reader task: waits without holding a runtime thread.
core::Task<void> finish_output_pump(OutputChunkSender sender, OutputPumpHandle handle);

// ---- finding a backend's consumer state by its id ----

// Looks an id up in one kind of backend's registry: the consumer state of its
// buffer (taken under the record's buffer lock), or nothing.
using OutputConsumerLookup = std::function<std::shared_ptr<OutputConsumerState>(const std::string& backend_id)>;

// The order in which the kinds of backend are searched.
inline constexpr int kOutputSourcePty = 0;
inline constexpr int kOutputSourceSshChannel = 1;
inline constexpr int kOutputSourceSerial = 2;

// Installs (or replaces) the lookup of one kind of backend; each subsystem
// calls it when the program starts it. Sources are searched in ascending `order`.
void register_output_consumer_source(std::string name, int order, OutputConsumerLookup lookup);
void unregister_output_consumer_source(const std::string& name);

// Searches every registered source in order: local PTYs, SSH shell channels, serial ports.
std::shared_ptr<OutputConsumerState> find_output_consumer(const std::string& backend_id);

}  // namespace pallex::terminal
