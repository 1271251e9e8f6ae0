#pragma once
// Serial ports: enumeration and an open port with its line settings.
// Failures carry the system's text of the port or I/O error as the detail of
// the returned error, so callers can put it into their own messages.

#include "core/result.hpp"

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

namespace pallex::platform {

enum class SerialBusKind { Usb, Pci, Bluetooth, Unknown };

struct SerialPortInfo {
  std::string name;  // the device path to open, e.g. /dev/ttyUSB0
  SerialBusKind kind = SerialBusKind::Unknown;
  std::optional<std::string> manufacturer;  // USB ports only, when the device reports one
  std::optional<std::string> product;
};

// Ports of the machine: real serial devices and adapters, never virtual
// consoles or pseudo-terminals. Order is the folder listing's, sorted by name.
core::Result<std::vector<SerialPortInfo>> list_serial_ports();
// The same over another sysfs tty class folder (and the /dev folder the names
// are given under); lets tests describe a machine.
core::Result<std::vector<SerialPortInfo>> list_serial_ports_in(const std::filesystem::path& class_tty_dir,
                                                               const std::filesystem::path& dev_dir);

enum class SerialParity { None, Odd, Even };
enum class SerialFlowControl { None, Software, Hardware };

struct SerialLineSettings {
  std::uint32_t baud_rate = 9600;
  std::uint8_t data_bits = 8;  // 5..8
  SerialParity parity = SerialParity::None;
  std::uint8_t stop_bits = 1;  // 1 or 2
  SerialFlowControl flow_control = SerialFlowControl::None;
  // A read waits at most this long for the first byte; a write or flush fails
  // when the port takes nothing for this long.
  std::chrono::milliseconds timeout{100};

  bool operator==(const SerialLineSettings&) const = default;
};

// The device a port name stands for: a bare name ("ttyUSB0") is looked up
// under /dev, anything else is taken as a path.
std::filesystem::path serial_device_path(const std::string& name);

// One handle to an open port. Handles made by try_clone share the port; it
// closes when the last one is gone.
class SerialPort {
 public:
  enum class ReadStatus { Data, TimedOut, EndOfStream, Failed };
  struct ReadResult {
    ReadStatus status = ReadStatus::Failed;
    std::size_t bytes = 0;
    std::string error;  // Failed only
  };

  // Opens a terminal device for reading and writing, refusing any other kind of
  // file and a port another opener holds (exclusive mode plus a lock), and
  // applies the line settings (any baud rate).
  static core::Result<std::unique_ptr<SerialPort>> open(const std::string& name, const SerialLineSettings& settings);

  ~SerialPort();
  SerialPort(const SerialPort&) = delete;
  SerialPort& operator=(const SerialPort&) = delete;

  // A second handle to the same port.
  core::Result<std::unique_ptr<SerialPort>> try_clone() const;

  // Waits up to the time-out for data, then reads what has arrived. A hang-up
  // is the end of the stream on a pseudo-terminal (its peer closed) and a
  // failure on a real port (its device went away).
  ReadResult read(std::span<std::uint8_t> buffer);
  // Writes every byte; fails when the port accepts nothing for a time-out.
  core::Result<void> write_all(std::span<const std::uint8_t> bytes);
  // Waits until the output queue has been transmitted; fails when it stops draining for a time-out.
  core::Result<void> flush();

  // The line settings the device currently has (read back from the driver).
  core::Result<SerialLineSettings> current_settings() const;

 private:
  SerialPort(int fd, std::chrono::milliseconds timeout, bool pseudo_terminal)
      : fd_(fd), timeout_(timeout), pseudo_terminal_(pseudo_terminal) {}
  int fd_;
  std::chrono::milliseconds timeout_;
  bool pseudo_terminal_;
};

}  // namespace pallex::platform
