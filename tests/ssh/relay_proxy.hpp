#pragma once
// An HTTP CONNECT proxy of the tests that sends its reply and the target's
// first bytes in one segment, as a real proxy may: the client must hand those
// bytes on to the SSH layer. One connection, to a fixed target; each direction
// passes its end of data on, and the connection is over once both have ended.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <string>
#include <thread>

namespace pallex::testing {

class EagerHttpProxy {
 public:
  explicit EagerHttpProxy(std::uint16_t target_port) : target_port_(target_port) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(0);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 1);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~EagerHttpProxy() {
    ::shutdown(listener_, SHUT_RDWR);
    if (client_ >= 0) ::shutdown(client_, SHUT_RDWR);
    if (target_ >= 0) ::shutdown(target_, SHUT_RDWR);
    thread_.join();
    for (int fd : {listener_, client_.load(), target_.load()})
      if (fd >= 0) ::close(fd);
  }
  std::uint16_t port() const { return port_; }
  // Whether both directions of the relayed connection ended within `limit`.
  bool ended_within(std::chrono::milliseconds limit) const {
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!ended_ && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return ended_;
  }

 private:
  static sockaddr_in loopback(std::uint16_t port) {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    sa.sin_port = htons(port);
    return sa;
  }
  void serve() {
    client_ = ::accept(listener_, nullptr, nullptr);
    if (client_ < 0) return;
    std::string request;
    char buf[4096];
    while (request.find("\r\n\r\n") == std::string::npos) {
      const auto n = ::recv(client_, buf, sizeof buf, 0);
      if (n <= 0) return;
      request.append(buf, static_cast<std::size_t>(n));
    }
    target_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa = loopback(target_port_);
    if (::connect(target_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) return;
    const auto n = ::recv(target_, buf, sizeof buf, 0);  // the server's version line
    if (n <= 0) return;
    const std::string first = "HTTP/1.1 200 Connection established\r\n\r\n" + std::string(buf, static_cast<std::size_t>(n));
    ::send(client_, first.data(), first.size(), MSG_NOSIGNAL);
    std::thread up([this] { pump(client_, target_); });
    pump(target_, client_);
    up.join();
    ended_ = true;
  }
  static void pump(int from, int to) {
    char buf[65536];
    for (;;) {
      const auto n = ::recv(from, buf, sizeof buf, 0);
      if (n <= 0 || ::send(to, buf, static_cast<std::size_t>(n), MSG_NOSIGNAL) < 0) break;
    }
    ::shutdown(to, SHUT_WR);
  }

  std::uint16_t target_port_;
  int listener_ = -1;
  std::atomic<int> client_{-1};
  std::atomic<int> target_{-1};
  std::atomic<bool> ended_{false};
  std::uint16_t port_ = 0;
  std::thread thread_;
};

}  // namespace pallex::testing
