// 1 GiB through a local port forward, timed from the first byte sent to the
// sink's count of what it read, sent back on the same connection: ours is a local forward of
// this project on a registered session; OpenSSH's is `ssh -N -L` to the same
// sink through the same loopback sshd. Each tunnel is set up once; rounds are
// paired back to back (ours, then ssh) and the output gives both medians, the
// median of the per-round throughput ratios (ours / ssh; above 1 means faster)
// and their range.
//
//   ssh_forward_bench [rounds] [MiB]      (default 7 rounds of 1024 MiB; at least 7 rounds)

#include "fixtures/sshd.hpp"
#include "local_tcp_peer.hpp"
#include "session_fixture.hpp"
#include "ssh/forwards/forward_entry.hpp"
#include "ssh/forwards/port_forward.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using namespace pallex;
using Clock = std::chrono::steady_clock;
using ssh::testing::connect_loopback;

int listen_loopback(std::uint16_t& port) {
  const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof addr;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 16) != 0 ||
      ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0)
    throw std::runtime_error("sink cannot listen");
  port = ntohs(addr.sin_port);
  return fd;
}

// The sink: reads each connection to its end, then answers with the count it
// read (8 bytes) and closes. The count travels back on the same connection: a
// late connection (the probe of `ssh -L` coming up) cannot be taken for it.
class Sink {
 public:
  Sink() : fd_(listen_loopback(port_)), thread_([this] { run(); }) {}
  ~Sink() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::uint16_t port() const { return port_; }

 private:
  void run() {
    std::vector<char> buf(1 << 20);
    for (;;) {
      const int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) return;
      std::uint64_t n = 0;
      for (;;) {
        const auto r = ::recv(c, buf.data(), buf.size(), 0);
        if (r <= 0) break;
        n += static_cast<std::uint64_t>(r);
      }
      (void)::send(c, &n, sizeof n, MSG_NOSIGNAL);
      ::close(c);
    }
  }
  std::uint16_t port_ = 0;
  int fd_;
  std::thread thread_;
};

// Sends `bytes` through the tunnel at `port` and waits for the sink's answer; seconds.
double push(std::uint16_t port, std::uint64_t bytes) {
  static const std::string block(1 << 20, 'x');
  const auto start = Clock::now();
  const int fd = connect_loopback(port);
  if (fd < 0) throw std::runtime_error("cannot connect to the tunnel");
  for (std::uint64_t sent = 0; sent < bytes;) {
    const auto want = std::min<std::uint64_t>(block.size(), bytes - sent);
    const auto n = ::send(fd, block.data(), want, MSG_NOSIGNAL);
    if (n <= 0) throw std::runtime_error("tunnel write failed");
    sent += static_cast<std::uint64_t>(n);
  }
  ::shutdown(fd, SHUT_WR);
  std::uint64_t count = 0;
  const auto got = ::recv(fd, &count, sizeof count, MSG_WAITALL);
  ::close(fd);
  const double secs = std::chrono::duration<double>(Clock::now() - start).count();
  if (got != sizeof count || count != bytes)
    throw std::runtime_error("the sink did not get everything through port " + std::to_string(port) + ": " +
                             (got == sizeof count ? std::to_string(count) + " of " + std::to_string(bytes) + " bytes"
                                                  : std::string("no count came back")));
  return secs;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(7, argc > 1 ? std::atoi(argv[1]) : 7);
  const std::uint64_t mib = argc > 2 ? std::strtoull(argv[2], nullptr, 10) : 1024;
  const std::uint64_t bytes = mib << 20;
  testing::TempDir dir;
  testing::SshdFixture sshd;
  Sink sink;

  // Ours: a local forward on a registered session.
  auto session = ssh::testing::open_test_session(sshd);
  auto id = core::block_on(ssh::start_port_forward(
      session->id(), ssh::ForwardSpec{ssh::ForwardKind::Local, "127.0.0.1", 0, "127.0.0.1", sink.port()}));
  if (!id) throw std::runtime_error(core::fmt_app_error(id.error()));
  const auto ours_port = (*ssh::forward_registry().get(*id))->actual_port;

  // OpenSSH's: ssh -N -L on a free port, logged in with a key of its own.
  const auto key = testing::make_key_pair(dir.path(), "id_ed25519");
  sshd.authorize(testing::first_line(key.string() + ".pub"));
  std::uint16_t theirs_port = 0;
  ::close(listen_loopback(theirs_port));
  const std::string forward = "127.0.0.1:" + std::to_string(theirs_port) + ":127.0.0.1:" + std::to_string(sink.port());
  std::vector<std::string> args{"ssh", "-F", "/dev/null", "-N", "-o", "BatchMode=yes", "-o",
                                "StrictHostKeyChecking=no", "-o", "UserKnownHostsFile=/dev/null", "-o",
                                "IdentitiesOnly=yes", "-o", "ExitOnForwardFailure=yes", "-i", key.string(), "-p",
                                std::to_string(sshd.port()), "-L", forward,
                                testing::SshdFixture::user() + "@" + sshd.address()};
  std::vector<char*> argv_c;
  for (auto& a : args) argv_c.push_back(a.data());
  argv_c.push_back(nullptr);
  pid_t ssh_pid = 0;
  if (::posix_spawnp(&ssh_pid, "ssh", nullptr, nullptr, argv_c.data(), environ) != 0)
    throw std::runtime_error("cannot start ssh");
  bool up = false;
  for (int i = 0; i < 100 && !up; ++i) {
    const int fd = connect_loopback(theirs_port);
    if (fd >= 0) {
      ::close(fd);
      up = true;
    } else {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
  }
  if (!up) throw std::runtime_error("ssh -L did not come up");

  std::vector<double> ours_mbs, theirs_mbs, ratios;
  const double mb = static_cast<double>(bytes) / 1e6;
  try {
    push(ours_port, 64 << 20);  // warm both paths
    push(theirs_port, 64 << 20);
    for (int i = 0; i < rounds; ++i) {
      ours_mbs.push_back(mb / push(ours_port, bytes));
      theirs_mbs.push_back(mb / push(theirs_port, bytes));
      ratios.push_back(ours_mbs.back() / theirs_mbs.back());
      std::printf("  round %d: ours %.0f MB/s   ssh -L %.0f MB/s\n", i + 1, ours_mbs.back(), theirs_mbs.back());
    }
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s\n", e.what());
    ::kill(ssh_pid, SIGTERM);  // the ssh -L process must not outlive the benchmark
    ::waitpid(ssh_pid, nullptr, 0);
    return 1;
  }
  ::kill(ssh_pid, SIGTERM);
  ::waitpid(ssh_pid, nullptr, 0);
  core::block_on(ssh::close_ssh_session(session));

  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%llu MiB through a local forward to a loopback sink, %d paired rounds against one loopback sshd\n",
              static_cast<unsigned long long>(mib), rounds);
  std::printf("  medians: ours %.0f MB/s   openssh ssh -L %.0f MB/s\n", median(ours_mbs), median(theirs_mbs));
  std::printf("  paired throughput ratio (ours / ssh -L): median %.2fx, range %.2fx .. %.2fx\n", median(ratios), *low,
              *high);
  return 0;
}
