/*
 * Keeps one process-wide poster behind a mutex and passes work through it.
 */
#include "core/main_thread.hpp"

#include <mutex>

namespace pallex::core {
namespace {
std::mutex poster_mutex;
MainThreadPoster main_poster;
}  // namespace

void set_main_thread_poster(MainThreadPoster poster) {
  std::lock_guard lock(poster_mutex);
  main_poster = std::move(poster);
}

bool post_to_main(std::function<void()> work) {
  MainThreadPoster p;
  {
    std::lock_guard lock(poster_mutex);
    // Copied so that it runs outside the lock and may itself call set_main_thread_poster.
    p = main_poster;
  }
  if (!p) return false;
  p(std::move(work));
  return true;
}

}  // namespace pallex::core
