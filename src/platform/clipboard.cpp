/*
 * Forwards each clipboard call to the installed backend, or fails when there is none; the mutex
 * guards only the pointer, so calls from several threads can overlap inside a backend.
 */
#include "platform/clipboard.hpp"

#include <mutex>

namespace pallex::platform {
namespace {
std::mutex backend_mutex;
std::shared_ptr<ClipboardBackend> current;

// Returns a shared copy, so a backend replaced during a call lives until that call ends.
std::shared_ptr<ClipboardBackend> backend() {
  std::lock_guard lock(backend_mutex);
  return current;
}
core::AppError unavailable() { return core::fail("clipboard unavailable"); }
}  // namespace

void set_clipboard_backend(std::shared_ptr<ClipboardBackend> b) {
  std::lock_guard lock(backend_mutex);
  current = std::move(b);
}

core::Result<void> clipboard_write_text(const std::string& text) {
  auto b = backend();
  return b ? b->write_text(text) : core::Result<void>(unavailable());
}

core::Result<std::string> clipboard_read_text() {
  auto b = backend();
  return b ? b->read_text() : core::Result<std::string>(unavailable());
}

core::Result<void> clipboard_write_png(const std::vector<std::uint8_t>& png) {
  auto b = backend();
  return b ? b->write_png(png) : core::Result<void>(unavailable());
}

}  // namespace pallex::platform
