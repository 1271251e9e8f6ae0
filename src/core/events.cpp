/*
 * Passes named events to one process-wide sink, which set_event_sink can replace at any time.
 */
#include "core/events.hpp"

#include <atomic>
#include <mutex>

namespace pallex::core {
namespace {
std::mutex sink_mutex;
std::shared_ptr<EventSink> current_sink;

// Returns a copy, so emit runs without the lock and a sink replaced meanwhile lives until that
// call ends.
std::shared_ptr<EventSink> sink() {
  std::lock_guard lock(sink_mutex);
  return current_sink;
}
}  // namespace

void set_event_sink(std::shared_ptr<EventSink> s) {
  std::lock_guard lock(sink_mutex);
  current_sink = std::move(s);
}

bool is_valid_event_name(std::string_view name) {
  if (name.empty()) return false;
  // Unsigned, so UTF-8 bytes from 0x80 up are not taken for negative values below 0x20.
  for (unsigned char c : name)
    if (c < 0x20 || c == 0x7F) return false;
  return true;
}

bool emit_event_text(std::string_view name, std::string payload_json) {
  if (!is_valid_event_name(name)) return false;
  auto s = sink();
  return s && s->emit(name, std::move(payload_json));
}

bool emit_event(std::string_view name, const Json& payload) { return emit_event_text(name, dump_json(payload)); }

}  // namespace pallex::core
