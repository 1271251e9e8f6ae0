#pragma once
// A one-connection TCP peer on 127.0.0.1 that plays a script: read an exact
// number of bytes (kept for the test), write bytes, or go silent. It stands in
// for misbehaving proxies and servers that the real ones cannot be made to be.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallex::testing {

struct PeerStep {
  enum Kind { Read, Write, Close } kind;
  std::string bytes;     // Write
  std::size_t count = 0;  // Read
};
inline PeerStep peer_read(std::size_t n) { return {PeerStep::Read, {}, n}; }
inline PeerStep peer_write(std::string b) { return {PeerStep::Write, std::move(b), 0}; }
inline PeerStep peer_close() { return {PeerStep::Close, {}, 0}; }

class ScriptedPeer {
 public:
  // After the script the peer keeps the connection open, silent, until it ends.
  explicit ScriptedPeer(std::vector<PeerStep> script) {
    listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(listener_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(listener_, 4);
    socklen_t len = sizeof sa;
    ::getsockname(listener_, reinterpret_cast<sockaddr*>(&sa), &len);
    port_ = ntohs(sa.sin_port);
    thread_ = std::thread([this, script = std::move(script)] { play(script); });
  }
  ~ScriptedPeer() {
    ::shutdown(listener_, SHUT_RDWR);
    if (conn_ >= 0) ::shutdown(conn_, SHUT_RDWR);
    thread_.join();
    ::close(listener_);
    if (conn_ >= 0) ::close(conn_);
  }
  std::uint16_t port() const { return port_; }
  // Everything the client sent that the script read.
  std::string received() {
    std::lock_guard lock(mutex_);
    return received_;
  }

 private:
  void play(const std::vector<PeerStep>& script) {
    const int c = ::accept(listener_, nullptr, nullptr);
    if (c < 0) return;
    conn_ = c;
    for (const auto& step : script) {
      if (step.kind == PeerStep::Write) {
        if (::send(c, step.bytes.data(), step.bytes.size(), MSG_NOSIGNAL) < 0) return;
      } else if (step.kind == PeerStep::Close) {
        ::shutdown(c, SHUT_WR);
      } else {
        std::string got(step.count, '\0');
        std::size_t done = 0;
        while (done < step.count) {
          const auto n = ::recv(c, got.data() + done, step.count - done, 0);
          if (n <= 0) return;
          done += static_cast<std::size_t>(n);
        }
        std::lock_guard lock(mutex_);
        received_ += got;
      }
    }
    char sink[256];
    while (::recv(c, sink, sizeof sink, 0) > 0) {
    }
  }

  int listener_ = -1;
  std::atomic<int> conn_{-1};
  std::uint16_t port_ = 0;
  std::thread thread_;
  std::mutex mutex_;
  std::string received_;
};

}  // namespace pallex::testing
