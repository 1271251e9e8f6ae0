/*
 * Both calls send their text through forward_text, which pushes under the buffer lock but records
 * and sends after releasing it, so a send waiting for queue room never holds that lock.
 */
#include "terminal/output_reader.hpp"

#include "terminal/recorder.hpp"

namespace pallex::terminal {
namespace {

bool forward_text(OutputReaderPath& path, std::string text) {
  if (text.empty()) return true;
  std::optional<OutputChunk> chunk;
  {
    std::lock_guard lock(path.buffer_mutex);
    chunk = push_output_chunk(path.buffer, std::move(text));
  }
  // True because dropped text is no reason to stop reading; false is kept for a pump that has
  // ended.
  if (!chunk) return true;
  record_output_chunk(path.backend_id, chunk->seq, chunk->data);
  return path.pump.sender.send_blocking(std::move(*chunk));
}

}  // namespace

bool forward_output_bytes_blocking(OutputReaderPath path, std::string_view bytes) {
  return forward_text(path, decode_utf8_chunk(path.carry, bytes));
}

void finish_output_blocking(OutputReaderPath path, std::int32_t exit_code) {
  forward_text(path, flush_utf8_carry(path.carry));
  {
    std::lock_guard lock(path.buffer_mutex);
    set_output_exit_code(path.buffer, exit_code);
  }
  finish_output_pump_blocking(std::move(path.pump.sender), std::move(path.pump.handle));
}

}  // namespace pallex::terminal
