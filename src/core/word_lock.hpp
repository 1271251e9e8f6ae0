#pragma once
// A lock of one 32-bit word, for records that carry many locks of their own
// (a std::mutex is 40 bytes here). Its state is 0 free, 1 held, 2 held with
// sleepers possible; a contended lock spins briefly, then sleeps on the word.
// Not recursive, not fair. ThreadSanitizer is told of it as a mutex, so that
// it checks lock order and sees the hand-over as it would a std::mutex's.

#include <atomic>
#include <cstdint>

#if defined(__SANITIZE_THREAD__)
#define PALLEX_WORD_LOCK_TSAN 1
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
#define PALLEX_WORD_LOCK_TSAN 1
#endif
#endif

#ifdef PALLEX_WORD_LOCK_TSAN
#include <sanitizer/tsan_interface.h>
#endif

namespace pallex::core {

class WordLock {
 public:
  WordLock() noexcept {
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_create(this, 0);
#endif
  }
  ~WordLock() {
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_destroy(this, 0);
#endif
  }
  WordLock(const WordLock&) = delete;
  WordLock& operator=(const WordLock&) = delete;

  void lock() noexcept {
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_pre_lock(this, 0);
#endif
    std::uint32_t seen = 0;
    if (!state_.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
      lock_contended(seen);
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_post_lock(this, 0, 0);
#endif
  }

  bool try_lock() noexcept {
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_pre_lock(this, __tsan_mutex_try_lock);
#endif
    std::uint32_t seen = 0;
    const bool taken = state_.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed);
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_post_lock(this, taken ? __tsan_mutex_try_lock : __tsan_mutex_try_lock_failed, 0);
#endif
    return taken;
  }

  void unlock() noexcept {
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_pre_unlock(this, 0);
#endif
    if (state_.exchange(0, std::memory_order_release) == 2) state_.notify_one();
#ifdef PALLEX_WORD_LOCK_TSAN
    __tsan_mutex_post_unlock(this, 0);
#endif
  }

 private:
  void lock_contended(std::uint32_t seen) noexcept {
    // Most holds are a copy or an assignment: the holder is usually gone
    // within a few hundred cycles.
    for (int spin = 0; spin < 64 && seen != 0; ++spin) {
#if defined(__x86_64__) || defined(__i386__)
      __builtin_ia32_pause();
#endif
      seen = state_.load(std::memory_order_relaxed);
      if (seen == 0 &&
          state_.compare_exchange_strong(seen, 1, std::memory_order_acquire, std::memory_order_relaxed))
        return;
    }
    // Marked 2 from here on: whoever lets go next wakes a sleeper.
    while (state_.exchange(2, std::memory_order_acquire) != 0) state_.wait(2, std::memory_order_relaxed);
  }

  std::atomic<std::uint32_t> state_{0};
};

}  // namespace pallex::core
