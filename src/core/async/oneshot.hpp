#pragma once
// A one-shot reply: one value from one sender to one receiver. The receiver
// learns when the sender is dropped without sending; the sender learns when
// the receiver is gone.

#include "core/async/notifier.hpp"

#include <optional>
#include <utility>

namespace pallex::core::async {

namespace detail {
template <class T>
struct OneshotState {
  std::mutex mutex;
  Notifier notifier;
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  bool taken = false;
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& other) noexcept {
    if (this != &other) {
      drop();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  ~OneshotSender() { drop(); }

  // Delivers the value; false (value dropped) when the receiver is gone or this sender was used.
  bool send(T value) {
    if (!state_) return false;
    std::vector<std::shared_ptr<WakeChannel>> w;
    bool ok;
    {
      std::lock_guard lock(state_->mutex);
      ok = !state_->receiver_gone;
      if (ok) state_->value.emplace(std::move(value));
      state_->sender_gone = true;
      w = state_->notifier.take_locked();
    }
    state_.reset();
    Notifier::wake(w);
    return ok;
  }

  // Whether the receiver was dropped.
  bool is_closed() const {
    if (!state_) return true;
    std::lock_guard lock(state_->mutex);
    return state_->receiver_gone;
  }

 private:
  void drop() {
    if (!state_) return;
    std::vector<std::shared_ptr<WakeChannel>> w;
    {
      std::lock_guard lock(state_->mutex);
      state_->sender_gone = true;
      w = state_->notifier.take_locked();
    }
    state_.reset();
    Notifier::wake(w);
  }
  std::shared_ptr<detail::OneshotState<T>> state_;
};

enum class OneshotStatus { Received, SenderDropped, Cancelled };

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> s) : state_(std::move(s)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver&&) noexcept = default;
  ~OneshotReceiver() {
    if (!state_) return;
    std::lock_guard lock(state_->mutex);
    state_->receiver_gone = true;
  }

  // Waits for the value; nothing when the sender was dropped or the wait was cancelled.
  Task<std::optional<T>> receive() {
    auto [status, value] = co_await receive_status();
    co_return std::move(value);
  }

  // Like receive, saying why nothing came.
  Task<std::pair<OneshotStatus, std::optional<T>>> receive_status() {
    auto& s = *state_;
    const int r = co_await wait_until(
        s.mutex, s.notifier,
        [&]() -> int {
          if (s.value) return 1;
          return s.sender_gone ? 2 : 0;
        },
        3);
    if (r == 3) co_return std::pair{OneshotStatus::Cancelled, std::optional<T>{}};
    std::lock_guard lock(s.mutex);
    if (!s.value) co_return std::pair{OneshotStatus::SenderDropped, std::optional<T>{}};
    std::optional<T> out = std::move(s.value);
    s.value.reset();
    co_return std::pair{OneshotStatus::Received, std::move(out)};
  }

  // Whether a wait would end at once: the value is there, or the sender is gone.
  bool ready() const {
    std::lock_guard lock(state_->mutex);
    return state_->value.has_value() || state_->sender_gone;
  }

  // The value if it has arrived.
  std::optional<T> try_receive() {
    std::lock_guard lock(state_->mutex);
    std::optional<T> out = std::move(state_->value);
    state_->value.reset();
    return out;
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> state_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto s = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(s), OneshotReceiver<T>(s)};
}

}  // namespace pallex::core::async
