#pragma once
// A pair of connected pseudo-terminals made by socat: a stand-in for a serial
// port (port_path) with a device on the other end of the line (peer_path).
// The fixture stops exactly the socat it started.

#include "platform/launcher.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>

namespace pallex::testing {

class SerialPair {
 public:
  SerialPair() {
    port_ = dir_ / "port";
    peer_ = dir_ / "peer";
    auto child = platform::Launcher("socat")
                     .args({"-d", "-d", "pty,raw,echo=0,link=" + port_.string(), "pty,raw,echo=0,link=" + peer_.string()})
                     .spawn();
    if (!child) throw std::runtime_error("socat did not start");
    socat_.emplace(std::move(*child));
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!(std::filesystem::exists(port_) && std::filesystem::exists(peer_))) {
      if (std::chrono::steady_clock::now() > deadline) throw std::runtime_error("socat made no ptys");
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
  }
  ~SerialPair() {
    close_peer();
    stop();
  }

  std::string port_path() const { return port_.string(); }
  std::string peer_path() const { return peer_.string(); }

  // Ends socat: both ends of the line hang up.
  void stop() {
    if (socat_) {
      socat_->terminate(std::chrono::milliseconds(500));
      socat_.reset();
    }
  }

  // The device end, opened on first use.
  int peer() {
    if (peer_fd_ < 0) peer_fd_ = ::open(peer_.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
    return peer_fd_;
  }
  void close_peer() {
    if (peer_fd_ >= 0) ::close(peer_fd_);
    peer_fd_ = -1;
  }
  void send(const std::string& bytes) {
    for (std::size_t done = 0; done < bytes.size();) {
      ssize_t n = ::write(peer(), bytes.data() + done, bytes.size() - done);
      if (n > 0) done += static_cast<std::size_t>(n);
      else std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }
  // What the device received, until `count` bytes came or the time ran out.
  std::string receive(std::size_t count, std::chrono::milliseconds timeout = std::chrono::milliseconds(5000)) {
    std::string out;
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (out.size() < count && std::chrono::steady_clock::now() < deadline) {
      pollfd p{peer(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[4096];
      ssize_t n = ::read(peer(), buf, sizeof buf);
      if (n > 0) out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
  }

 private:
  TempDir dir_;
  std::filesystem::path port_, peer_;
  std::optional<platform::ChildProcess> socat_;
  int peer_fd_ = -1;
};

}  // namespace pallex::testing
