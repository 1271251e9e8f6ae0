#include "terminal/output_pump.hpp"

#include "core/async/bounded_queue.hpp"
#include "core/events.hpp"
#include "terminal/limits.hpp"

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

namespace pallex::terminal {

// The bounded queue between a backend's reader and its pump.
using OutputChunkQueue = core::async::BoundedQueue<OutputChunk>;

// Set once when the pump task has ended; waited for by the reader's thread.
class OutputPumpCompletion {
 public:
  void set() {
    std::vector<std::shared_ptr<core::async::WakeChannel>> w;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      w = waiters_.take_locked();
    }
    cv_.notify_all();
    core::async::Notifier::wake(w);
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  void wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }
  core::Task<void> wait() {
    co_await core::async::wait_until(mutex_, waiters_, [&] { return done_; }, true);
  }

 private:
  std::mutex mutex_;
  core::async::Notifier waiters_;
  std::condition_variable cv_;
  bool done_ = false;
};

// ---- sender and handle ----

struct OutputChunkSender::Life {
  explicit Life(std::shared_ptr<OutputChunkQueue> q) : queue(std::move(q)) {}
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;
  ~Life() { queue->close(); }
  const std::shared_ptr<OutputChunkQueue> queue;
};

bool OutputChunkSender::send_blocking(OutputChunk chunk) const {
  return life_ && life_->queue->send_blocking(std::move(chunk));
}

core::Task<bool> OutputChunkSender::send(OutputChunk chunk) const {
  if (!life_) co_return false;
  co_return co_await life_->queue->send(std::move(chunk));
}

// A reserved place: the sender's share of the queue, so the queue stays open while it is held.
struct OutputChunkSlot::Life {
  std::shared_ptr<void> sender;  // the sender's share of the queue
  OutputChunkQueue* queue = nullptr;
  bool used = false;
  ~Life() {
    if (!used) queue->release_reservation();
  }
};

OutputChunkSlot& OutputChunkSlot::operator=(OutputChunkSlot&& other) noexcept {
  if (this != &other) life_ = std::exchange(other.life_, nullptr);
  return *this;
}

OutputChunkSlot::~OutputChunkSlot() = default;

bool OutputChunkSlot::send(OutputChunk chunk) && {
  auto life = std::static_pointer_cast<Life>(std::exchange(life_, nullptr));
  if (!life) return false;
  life->used = true;
  return life->queue->send_reserved(std::move(chunk));
}

core::Task<std::optional<OutputChunkSlot>> OutputChunkSender::reserve() const {
  if (!life_ || !co_await life_->queue->reserve()) co_return std::nullopt;
  auto slot = std::make_shared<OutputChunkSlot::Life>();
  slot->sender = life_;
  slot->queue = life_->queue.get();
  co_return OutputChunkSlot(std::move(slot));
}

bool OutputPumpHandle::finished() const { return !done_ || done_->done(); }

// ---- the pump ----

namespace {

core::Task<void> run_output_pump(std::string event_name, std::shared_ptr<OutputChunkQueue> queue,
                                 std::shared_ptr<OutputConsumerState> consumer,
                                 std::shared_ptr<OutputPumpCompletion> completion) {
  // However the task ends, later sends fail and finish_output_pump_blocking returns.
  struct End {
    OutputChunkQueue& queue;
    OutputPumpCompletion& completion;
    ~End() {
      queue.close_and_discard();
      completion.set();
    }
  } end{*queue, *completion};

  using Clock = std::chrono::steady_clock;
  std::vector<OutputChunk> batch;
  // When the pump last took a chunk (or started): a first chunk after a quiet gap goes out at once.
  auto last_taken = Clock::now();
  for (;;) {
    auto first = co_await queue->receive();
    if (!first) co_return;

    const auto arrived = Clock::now();
    const bool after_quiet = arrived - last_taken >= terminal_timing().output_quiet_gap;
    batch.clear();
    std::size_t bytes = first->data.size();
    batch.push_back(std::move(*first));
    const auto deadline = arrived + terminal_timing().output_batch_window;
    const auto fits = [&](const OutputChunk& chunk) {
      if (bytes >= kOutputBatchMaxBytes || batch.size() >= kOutputBatchMaxChunks) return false;
      bytes += chunk.data.size();
      return true;
    };
    while (bytes < kOutputBatchMaxBytes && batch.size() < kOutputBatchMaxChunks) {
      // Whatever is queued already comes in one go; the timer only for what is still to come.
      if (queue->try_receive_while(batch, fits)) continue;
      if (after_quiet) break;
      auto next = co_await queue->receive_until(deadline);
      if (!next) break;
      bytes += next->data.size();
      batch.push_back(std::move(*next));
    }
    last_taken = Clock::now();

    // A wake from an ack, a detach or the backend's end between the check and
    // the wait stays pending in the signal, so none is lost.
    // The awaited value is named and the loop braced: g++ 12 compiles a braceless
    // loop whose body co_awaits to a trap.
    while (consumer->window_full(kOutputAckWindowBytes)) {
      const bool woken = co_await consumer->wakeup.wait();
      if (!woken) co_return;
    }

    consumer->record_in_flight(batch);
    if (!core::emit_event_text(event_name, output_chunks_json(batch))) clear_output_consumer(*consumer);
  }
}

}  // namespace

OutputPump spawn_output_pump(std::string event_name, std::shared_ptr<OutputConsumerState> consumer) {
  auto queue = std::make_shared<OutputChunkQueue>(kOutputQueueCapacity);
  auto completion = std::make_shared<OutputPumpCompletion>();
  OutputPump pump;
  pump.sender.life_ = std::make_shared<OutputChunkSender::Life>(queue);
  pump.handle.done_ = completion;
  core::spawn_task(run_output_pump(std::move(event_name), std::move(queue), std::move(consumer), completion),
                   "output pump");
  return pump;
}

void finish_output_pump_blocking(OutputChunkSender sender, OutputPumpHandle handle) {
  sender.reset();
  if (handle.done_) handle.done_->wait_blocking();
}

core::Task<void> finish_output_pump(OutputChunkSender sender, OutputPumpHandle handle) {
  sender.reset();
  if (handle.done_) co_await handle.done_->wait();
}

// ---- lookup of consumer states by backend id ----

namespace {

struct OutputSource {
  std::string name;
  int order;
  OutputConsumerLookup lookup;
};

std::mutex& sources_mutex() {
  static auto* m = new std::mutex();
  return *m;
}
std::vector<OutputSource>& sources() {
  static auto* s = new std::vector<OutputSource>();
  return *s;
}

}  // namespace

void register_output_consumer_source(std::string name, int order, OutputConsumerLookup lookup) {
  std::lock_guard lock(sources_mutex());
  auto& list = sources();
  std::erase_if(list, [&](const OutputSource& s) { return s.name == name; });
  list.push_back({std::move(name), order, std::move(lookup)});
  std::stable_sort(list.begin(), list.end(), [](const auto& a, const auto& b) { return a.order < b.order; });
}

void unregister_output_consumer_source(const std::string& name) {
  std::lock_guard lock(sources_mutex());
  std::erase_if(sources(), [&](const OutputSource& s) { return s.name == name; });
}

std::shared_ptr<OutputConsumerState> find_output_consumer(const std::string& backend_id) {
  std::vector<OutputSource> list;
  {
    std::lock_guard lock(sources_mutex());
    list = sources();
  }
  for (const auto& source : list)
    if (auto consumer = source.lookup(backend_id)) return consumer;
  return nullptr;
}

}  // namespace pallex::terminal
