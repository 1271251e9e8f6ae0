#pragma once
// Serial terminals: a serial port opened with its line settings, whose output
// takes the path of every terminal (output buffer, pump, "serial://" events)
// and whose input is written through a second handle to the port.
//
// One reader thread per open port; the session stays registered after the
// port ended (attach answers with the exit code) until serial_kill.

#include "core/json.hpp"
#include "core/result.hpp"
#include "platform/serial.hpp"
#include "terminal/output_buffer.hpp"

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace pallex::terminal {

// One entry of serial_list.
struct SerialPortDescriptor {
  std::string port_name;
  std::string kind;  // "usb", "pci", "bluetooth" or "unknown"
  std::optional<std::string> manufacturer;
  std::optional<std::string> product;

  // {"portName","kind"[,"manufacturer"][,"product"]}
  core::Json to_json() const;
};

// The line settings as the page names them; unset fields take their defaults.
struct SerialLineRequest {
  std::uint32_t baud_rate = 0;
  std::optional<std::uint8_t> data_bits;
  std::optional<std::string> parity;
  std::optional<std::uint8_t> stop_bits;
  std::optional<std::string> flow_control;
};

// Checks the settings in the order dataBits, parity, stopBits, flowControl;
// the failure names the first bad value.
core::Result<platform::SerialLineSettings> serial_line_settings(const SerialLineRequest& request);

class SerialSession {
 public:
  SerialSession(std::string serial_id, std::unique_ptr<platform::SerialPort> writer);

  const std::string& serial_id() const { return serial_id_; }
  const std::shared_ptr<std::atomic<bool>>& stop_flag() const { return stop_flag_; }

  // The buffer lock: held around every use of buffer().
  std::mutex& buffer_mutex() { return buffer_mutex_; }
  TerminalOutputBuffer& buffer() { return *buffer_; }

  // Writes the bytes unchanged and waits until the port has sent them.
  core::Result<void> write(std::string_view data);

 private:
  const std::string serial_id_;
  const std::shared_ptr<std::atomic<bool>> stop_flag_;
  std::mutex buffer_mutex_;
  std::unique_ptr<TerminalOutputBuffer> buffer_;
  std::mutex writer_mutex_;
  std::unique_ptr<platform::SerialPort> writer_;
};

// The ports of the machine, in the order the platform lists them.
core::Result<std::vector<SerialPortDescriptor>> serial_list();
// Opens the port, registers the session, starts its pump and reader; the new serial id.
core::Result<std::string> serial_create(const std::string& path, const platform::SerialLineSettings& settings);
core::Result<void> serial_write(const std::string& serial_id, std::string_view data);
// Only checks that the id is registered; a serial line has no size.
core::Result<void> serial_resize(const std::string& serial_id);
// Removes the session and asks a running reader to stop; nothing when unknown.
void serial_kill(const std::string& serial_id);
// serial_kill for every open port (program exit).
void serial_kill_all();
core::Result<AttachSnapshot> serial_attach(const std::string& serial_id, std::optional<std::uint64_t> after_seq);

// Makes serial sessions findable by the output commands (terminal::start does it; idempotent).
void register_serial_output_source();

}  // namespace pallex::terminal
