/*
 * Runs each serial port on two handles: a reader thread owns one for input from the device, the
 * session keeps the other for writes. Bytes read are decoded as UTF-8, stored in the session's
 * output buffer, announced and recorded, then handed to the output pump. The registry finds
 * sessions by id, and the buffer mutex guards what the reader shares with attach and kill. Killing
 * a port only takes it out of the registry and raises a stop flag; the reader does the closing
 * steps itself and emits the exit event last.
 */
#include "terminal/serial_session.hpp"

#include "core/events.hpp"
#include "core/ids.hpp"
#include "core/keyed_map.hpp"
#include "terminal/json_text.hpp"
#include "terminal/limits.hpp"
#include "terminal/output_pump.hpp"
#include "terminal/reader_threads.hpp"
#include "terminal/pty_session.hpp"
#include "terminal/recorder.hpp"

#include <algorithm>
#include <cctype>
#include <exception>
#include <initializer_list>
#include <string_view>
#include <thread>

namespace pallex::terminal {
namespace {

using platform::SerialFlowControl;
using platform::SerialParity;
using platform::SerialPort;

// The open serial ports by id.
core::KeyedMap<std::shared_ptr<SerialSession>>& serial_registry() {
  // Allocated once and never deleted, so the map stays usable while static objects are destroyed
  // at program exit.
  static auto* sessions = new core::KeyedMap<std::shared_ptr<SerialSession>>();
  return *sessions;
}

core::AppError not_found(const std::string& serial_id) { return core::fail("serial port not found: " + core::echoed_id(serial_id)); }

// The value a name stands for, ASCII letter case ignored.
template <class E>
std::optional<E> choice_named(std::string text, std::initializer_list<std::pair<std::string_view, E>> choices) {
  // The parameter is unsigned because std::tolower is undefined for negative values. Bytes from
  // 0x80 up stay unchanged, and the names in `choices` must be lower case to match: "EVEN" becomes
  // "even" and is found.
  std::transform(text.begin(), text.end(), text.begin(), [](unsigned char c) {
    return static_cast<char>(c < 0x80 ? std::tolower(c) : c);
  });
  for (const auto& [name, value] : choices)
    if (text == name) return value;
  return std::nullopt;
}

std::string detail_of(const core::AppError& error) { return error.detail.value_or(""); }

const char* kind_text(platform::SerialBusKind kind) {
  switch (kind) {
    case platform::SerialBusKind::Usb: return "usb";
    case platform::SerialBusKind::Pci: return "pci";
    case platform::SerialBusKind::Bluetooth: return "bluetooth";
    // Leaves the switch for the shared return, which also answers for a value outside the
    // enumerators.
    case platform::SerialBusKind::Unknown: break;
  }
  return "unknown";
}

// What the reader thread holds: its own handle for reading, the session (for
// the buffer) and the pump's sending end.
struct SerialReader {
  std::string serial_id;
  // The same flag object as the session's: serial_kill sets it and the reader thread polls it.
  std::shared_ptr<std::atomic<bool>> stop_flag;
  std::unique_ptr<SerialPort> port;
  std::shared_ptr<SerialSession> session;
  OutputPump pump;
};

// Pushes one piece of text into the buffer; on success the chunk also goes out
// at once on "/output" and to the backend's recordings. Nothing once the exit
// code is stored.
std::optional<OutputChunk> push_and_announce(SerialReader& r, std::string text) {
  std::optional<OutputChunk> chunk;
  {
    // Held for the push alone, so the event and the recording do not keep attach waiting. Chunks
    // still go out in sequence order, because only the reader thread calls this function.
    std::lock_guard lock(r.session->buffer_mutex());
    chunk = push_output_chunk(r.session->buffer(), std::move(text));
  }
  if (!chunk) return std::nullopt;
  std::string payload;
  append_json_string(payload, chunk->data);
  core::emit_event_text("serial://" + r.serial_id + "/output", std::move(payload));
  record_output_chunk(r.serial_id, chunk->seq, chunk->data);
  return chunk;
}

// Reads until the port ends or is told to stop. A stop request or end of stream gives exit code 0;
// a failed read or a refused send to the pump gives -1.
void run_serial_reader(const std::shared_ptr<SerialReader>& reader) {
  SerialReader& r = *reader;
  auto carry = new_utf8_carry();
  std::vector<std::uint8_t> buffer(kSerialReadBufferBytes);
  std::int32_t end_code = 0;
  for (;;) {
    // Checked once per pass. The read timeout set in serial_line_settings brings the loop back
    // here even when the device is silent.
    if (r.stop_flag->load()) break;
    const auto read = r.port->read(buffer);
    if (read.status == SerialPort::ReadStatus::TimedOut) continue;
    if (read.status == SerialPort::ReadStatus::Failed) {
      end_code = -1;
      break;
    }
    if (read.status == SerialPort::ReadStatus::EndOfStream) break;
    auto text = decode_utf8_chunk(carry, {reinterpret_cast<const char*>(buffer.data()), read.bytes});
    // A read may end inside a multi-byte character, whose first bytes then wait in `carry` for the
    // rest, so there may be no text to push yet.
    if (text.empty()) continue;
    auto chunk = push_and_announce(r, std::move(text));
    if (!chunk) continue;
    // By now the chunk is already buffered, announced and recorded; a refused send only ends the
    // loop.
    if (!r.pump.sender.send_blocking(std::move(*chunk))) {
      end_code = -1;
      break;
    }
  }
  // Bytes of a character that was never completed still go out as text. This must come before the
  // exit code is stored, since the buffer takes nothing after that. The send result no longer
  // matters, as the thread is ending.
  if (auto tail = flush_utf8_carry(carry); !tail.empty()) {
    if (auto chunk = push_and_announce(r, std::move(tail))) (void)r.pump.sender.send_blocking(std::move(*chunk));
  }
  {
    // Stored before the exit event, so a page that attaches on hearing the event already gets the
    // code.
    std::lock_guard lock(r.session->buffer_mutex());
    set_output_exit_code(r.session->buffer(), end_code);
  }
  finish_output_pump_blocking(std::move(r.pump.sender), std::move(r.pump.handle));
  // Let go of the port before announcing the end, so that a page reopening it
  // on the exit event of a killed port finds it free. (The port closes once
  // the session has also left the registry.)
  r.port.reset();
  r.session.reset();
  core::emit_event("serial://" + r.serial_id + "/exit", end_code);
}

}  // namespace

core::Json SerialPortDescriptor::to_json() const {
  core::Json out = core::Json::object();
  out["portName"] = port_name;
  out["kind"] = kind;
  if (manufacturer) out["manufacturer"] = *manufacturer;
  if (product) out["product"] = *product;
  return out;
}

// Unset fields become 8 data bits, no parity, 1 stop bit and no flow control. The baud rate is
// passed on as given, and the function returns at the first bad value, so data bits of 9 are
// reported even if the parity is wrong too.
core::Result<platform::SerialLineSettings> serial_line_settings(const SerialLineRequest& request) {
  platform::SerialLineSettings s;
  s.baud_rate = request.baud_rate;
  // Also bounds how long a quiet port can delay the reader's look at its stop flag.
  s.timeout = terminal_timing().serial_port_timeout;

  s.data_bits = request.data_bits.value_or(8);
  if (s.data_bits < 5 || s.data_bits > 8)
    return core::fail("invalid dataBits " + std::to_string(s.data_bits) + ": expected 5, 6, 7 or 8");

  const std::string parity = request.parity.value_or("none");
  const auto parity_value = choice_named<SerialParity>(
      parity, {{"none", SerialParity::None}, {"odd", SerialParity::Odd}, {"even", SerialParity::Even}});
  // Shows the caller's own spelling, because choice_named lowers the case of a copy.
  if (!parity_value) return core::fail("invalid parity " + parity + ": expected \"none\", \"odd\" or \"even\"");
  s.parity = *parity_value;

  s.stop_bits = request.stop_bits.value_or(1);
  if (s.stop_bits != 1 && s.stop_bits != 2)
    return core::fail("invalid stopBits " + std::to_string(s.stop_bits) + ": expected 1 or 2");

  const std::string flow = request.flow_control.value_or("none");
  const auto flow_value = choice_named<SerialFlowControl>(
      flow, {{"none", SerialFlowControl::None},
             {"software", SerialFlowControl::Software},
             {"hardware", SerialFlowControl::Hardware}});
  if (!flow_value)
    return core::fail("invalid flowControl " + flow + ": expected \"none\", \"software\" or \"hardware\"");
  s.flow_control = *flow_value;
  return s;
}

// The buffer is named from the member serial_id_, as the parameter has been moved from by then.
// That relies on serial_id_ being declared before buffer_ in the class, which sets the order of
// initialisation.
SerialSession::SerialSession(std::string serial_id, std::unique_ptr<platform::SerialPort> writer)
    : serial_id_(std::move(serial_id)),
      stop_flag_(std::make_shared<std::atomic<bool>>(false)),
      buffer_(new_output_buffer(serial_id_)),
      writer_(std::move(writer)) {}

core::Result<void> SerialSession::write(std::string_view data) {
  // Covers write and flush together, so input from two callers cannot interleave. It is a
  // different mutex from the buffer's, so a slow write does not hold up the reader.
  std::lock_guard lock(writer_mutex_);
  const std::span<const std::uint8_t> bytes{reinterpret_cast<const std::uint8_t*>(data.data()), data.size()};
  auto written = writer_->write_all(bytes);
  if (written) written = writer_->flush();
  if (!written) return core::fail("serial write failed: " + detail_of(written.error()));
  return {};
}

core::Result<std::vector<SerialPortDescriptor>> serial_list() {
  auto ports = platform::list_serial_ports();
  if (!ports) return core::fail("failed to list serial ports: " + detail_of(ports.error()));
  std::vector<SerialPortDescriptor> out;
  out.reserve(ports->size());
  for (auto& p : *ports) {
    SerialPortDescriptor d{std::move(p.name), kind_text(p.kind), {}, {}};
    // Other bus kinds leave both fields unset, and to_json then omits their keys.
    if (p.kind == platform::SerialBusKind::Usb) {
      d.manufacturer = std::move(p.manufacturer);
      d.product = std::move(p.product);
    }
    out.push_back(std::move(d));
  }
  return out;
}

// Opens the port, clones the handle, registers the session and starts the reader, in that order. A
// failure before the registration leaves nothing to undo, since the handles are released on
// return.
core::Result<std::string> serial_create(const std::string& path, const platform::SerialLineSettings& settings) {
  // Opening it as a port would take the terminal from its shell and set it to raw mode.
  if (is_own_terminal_device(platform::serial_device_path(path).string()))
    return core::fail("failed to open serial port " + path + ": it is the terminal of one of this program's sessions");
  auto reading = SerialPort::open(path, settings);
  if (!reading) return core::fail("failed to open serial port " + path + ": " + detail_of(reading.error()));
  auto writing = (*reading)->try_clone();
  if (!writing) return core::fail("failed to clone serial port " + path + ": " + detail_of(writing.error()));

  auto serial_id = core::new_uuid_v4();
  auto session = std::make_shared<SerialSession>(serial_id, std::move(*writing));
  std::shared_ptr<OutputConsumerState> consumer;
  {
    std::lock_guard lock(session->buffer_mutex());
    consumer = session->buffer().consumer();
  }
  auto reader = std::make_shared<SerialReader>(
      SerialReader{serial_id, session->stop_flag(), std::move(*reading), session,
                   spawn_output_pump("serial://" + serial_id + "/chunk", std::move(consumer))});
  // Registered before the thread starts, so the session can be found by the time its first output
  // event arrives.
  serial_registry().insert_or_replace(serial_id, session);
  try {
    // The thread shares ownership of the reader, which lets the catch block still reach the pump
    // if the start throws.
    reader_threads().start([reader] { run_serial_reader(reader); });
  } catch (const std::exception& e) {
    // The port never got a reader: end it like a failed read and take it out again.
    serial_registry().remove(serial_id);
    {
      std::lock_guard lock(session->buffer_mutex());
      set_output_exit_code(session->buffer(), -1);
    }
    finish_output_pump_blocking(std::move(reader->pump.sender), std::move(reader->pump.handle));
    return core::fail("failed to start the reader of serial port " + path + ": " + e.what());
  }
  return serial_id;
}

// A port that ended without being killed is still registered, so a write to it goes to the port
// and reports the port's own error.
core::Result<void> serial_write(const std::string& serial_id, std::string_view data) {
  auto session = serial_registry().get(serial_id);
  if (!session) return not_found(serial_id);
  return (*session)->write(data);
}

core::Result<void> serial_resize(const std::string& serial_id) {
  if (!serial_registry().contains(serial_id)) return not_found(serial_id);
  return {};
}

// Taking the session out first makes a second call do nothing and hides the id from write and
// attach at once. It does not wait for the reader, whose exit event follows later.
void serial_kill(const std::string& serial_id) {
  auto removed = serial_registry().remove(serial_id);
  if (!removed) return;
  auto& session = **removed;
  std::shared_ptr<OutputConsumerState> consumer;
  {
    std::lock_guard lock(session.buffer_mutex());
    // The reader has already stored its exit code, so there is nothing to stop. `removed` was
    // declared before the lock and so outlives it, which keeps the mutex alive until it is
    // unlocked.
    if (!output_is_running(session.buffer())) return;
    consumer = session.buffer().consumer();
  }
  // Raised before the consumer is cleared, so a reader that moves on because of the clearing finds
  // the flag set on its next pass.
  session.stop_flag()->store(true);
  clear_output_consumer(*consumer);
}

void serial_kill_all() {
  // The reader threads are not joined here; each is only asked to stop.
  for (const auto& [id, session] : serial_registry().entries()) serial_kill(id);
}

core::Result<AttachSnapshot> serial_attach(const std::string& serial_id, std::optional<std::uint64_t> after_seq) {
  auto session = serial_registry().get(serial_id);
  if (!session) return not_found(serial_id);
  // Held until the snapshot is complete, so the reader can neither add a chunk nor store the exit
  // code halfway through.
  std::lock_guard lock((*session)->buffer_mutex());
  return snapshot_output_after((*session)->buffer(), after_seq);
}

void register_serial_output_source() {
  register_output_consumer_source("serial", kOutputSourceSerial,
                                  [](const std::string& id) -> std::shared_ptr<OutputConsumerState> {
                                    // Looks the session up on each call, so a killed port yields
                                    // null even while its reader is still finishing.
                                    auto session = serial_registry().get(id);
                                    if (!session) return nullptr;
                                    std::lock_guard lock((*session)->buffer_mutex());
                                    return (*session)->buffer().consumer();
                                  });
}

}  // namespace pallex::terminal
