// The serial port layer against socat pseudo-terminal pairs and a made-up
// sysfs tty folder.

#include "platform/serial.hpp"

#include "core/atomic_file.hpp"
#include "serial_pair.hpp"
#include "support/temp_dir.hpp"

#include <gtest/gtest.h>

#include <fstream>

namespace pallex {
namespace {

using platform::SerialFlowControl;
using platform::SerialLineSettings;
using platform::SerialParity;
using platform::SerialPort;

// An error without detail text gives an empty string, so a comparison with an expected message
// fails normally instead of throwing.
std::string detail(const core::AppError& e) { return e.detail.value_or(""); }

TEST(SerialPort, AppliesLineSettingsIncludingNonStandardBaudRates) {
  testing::SerialPair pair;
  // 250000 has no Bxxx constant in termios, so the first row needs the custom-speed path; the
  // other two are standard rates. Each row changes every field, so a setting left over from the
  // row before shows up as a mismatch.
  const SerialLineSettings cases[] = {
      {250000, 7, SerialParity::Odd, 2, SerialFlowControl::Hardware},
      {115200, 8, SerialParity::Even, 1, SerialFlowControl::Software},
      {300, 5, SerialParity::None, 1, SerialFlowControl::None},
  };
  for (const auto& wanted : cases) {
    // The port closes at the end of each pass. Were it still open, the next open of the same path
    // would be refused as already in use.
    auto port = SerialPort::open(pair.port_path(), wanted);
    ASSERT_TRUE(port) << detail(port.error());
    auto got = (*port)->current_settings();
    ASSERT_TRUE(got);
    // A pseudo-terminal always reports 8 data bits without parity, so only
    // the rest can be read back here.
    EXPECT_EQ(got->baud_rate, wanted.baud_rate);
    EXPECT_EQ(got->stop_bits, wanted.stop_bits) << "baud " << wanted.baud_rate;
    EXPECT_EQ(got->flow_control, wanted.flow_control) << "baud " << wanted.baud_rate;
  }
}

TEST(SerialPort, SecondOpenIsRefusedUntilTheFirstCloses) {
  testing::SerialPair pair;
  auto first = SerialPort::open(pair.port_path(), {});
  ASSERT_TRUE(first);
  auto clone = (*first)->try_clone();
  ASSERT_TRUE(clone);
  auto second = SerialPort::open(pair.port_path(), {});
  ASSERT_FALSE(second);
  EXPECT_EQ(detail(second.error()), "the port is already in use");
  // This empties the pointer held in the result, not the result itself, and so closes the first
  // handle while the clone stays open.
  first->reset();
  EXPECT_FALSE(SerialPort::open(pair.port_path(), {})) << "the clone still holds the port";
  clone->reset();
  // The temporary result dies with the statement, so the port is free again afterwards.
  EXPECT_TRUE(SerialPort::open(pair.port_path(), {}));
}

TEST(SerialPort, OnlyTerminalDevicesOpen) {
  testing::TempDir dir;
  // The temporary stream closes at the end of the statement, so the byte is on disk before any
  // open is tried.
  std::ofstream(dir / "plain") << "x";
  struct Case {
    std::string path;
    std::string error;
  } cases[] = {
      {(dir / "plain").string(), "not a serial device"},
      {dir.path().string(), "not a serial device"},
      {"/dev/null", "not a serial device"},
      {(dir / "missing").string(), core::errno_message(ENOENT)},
      {"no-such-tty-name", core::errno_message(ENOENT)},  // a bare name is looked up under /dev
  };
  for (const auto& c : cases) {
    auto port = SerialPort::open(c.path, {});
    ASSERT_FALSE(port) << c.path;
    EXPECT_EQ(detail(port.error()), c.error) << c.path;
  }
  EXPECT_EQ(platform::serial_device_path("ttyUSB0"), "/dev/ttyUSB0");
  // Reading the byte back shows that the refused open neither truncated the file nor wrote to it.
  std::ifstream still(dir / "plain");
  std::string content;
  still >> content;
  EXPECT_EQ(content, "x") << "a refused path is left as it was";
}

TEST(SerialPort, ReadsTimeOutThenDeliverAndWritesReachThePeer) {
  testing::SerialPair pair;
  auto port = SerialPort::open(pair.port_path(), {});
  ASSERT_TRUE(port);
  std::uint8_t buf[64];
  const auto start = std::chrono::steady_clock::now();
  auto quiet = (*port)->read(buf);
  EXPECT_EQ(quiet.status, SerialPort::ReadStatus::TimedOut);
  // The lower bound tells a read that really waited from one that reports a timeout at once.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(90));

  pair.send("hello");
  std::string got;
  // A serial read may deliver only part of the text, so the pieces are joined. The bound of 50
  // reads turns a lost byte into a failed comparison instead of an endless loop.
  for (int i = 0; i < 50 && got.size() < 5; ++i) {
    auto r = (*port)->read(buf);
    if (r.status == SerialPort::ReadStatus::Data) got.append(reinterpret_cast<char*>(buf), r.bytes);
  }
  EXPECT_EQ(got, "hello");

  // These eight bytes would expose terminal processing: with newline translation on, \n would
  // leave as \r\n and the peer would get nine.
  const std::string out = "line\r\n\x01\xff";
  ASSERT_TRUE((*port)->write_all({reinterpret_cast<const std::uint8_t*>(out.data()), out.size()}));
  ASSERT_TRUE((*port)->flush());
  EXPECT_EQ(pair.receive(out.size()), out) << "bytes pass unchanged";
}

TEST(SerialPort, HangUpOfAPseudoTerminalIsTheEndOfItsStream) {
  testing::SerialPair pair;
  auto port = SerialPort::open(pair.port_path(), {});
  ASSERT_TRUE(port);
  pair.stop();
  std::uint8_t buf[64];
  SerialPort::ReadResult r;
  // A read may still time out before the hangup shows, so timeouts are passed over and the first
  // other status decides.
  for (int i = 0; i < 50; ++i) {
    r = (*port)->read(buf);
    if (r.status != SerialPort::ReadStatus::TimedOut) break;
  }
  EXPECT_EQ(r.status, SerialPort::ReadStatus::EndOfStream) << "a pseudo-terminal's peer closed: " << r.error;
}

// A machine with a USB adapter, a PCI card, a Bluetooth link, a built-in UART,
// an 8250 slot without a UART and the virtual consoles.
TEST(SerialPortList, KeepsRealPortsAndDescribesTheirBus) {
  namespace fs = std::filesystem;
  testing::TempDir root;
  const auto devices = root / "devices";
  const auto bus = root / "bus";
  auto make_bus = [&](const std::string& name) { fs::create_directories(bus / name); };
  for (auto b : {"usb", "usb-serial", "pci", "bluetooth", "pnp", "platform"}) make_bus(b);
  // The "subsystem" link names the bus through the last part of its target, as in sysfs.
  auto make_dev = [&](const fs::path& dir, const std::string& subsystem) {
    fs::create_directories(dir);
    fs::create_directory_symlink(bus / subsystem, dir / "subsystem");
  };
  // The newline added here mimics sysfs attributes; the expected names have none, so the listing
  // has to trim it.
  auto write = [](const fs::path& f, const std::string& text) { std::ofstream(f) << text << "\n"; };
  const auto tty = root / "class_tty";
  fs::create_directories(tty);
  // Without a device the entry has no "device" link, which is how the consoles and rfcomm1 are set
  // up.
  auto add_tty = [&](const std::string& name, const std::optional<fs::path>& device) {
    fs::create_directories(tty / name);
    if (device) fs::create_directory_symlink(*device, tty / name / "device");
  };

  const auto pci = devices / "pci0000:00" / "0000:00:14.0";
  make_dev(pci, "pci");
  const auto usb_dev = pci / "usb1" / "1-2";
  make_dev(pci / "usb1", "usb");
  make_dev(usb_dev, "usb");
  write(usb_dev / "idVendor", "0403");
  write(usb_dev / "manufacturer", "Acme Devices");
  write(usb_dev / "product", "USB Serial Cable");
  make_dev(usb_dev / "1-2:1.0", "usb");
  // The tty's device sits two levels below the folder with the product strings, so the listing
  // must climb from ttyUSB0 over 1-2:1.0 to 1-2. It must also stop there: the PCI controller
  // further up would give the wrong bus.
  make_dev(usb_dev / "1-2:1.0" / "ttyUSB0", "usb-serial");
  add_tty("ttyUSB0", usb_dev / "1-2:1.0" / "ttyUSB0");

  const auto acm_dev = pci / "usb1" / "1-3";
  make_dev(acm_dev, "usb");
  write(acm_dev / "idVendor", "2341");  // reports no manufacturer or product
  make_dev(acm_dev / "1-3:1.0", "usb");
  // Here the link points at the USB interface itself, one level below the device.
  add_tty("ttyACM0", acm_dev / "1-3:1.0");

  make_dev(devices / "pci0000:00" / "0000:03:00.0", "pci");
  add_tty("ttyS4", devices / "pci0000:00" / "0000:03:00.0");
  write(tty / "ttyS4" / "type", "4");

  make_dev(devices / "pnp0" / "00:00", "pnp");
  add_tty("ttyS0", devices / "pnp0" / "00:00");
  // A non-zero type marks a UART that is present, so ttyS0 stays in the list although its pnp bus
  // is reported as Unknown.
  write(tty / "ttyS0" / "type", "4");
  make_dev(devices / "platform" / "serial8250", "platform");
  add_tty("ttyS1", devices / "platform" / "serial8250");
  // Type 0 means that no UART was found, and this entry is expected to be dropped.
  write(tty / "ttyS1" / "type", "0");

  make_dev(devices / "hci0" / "hci0:12", "bluetooth");
  add_tty("rfcomm0", devices / "hci0" / "hci0:12");
  // With no device to follow, only the name can tell that this is Bluetooth; the consoles below
  // lack a device too but must vanish.
  add_tty("rfcomm1", std::nullopt);
  for (auto v : {"tty", "tty0", "tty1", "console", "ptmx"}) add_tty(v, std::nullopt);

  auto ports = platform::list_serial_ports_in(tty, "/dev");
  ASSERT_TRUE(ports);
  struct Want {
    std::string name;
    platform::SerialBusKind kind;
    std::optional<std::string> manufacturer, product;
  };
  using K = platform::SerialBusKind;
  // Six of the twelve entries remain, without ttyS1 and the five consoles. They stand in name
  // order, not in the order they were added, because the comparison goes by index.
  const std::vector<Want> want = {
      {"/dev/rfcomm0", K::Bluetooth, {}, {}},
      {"/dev/rfcomm1", K::Bluetooth, {}, {}},
      {"/dev/ttyACM0", K::Usb, {}, {}},
      {"/dev/ttyS0", K::Unknown, {}, {}},
      {"/dev/ttyS4", K::Pci, {}, {}},
      {"/dev/ttyUSB0", K::Usb, "Acme Devices", "USB Serial Cable"},
  };
  // A wrong count stops the test here, before the loop could index past the end of the shorter
  // list.
  ASSERT_EQ(ports->size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) {
    const auto& got = (*ports)[i];
    EXPECT_EQ(got.name, want[i].name);
    EXPECT_EQ(got.kind, want[i].kind) << got.name;
    EXPECT_EQ(got.manufacturer, want[i].manufacturer) << got.name;
    EXPECT_EQ(got.product, want[i].product) << got.name;
  }

  // A missing folder is an error, distinct from an empty list.
  EXPECT_FALSE(platform::list_serial_ports_in(root / "missing", "/dev"));
}

}  // namespace
}  // namespace pallex
