#pragma once
// Events leave the backend through one sink: a name ("pty://<id>/chunk",
// "transfers://changed") and a JSON payload. The desktop shell's sink marshals
// them onto the main thread for the page; the test host records them.

#include "core/json.hpp"

#include <memory>
#include <string>
#include <string_view>

namespace pallex::core {

class EventSink {
 public:
  virtual ~EventSink() = default;
  // Sends one event whose payload is already JSON text; false when it could not be sent.
  virtual bool emit(std::string_view name, std::string payload_json) = 0;
};

// Installs the process-wide sink (the shell, the harness or a test). Callable from any thread.
void set_event_sink(std::shared_ptr<EventSink> sink);

// Sends an event; false when no sink is installed or the sink refused it. Any thread.
bool emit_event(std::string_view name, const Json& payload);
bool emit_event_text(std::string_view name, std::string payload_json);

// Whether a name can be sent: not empty and free of control characters (emit_event refuses others).
bool is_valid_event_name(std::string_view name);

}  // namespace pallex::core
