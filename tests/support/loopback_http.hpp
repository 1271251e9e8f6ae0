/*
 * The constructor binds, listens and then starts the serving thread, so base() is usable once it
 * returns. That thread takes one connection at a time: it reads up to the blank line, stores the
 * path under the mutex, calls the body function on its own thread, replies and closes. The
 * destructor ends the thread through the listening socket.
 */
#pragma once
// A one-thread HTTP server on 127.0.0.1 for window tests: answers every GET
// with the body `body(path)` gives (text/html) and records every path asked for.

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallex::testing {

class LoopbackHttp {
 public:
  using Body = std::function<std::string(const std::string& path)>;

  explicit LoopbackHttp(Body body) : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // sin_port is still 0 here, so the kernel picks a free port, which getsockname reads back for
    // base().
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    port_ = ntohs(addr.sin_port);
    ::listen(fd_, 16);
    thread_ = std::thread([this] { serve(); });
  }
  // shutdown() makes a blocked accept4 fail, which ends serve(); without that, join() could wait
  // forever.
  ~LoopbackHttp() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  LoopbackHttp(const LoopbackHttp&) = delete;

  std::string base() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> paths() const {
    std::lock_guard lock(mutex_);
    return paths_;
  }
  bool asked(const std::string& path) const {
    std::lock_guard lock(mutex_);
    return std::find(paths_.begin(), paths_.end(), path) != paths_.end();
  }

 private:
  void serve() {
    for (;;) {
      const int client = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (client < 0) return;
      std::string request;
      char buf[4096];
      while (request.find("\r\n\r\n") == std::string::npos) {
        const ssize_t n = ::read(client, buf, sizeof buf);
        if (n <= 0) break;
        request.append(buf, static_cast<std::size_t>(n));
      }
      // For "GET /a HTTP/1.1" start is 4 and the next space is at 6, so the path is "/a".
      const auto start = request.find(' ') + 1;
      const std::string path = request.substr(start, request.find(' ', start) - start);
      {
        // Stored before the reply goes out, so a client that has its answer finds the path with
        // asked(). The lock ends before body_ runs, so body_ may call paths().
        std::lock_guard lock(mutex_);
        paths_.push_back(path);
      }
      const std::string body = body_(path);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nConnection: close\r\nContent-Length: " +
                                std::to_string(body.size()) + "\r\n\r\n" + body;
      (void)::write(client, reply.data(), reply.size());
      ::close(client);
    }
  }

  Body body_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  mutable std::mutex mutex_;
  std::vector<std::string> paths_;
};

}  // namespace pallex::testing
