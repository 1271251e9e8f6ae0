#pragma once
// The steps every reader thread of a terminal backend (local PTY, serial port)
// takes with its output, in the order the page relies on: decode, push into
// the buffer under the record's buffer lock, record, hand to the pump; at the
// end the undecoded tail, the exit code, and the drained pump. The backend
// sends its exit event after finish_output_blocking returns, so the page gets
// every chunk before it.

#include "terminal/output_buffer.hpp"
#include "terminal/output_pump.hpp"

#include <cstdint>
#include <mutex>
#include <string_view>

namespace pallex::terminal {

// One backend's output path as its reader thread sees it. The buffer and its
// lock belong to the backend's record, which outlives the reader.
struct OutputReaderPath {
  const std::string& backend_id;
  std::mutex& buffer_mutex;
  TerminalOutputBuffer& buffer;
  OutputPump& pump;
  UTF8Carry& carry;
};

// Decodes one read and forwards the text. False when the pump has ended
// (the end of the output path); text after the exit code is dropped silently.
bool forward_output_bytes_blocking(OutputReaderPath path, std::string_view bytes);

// Forwards the carried tail, stores the exit code (which drops the consumer,
// so the pump drains freely) and waits until the pump has emitted everything.
void finish_output_blocking(OutputReaderPath path, std::int32_t exit_code);

}  // namespace pallex::terminal
