// Serial ports on Linux: /sys/class/tty for enumeration, termios2 for the line
// settings (BOTHER takes any baud rate), poll for read time-outs.

#include "platform/serial.hpp"

#include "core/atomic_file.hpp"
#include "platform/limits.hpp"

// termios2 comes from the kernel headers; <termios.h> must not be included with them.
#include <asm/termbits.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <fstream>
#include <system_error>
#include <thread>

namespace pallex::platform {
namespace fs = std::filesystem;

namespace {

core::AppError os_error(int err) { return core::fail(core::errno_message(err)); }

// ---- enumeration ----

std::optional<std::string> read_attribute(const fs::path& file) {
  std::ifstream in(file);
  if (!in) return std::nullopt;
  std::string line;
  std::getline(in, line);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r' || line.back() == ' ')) line.pop_back();
  if (line.empty()) return std::nullopt;
  return line;
}

std::string subsystem_of(const fs::path& device) {
  std::error_code ec;
  auto target = fs::read_symlink(device / "subsystem", ec);
  return ec ? std::string() : target.filename().string();
}

// Walks from the tty's device up its parents; the first bus that says what the
// port hangs on decides the kind. A USB device (the folder with idVendor)
// names its manufacturer and product.
void classify(const fs::path& device, SerialPortInfo& info) {
  std::error_code ec;
  fs::path dir = fs::canonical(device, ec);
  if (ec) return;
  for (; dir.has_relative_path(); dir = dir.parent_path()) {
    const auto subsystem = subsystem_of(dir);
    if (subsystem == "usb" || subsystem == "usb-serial") {
      info.kind = SerialBusKind::Usb;
      if (fs::exists(dir / "idVendor", ec)) {
        info.manufacturer = read_attribute(dir / "manufacturer");
        info.product = read_attribute(dir / "product");
        return;
      }
      continue;  // an interface or usb-serial port: its USB device is further up
    }
    if (info.kind != SerialBusKind::Unknown) continue;
    if (subsystem == "pci") {
      info.kind = SerialBusKind::Pci;
      return;
    }
    if (subsystem == "bluetooth") {
      info.kind = SerialBusKind::Bluetooth;
      return;
    }
  }
}

// A tty without a device behind it is virtual (consoles, pty, ptmx), except the
// Bluetooth RFCOMM ports, which have none while unbound. 8250 UARTs are
// registered for every possible port; only those with a detected UART (type
// other than 0) exist.
std::optional<SerialPortInfo> describe_tty(const fs::directory_entry& entry, const fs::path& dev_dir) {
  const auto name = entry.path().filename().string();
  SerialPortInfo info;
  info.name = (dev_dir / name).string();
  std::error_code ec;
  const auto device = entry.path() / "device";
  if (!fs::exists(device, ec)) {
    if (name.rfind("rfcomm", 0) != 0) return std::nullopt;
    info.kind = SerialBusKind::Bluetooth;
    return info;
  }
  auto driver = fs::read_symlink(device / "driver", ec);
  const bool uart_8250 = !ec && driver.filename() == "serial8250";
  if (uart_8250 || name.rfind("ttyS", 0) == 0) {
    auto type = read_attribute(entry.path() / "type");
    if (type && *type == "0") return std::nullopt;
  }
  classify(device, info);
  return info;
}

}  // namespace

core::Result<std::vector<SerialPortInfo>> list_serial_ports_in(const fs::path& class_tty_dir, const fs::path& dev_dir) {
  std::error_code ec;
  fs::directory_iterator it(class_tty_dir, ec);
  if (ec) return core::fail(ec.message());
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return core::fail(ec.message());
    entries.push_back(*it);
  }
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename() < b.path().filename(); });
  std::vector<SerialPortInfo> out;
  for (const auto& entry : entries)
    if (auto info = describe_tty(entry, dev_dir)) out.push_back(std::move(*info));
  return out;
}

core::Result<std::vector<SerialPortInfo>> list_serial_ports() { return list_serial_ports_in("/sys/class/tty", "/dev"); }

fs::path serial_device_path(const std::string& name) {
  if (name.find('/') == std::string::npos) return fs::path("/dev") / name;
  return fs::path(name);
}

// ---- an open port ----

namespace {

// Device numbers of pseudo-terminal slaves (/dev/pts/N).
constexpr unsigned kPtySlaveMajorFirst = 136;
constexpr unsigned kPtySlaveMajorCount = 8;

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
  int release() { return std::exchange(fd, -1); }
};

tcflag_t size_flag(std::uint8_t bits) {
  switch (bits) {
    case 5: return CS5;
    case 6: return CS6;
    case 7: return CS7;
    default: return CS8;
  }
}

core::Result<void> apply_settings(int fd, const SerialLineSettings& s) {
  struct termios2 tio {};
  if (::ioctl(fd, TCGETS2, &tio) != 0) return os_error(errno);
  // Raw bytes both ways: no echo, no line editing, no translation, no signals.
  tio.c_iflag &= ~(IGNBRK | BRKINT | PARMRK | ISTRIP | INLCR | IGNCR | ICRNL | IXON | IXOFF | IXANY | INPCK);
  tio.c_oflag &= ~OPOST;
  tio.c_lflag &= ~(ECHO | ECHONL | ICANON | ISIG | IEXTEN);
  tio.c_cflag &= ~(CSIZE | PARENB | PARODD | CSTOPB | CRTSCTS | CBAUD | (CBAUD << IBSHIFT));
  tio.c_cflag |= CREAD | CLOCAL | size_flag(s.data_bits) | BOTHER | (BOTHER << IBSHIFT);
  tio.c_ispeed = s.baud_rate;
  tio.c_ospeed = s.baud_rate;
  if (s.parity != SerialParity::None) {
    tio.c_cflag |= PARENB;
    tio.c_iflag |= INPCK;
    if (s.parity == SerialParity::Odd) tio.c_cflag |= PARODD;
  }
  if (s.stop_bits == 2) tio.c_cflag |= CSTOPB;
  if (s.flow_control == SerialFlowControl::Hardware) tio.c_cflag |= CRTSCTS;
  if (s.flow_control == SerialFlowControl::Software) tio.c_iflag |= IXON | IXOFF;
  // Reads never block in the driver; the time-out is ours (poll).
  tio.c_cc[VMIN] = 0;
  tio.c_cc[VTIME] = 0;
  if (::ioctl(fd, TCSETS2, &tio) != 0) return os_error(errno);
  return {};
}

}  // namespace

core::Result<std::unique_ptr<SerialPort>> SerialPort::open(const std::string& name, const SerialLineSettings& settings) {
  const auto path = serial_device_path(name);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return os_error(errno);
  if (!S_ISCHR(st.st_mode)) return core::fail("not a serial device");

  Fd port{::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC)};
  if (port.fd < 0) return os_error(errno);
  if (!::isatty(port.fd)) return core::fail("not a serial device");
  // The lock refuses a second opener even where exclusive mode does not (it
  // does not bind a privileged process); exclusive mode keeps out programs
  // that do not take the lock.
  if (::flock(port.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) return core::fail("the port is already in use");
    return os_error(errno);
  }
  if (::ioctl(port.fd, TIOCEXCL) != 0) return os_error(errno);
  if (auto applied = apply_settings(port.fd, settings); !applied) return std::move(applied).error();
  // Drop whatever the driver held from before this open.
  ::ioctl(port.fd, TCFLSH, TCIOFLUSH);
  struct stat opened {};
  const bool pseudo = ::fstat(port.fd, &opened) == 0 && major(opened.st_rdev) >= kPtySlaveMajorFirst &&
                      major(opened.st_rdev) < kPtySlaveMajorFirst + kPtySlaveMajorCount;
  return std::unique_ptr<SerialPort>(new SerialPort(port.release(), settings.timeout, pseudo));
}

SerialPort::~SerialPort() {
  if (fd_ >= 0) ::close(fd_);
}

core::Result<std::unique_ptr<SerialPort>> SerialPort::try_clone() const {
  int fd = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) return os_error(errno);
  return std::unique_ptr<SerialPort>(new SerialPort(fd, timeout_, pseudo_terminal_));
}

SerialPort::ReadResult SerialPort::read(std::span<std::uint8_t> buffer) {
  pollfd p{fd_, POLLIN, 0};
  int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
  if (ready < 0) {
    if (errno == EINTR) return {ReadStatus::TimedOut, 0, {}};
    return {ReadStatus::Failed, 0, core::errno_message(errno)};
  }
  if (ready == 0) return {ReadStatus::TimedOut, 0, {}};
  if ((p.revents & POLLNVAL) != 0) return {ReadStatus::Failed, 0, core::errno_message(EBADF)};
  ssize_t n = ::read(fd_, buffer.data(), buffer.size());
  if (n > 0) return {ReadStatus::Data, static_cast<std::size_t>(n), {}};
  if (n == 0) {
    // A quiet line can read 0 with VMIN 0; poll reports a hang-up besides.
    if ((p.revents & (POLLHUP | POLLERR)) == 0) return {ReadStatus::TimedOut, 0, {}};
    // A pseudo-terminal hangs up when the program on the other side closed it:
    // the end of its stream. A real port hangs up when its device went away
    // (an unplugged adapter; carrier is ignored with CLOCAL): a failure.
    if (pseudo_terminal_) return {ReadStatus::EndOfStream, 0, {}};
    return {ReadStatus::Failed, 0, "the device was disconnected"};
  }
  if (errno == EAGAIN || errno == EINTR) return {ReadStatus::TimedOut, 0, {}};
  // Until the kernel has finished hanging it up, a pseudo-terminal whose other
  // side closed reads EIO instead of 0: the same end of its stream.
  if (errno == EIO && pseudo_terminal_) return {ReadStatus::EndOfStream, 0, {}};
  return {ReadStatus::Failed, 0, core::errno_message(errno)};
}

core::Result<void> SerialPort::write_all(std::span<const std::uint8_t> bytes) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    ssize_t n = ::write(fd_, bytes.data() + done, bytes.size() - done);
    if (n > 0) {
      done += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) return os_error(errno);
    pollfd p{fd_, POLLOUT, 0};
    int ready = ::poll(&p, 1, static_cast<int>(timeout_.count()));
    if (ready < 0 && errno != EINTR) return os_error(errno);
    if (ready == 0) return os_error(ETIMEDOUT);
  }
  return {};
}

core::Result<void> SerialPort::flush() {
  // Like tcdrain, but a queue that stops moving (flow control held off, no
  // reader on the line) fails after the time-out instead of blocking forever.
  int last = -1;
  auto stalled_since = std::chrono::steady_clock::now();
  for (;;) {
    int queued = 0;
    if (::ioctl(fd_, TIOCOUTQ, &queued) != 0) return os_error(errno);
    if (queued <= 0) return {};
    const auto now = std::chrono::steady_clock::now();
    if (queued != last) {
      last = queued;
      stalled_since = now;
    } else if (now - stalled_since >= timeout_) {
      return os_error(ETIMEDOUT);
    }
    std::this_thread::sleep_for(kSerialFlushPollStep);
  }
}

core::Result<SerialLineSettings> SerialPort::current_settings() const {
  struct termios2 tio {};
  if (::ioctl(fd_, TCGETS2, &tio) != 0) return os_error(errno);
  SerialLineSettings s;
  s.baud_rate = tio.c_ospeed;
  switch (tio.c_cflag & CSIZE) {
    case CS5: s.data_bits = 5; break;
    case CS6: s.data_bits = 6; break;
    case CS7: s.data_bits = 7; break;
    default: s.data_bits = 8; break;
  }
  if ((tio.c_cflag & PARENB) != 0) s.parity = (tio.c_cflag & PARODD) != 0 ? SerialParity::Odd : SerialParity::Even;
  s.stop_bits = (tio.c_cflag & CSTOPB) != 0 ? 2 : 1;
  if ((tio.c_cflag & CRTSCTS) != 0)
    s.flow_control = SerialFlowControl::Hardware;
  else if ((tio.c_iflag & IXON) != 0)
    s.flow_control = SerialFlowControl::Software;
  s.timeout = timeout_;
  return s;
}

}  // namespace pallex::platform
