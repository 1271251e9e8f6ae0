/*
 * Holds one replaceable callback and calls a copy of it outside the lock, so the callback may
 * itself install another.
 */
#include "app/main_window.hpp"

#include <mutex>

namespace pallex::app {
namespace {
std::mutex presenter_mutex;
std::function<void()> presenter;
}  // namespace

void set_main_window_presenter(std::function<void()> p) {
  std::lock_guard lock(presenter_mutex);
  presenter = std::move(p);
}

void show_main_window() {
  std::function<void()> p;
  {
    std::lock_guard lock(presenter_mutex);
    p = presenter;
  }
  if (p) p();
}

}  // namespace pallex::app
