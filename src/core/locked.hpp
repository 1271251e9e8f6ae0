#pragma once
// A value behind its own lock, for records whose fields are locked one by
// one: readers take a copy, writers replace it or change it in place, and the
// lock is held only for that. Never call out (await, emit, do I/O) inside `with`.
// The lock is one word (WordLock): a record of a dozen such fields pays 16
// bytes for each field's lock and version rather than 48.
//
// Each value carries a version, raised by every `set` and by every `with`
// whose function takes the value as non-const, so that a reader that keeps
// what it made from the value (the journal's text of a transfer) can tell
// whether it is still current without keeping a copy to compare with. The
// version is read without the lock: a value read under the lock afterwards is
// never older than the version read before it.

#include "core/word_lock.hpp"

#include <atomic>
#include <cstdint>
#include <mutex>
#include <type_traits>
#include <utility>

namespace pallex::core {

template <class T>
class Locked {
 public:
  Locked() = default;
  explicit Locked(T value) : value_(std::move(value)) {}

  T copy() const {
    std::lock_guard lock(mutex_);
    return value_;
  }
  void set(T value) {
    std::lock_guard lock(mutex_);
    value_ = std::move(value);
    ++version_;
  }
  // Runs `f(value)` under the lock and returns what it returns.
  template <class F>
  decltype(auto) with(F&& f) {
    std::lock_guard lock(mutex_);
    if constexpr (!std::is_invocable_v<F, const T&>) ++version_;
    return std::forward<F>(f)(value_);
  }
  template <class F>
  decltype(auto) with(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_);
  }
  // Runs `f(value, version)` under the lock: what `f` makes of the value
  // belongs to that version.
  template <class F>
  decltype(auto) with_version(F&& f) const {
    std::lock_guard lock(mutex_);
    return std::forward<F>(f)(value_, version_.load());
  }
  std::uint64_t version() const { return version_.load(); }

 private:
  // The version first, so that the lock shares its 8 bytes' slot with the
  // padding before a value aligned to 8.
  std::atomic<std::uint64_t> version_{0};
  mutable WordLock mutex_;
  T value_{};
};

}  // namespace pallex::core
