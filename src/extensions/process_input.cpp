#include "extensions/process_input.hpp"

#include "extensions/limits.hpp"

#include <chrono>
#include <utility>

namespace pallex::extensions {

ProcessInput::ProcessInput(int fd) : input_(fd) {}

ProcessInput::Queued ProcessInput::queue(std::string_view data) {
  std::lock_guard lock(mutex_);
  if (closed_) return {Refusal::Closed, {}};
  if (auto failed = std::exchange(failure_, std::nullopt)) return *failed;
  // Decided by the writer once it has told its failure, never by the input's
  // state alone, which changes while a failed write is still being told.
  if (input_lost_ == InputLost::ProgramClosedIt) return {Refusal::Closed, {}};
  // Closed by us after a write went out only in part: the program still runs.
  if (input_lost_ == InputLost::GivenUp)
    return {Refusal::Failed, "its input was closed after a write that went out only in part"};
  if (data.size() > kProcessInputQueueBytes - queued_bytes_)
    return {Refusal::Full, "the process's input queue is full (" + std::to_string(queued_bytes_) + " bytes waiting, " +
                               std::to_string(data.size()) + " more would pass the limit of " +
                               std::to_string(kProcessInputQueueBytes) + ")"};
  if (queue_.size() >= kProcessInputQueueWrites)
    return {Refusal::Full,
            "the process's input queue is full (" + std::to_string(kProcessInputQueueWrites) + " writes waiting)"};
  if (data.empty()) return {};
  queue_.emplace_back(data);
  queued_bytes_ += data.size();
  wake_.notify_one();
  return {};
}

void ProcessInput::run() {
  std::optional<WriteOutcome> failed;  // the write that failed; what follows it is dropped
  std::size_t dropped = 0;
  for (;;) {
    std::string bytes;
    {
      std::unique_lock lock(mutex_);
      wake_.wait(lock, [&] { return closed_ || !queue_.empty(); });
      if (closed_) return;
      bytes = std::move(queue_.front());
      queue_.pop_front();
    }
    WriteOutcome written;
    if (!failed)
      written = input_.write_all(bytes, std::chrono::steady_clock::now() + extensions_timing().process_write_timeout);
    std::lock_guard lock(mutex_);
    if (closed_) return;  // close() dropped the queue and its count
    queued_bytes_ -= bytes.size();
    if (!failed && written.ok()) continue;
    if (!failed) failed = written;
    dropped += bytes.size();
    // The failure is told once the queue has run dry, with all it cost.
    if (!queue_.empty()) continue;
    const std::string cost = " (" + std::to_string(dropped) + " bytes of input were not written)";
    switch (failed->status) {
      case WriteStatus::Closed:
      case WriteStatus::Broken:
        input_lost_ = InputLost::ProgramClosedIt;
        failure_ = Queued{Refusal::Closed, cost};
        break;
      case WriteStatus::TimedOut:
        if (input_.is_closed()) input_lost_ = InputLost::GivenUp;
        failure_ = Queued{Refusal::TimedOut, "the process read nothing for " +
                                                 std::to_string(extensions_timing().process_write_timeout.count()) +
                                                 " ms" + cost};
        break;
      default:
        if (input_.is_closed()) input_lost_ = InputLost::GivenUp;
        failure_ = Queued{Refusal::Failed, failed->error_text + cost};
        break;
    }
    failed.reset();
    dropped = 0;
  }
}

void ProcessInput::close() {
  {
    std::lock_guard lock(mutex_);
    closed_ = true;
    queue_.clear();
    queued_bytes_ = 0;
    wake_.notify_all();
  }
  input_.close();
}

std::size_t ProcessInput::queued_bytes() const {
  std::lock_guard lock(mutex_);
  return queued_bytes_;
}

}  // namespace pallex::extensions
