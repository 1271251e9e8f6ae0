#include "terminal/output_pump.hpp"

#include "core/events.hpp"
#include "terminal/limits.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <vector>

namespace pallex::terminal {

namespace async = core::async;

// The bounded queue between a backend's reader and its pump. Reader threads
// wait on a condition variable, tasks on the notifier; the queue holds at most
// `capacity` chunks and reserved slots together.
class OutputChunkQueue {
 public:
  explicit OutputChunkQueue(std::size_t capacity) : capacity_(capacity) {}

  bool send_blocking(OutputChunk chunk) {
    std::vector<std::shared_ptr<async::WakeChannel>> wake;
    {
      std::unique_lock lock(mutex_);
      not_full_cv_.wait(lock, [&] { return receiver_gone_ || has_room_locked(); });
      if (receiver_gone_) return false;
      items_.push_back(std::move(chunk));
      wake = not_empty_.take_locked();
    }
    async::Notifier::wake(wake);
    return true;
  }

  core::Task<bool> send(OutputChunk chunk) {
    const int r = co_await async::wait_until(
        mutex_, not_full_,
        [&]() -> int {
          if (receiver_gone_) return -1;
          if (!has_room_locked()) return 0;
          items_.push_back(std::move(chunk));
          // Appended: another sender may not have flushed its wakes yet.
          auto w = not_empty_.take_locked();
          pending_wake_.insert(pending_wake_.end(), w.begin(), w.end());
          return 1;
        },
        -2);
    flush_wake();
    co_return r == 1;
  }

  core::Task<bool> reserve() {
    const int r = co_await async::wait_until(
        mutex_, not_full_,
        [&]() -> int {
          if (receiver_gone_) return -1;
          if (!has_room_locked()) return 0;
          ++reserved_;
          return 1;
        },
        -2);
    co_return r == 1;
  }

  bool send_reserved(OutputChunk chunk) {
    std::vector<std::shared_ptr<async::WakeChannel>> wake;
    {
      std::lock_guard lock(mutex_);
      --reserved_;
      if (receiver_gone_) return false;
      items_.push_back(std::move(chunk));
      wake = not_empty_.take_locked();
    }
    async::Notifier::wake(wake);
    return true;
  }

  void release_reservation() {
    {
      std::lock_guard lock(mutex_);
      --reserved_;
    }
    wake_senders();
  }

  void close_senders() {
    std::vector<std::shared_ptr<async::WakeChannel>> wake;
    {
      std::lock_guard lock(mutex_);
      senders_gone_ = true;
      wake = not_empty_.take_locked();
    }
    async::Notifier::wake(wake);
  }

  void close_receiver() {
    {
      std::lock_guard lock(mutex_);
      receiver_gone_ = true;
      items_.clear();
    }
    wake_senders();
  }

  // Moves queued chunks into `batch` under one lock, while it stays below
  // `max_bytes` (counted in `bytes`) and `max_chunks`; whether any was taken.
  bool take_waiting(std::vector<OutputChunk>& batch, std::size_t& bytes, std::size_t max_bytes, std::size_t max_chunks) {
    bool took = false;
    {
      std::lock_guard lock(mutex_);
      while (!items_.empty() && bytes < max_bytes && batch.size() < max_chunks) {
        bytes += items_.front().data.size();
        batch.push_back(take_locked());
        took = true;
      }
    }
    if (took) wake_senders();
    return took;
  }

  // The next chunk; nothing when every sender is gone and the queue is empty, or the wait was cancelled.
  core::Task<std::optional<OutputChunk>> receive() {
    std::optional<OutputChunk> out;
    const int r = co_await async::wait_until(
        mutex_, not_empty_,
        [&]() -> int {
          if (!items_.empty()) {
            out.emplace(take_locked());
            return 1;
          }
          return senders_gone_ ? -1 : 0;
        },
        -2);
    if (r == 1) wake_senders();
    co_return out;
  }

  // The next chunk if one arrives before `deadline`; nothing when the time is
  // up, when every sender is gone and the queue is empty, or when the wait was
  // cancelled. A timer wakes the waiter at the deadline (no racing of two tasks).
  core::Task<std::optional<OutputChunk>> receive_until(std::chrono::steady_clock::time_point deadline) {
    const auto ex = co_await core::asio::this_coro::executor;
    for (;;) {
      std::optional<OutputChunk> out;
      std::shared_ptr<async::WakeChannel> waiter;
      {
        std::lock_guard lock(mutex_);
        if (!items_.empty()) {
          out.emplace(take_locked());
        } else if (senders_gone_ || std::chrono::steady_clock::now() >= deadline) {
          co_return out;
        } else {
          waiter = not_empty_.subscribe_locked(ex);
        }
      }
      if (out) {
        wake_senders();
        co_return out;
      }
      core::asio::steady_timer timer(ex, deadline);
      timer.async_wait([waiter](boost::system::error_code ec) {
        if (!ec) waiter->try_send(boost::system::error_code{});
      });
      auto [ec] = co_await waiter->async_receive(core::asio::as_tuple(core::asio::use_awaitable));
      timer.cancel();
      {
        std::lock_guard lock(mutex_);
        not_empty_.unsubscribe_locked(waiter);
      }
      if (ec) co_return std::nullopt;
    }
  }

 private:
  bool has_room_locked() const { return items_.size() + reserved_ < capacity_; }

  OutputChunk take_locked() {
    OutputChunk c = std::move(items_.front());
    items_.pop_front();
    return c;
  }

  void wake_senders() {
    std::vector<std::shared_ptr<async::WakeChannel>> wake;
    {
      std::lock_guard lock(mutex_);
      wake = not_full_.take_locked();
    }
    async::Notifier::wake(wake);
    not_full_cv_.notify_all();
  }

  void flush_wake() {
    std::vector<std::shared_ptr<async::WakeChannel>> wake;
    {
      std::lock_guard lock(mutex_);
      wake.swap(pending_wake_);
    }
    async::Notifier::wake(wake);
  }

  std::mutex mutex_;
  std::condition_variable not_full_cv_;
  async::Notifier not_full_;
  async::Notifier not_empty_;
  std::vector<std::shared_ptr<async::WakeChannel>> pending_wake_;
  std::deque<OutputChunk> items_;
  const std::size_t capacity_;
  std::size_t reserved_ = 0;
  bool senders_gone_ = false;
  bool receiver_gone_ = false;
};

// Set once when the pump task has ended; waited for by threads and tasks.
class OutputPumpCompletion {
 public:
  void set() {
    std::vector<std::shared_ptr<async::WakeChannel>> wake;
    {
      std::lock_guard lock(mutex_);
      done_ = true;
      wake = notifier_.take_locked();
    }
    async::Notifier::wake(wake);
    cv_.notify_all();
  }
  bool done() {
    std::lock_guard lock(mutex_);
    return done_;
  }
  void wait_blocking() {
    std::unique_lock lock(mutex_);
    cv_.wait(lock, [&] { return done_; });
  }
  core::Task<bool> wait() {
    co_return co_await async::wait_until(mutex_, notifier_, [&] { return done_; }, false);
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  async::Notifier notifier_;
  bool done_ = false;
};

// ---- sender, reservation, handle ----

struct OutputChunkSender::Life {
  explicit Life(std::shared_ptr<OutputChunkQueue> q) : queue(std::move(q)) {}
  Life(const Life&) = delete;
  Life& operator=(const Life&) = delete;
  ~Life() { queue->close_senders(); }
  const std::shared_ptr<OutputChunkQueue> queue;
};

bool OutputChunkSender::send_blocking(OutputChunk chunk) const {
  return life_ && life_->queue->send_blocking(std::move(chunk));
}

core::Task<bool> OutputChunkSender::send(OutputChunk chunk) const {
  if (!life_) co_return false;
  auto queue = life_->queue;
  co_return co_await queue->send(std::move(chunk));
}

core::Task<OutputChunkReservation> OutputChunkSender::reserve() const {
  if (!life_) co_return OutputChunkReservation{};
  auto queue = life_->queue;
  if (!co_await queue->reserve()) co_return OutputChunkReservation{};
  co_return OutputChunkReservation(std::move(queue));
}

OutputChunkReservation::OutputChunkReservation(OutputChunkReservation&& other) noexcept
    : queue_(std::move(other.queue_)) {}

OutputChunkReservation& OutputChunkReservation::operator=(OutputChunkReservation&& other) noexcept {
  if (this != &other) {
    if (queue_) queue_->release_reservation();
    queue_ = std::move(other.queue_);
  }
  return *this;
}

OutputChunkReservation::~OutputChunkReservation() {
  if (queue_) queue_->release_reservation();
}

bool OutputChunkReservation::send(OutputChunk chunk) {
  if (!queue_) return false;
  auto queue = std::move(queue_);
  return queue->send_reserved(std::move(chunk));
}

bool OutputPumpHandle::finished() const { return !done_ || done_->done(); }

// ---- the pump ----

namespace {

core::Task<void> run_output_pump(std::string event_name, std::shared_ptr<OutputChunkQueue> queue,
                                 std::shared_ptr<OutputConsumerState> consumer,
                                 std::shared_ptr<OutputPumpCompletion> completion) {
  // However the task ends, later sends fail and finish_output_pump returns.
  struct End {
    OutputChunkQueue& queue;
    OutputPumpCompletion& completion;
    ~End() {
      queue.close_receiver();
      completion.set();
    }
  } end{*queue, *completion};

  std::vector<OutputChunk> batch;
  for (;;) {
    auto first = co_await queue->receive();
    if (!first) co_return;

    batch.clear();
    std::size_t bytes = first->data.size();
    batch.push_back(std::move(*first));
    const auto deadline = std::chrono::steady_clock::now() + terminal_timing().output_batch_window;
    while (bytes < kOutputBatchMaxBytes && batch.size() < kOutputBatchMaxChunks) {
      // Whatever is queued already comes in one go; the timer only for what is still to come.
      if (queue->take_waiting(batch, bytes, kOutputBatchMaxBytes, kOutputBatchMaxChunks)) continue;
      auto next = co_await queue->receive_until(deadline);
      if (!next) break;
      bytes += next->data.size();
      batch.push_back(std::move(*next));
    }

    // A wake from an ack, a detach or the backend's end between the check and
    // the wait stays pending in the signal, so none is lost.
    while (consumer->window_full(kOutputAckWindowBytes))
      if (!co_await consumer->wakeup.wait()) co_return;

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

core::Task<void> finish_output_pump(OutputChunkSender sender, OutputPumpHandle handle) {
  sender.reset();
  if (handle.done_) co_await handle.done_->wait();
}

void finish_output_pump_blocking(OutputChunkSender sender, OutputPumpHandle handle) {
  sender.reset();
  if (handle.done_) handle.done_->wait_blocking();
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
