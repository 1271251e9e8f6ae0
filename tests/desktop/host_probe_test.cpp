// Host probes against real loopback sockets: a listener, a closed port and a
// listener whose accept queue is full. Names go through an injected resolver
// (there is no DNS here).
#include "desktop/system/host_probe.hpp"
#include "support/test_host.hpp"

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <thread>

namespace pallex::desktop {
namespace {

using core::Json;
using tcp = boost::asio::ip::tcp;

// A loopback listener that never accepts.
struct Listener {
  explicit Listener(int backlog = 16) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd, backlog);
    socklen_t len = sizeof a;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
  }
  ~Listener() { ::close(fd); }
  int fd = -1;
  std::uint16_t port = 0;
};

std::uint16_t closed_port() {
  Listener l;
  return l.port;  // closed when l goes
}

HostProbeResult probe(std::string host, std::uint16_t port, std::uint64_t timeout_ms, HostResolver r = system_host_resolver()) {
  return core::block_on(probe_host(std::move(host), port, timeout_ms, std::move(r)));
}

TEST(HostProbe, ListenerClosedPortAndEmptyHostThroughTheCommand) {
  testing::TestHost host;
  Listener listener;
  auto ok = host.ok("host_probe", {{"host", " 127.0.0.1 "}, {"port", listener.port}, {"timeoutMs", 5000}});
  EXPECT_EQ(ok["host"], "127.0.0.1");
  EXPECT_EQ(ok["ok"], true);
  EXPECT_EQ(ok["error"], "");
  EXPECT_LT(ok["latencyMs"].get<std::uint64_t>(), 5000u);

  auto refused = host.ok("host_probe", {{"host", "127.0.0.1"}, {"port", closed_port()}, {"timeoutMs", 5000}});
  EXPECT_EQ(refused["ok"], false);
  EXPECT_EQ(refused["error"], "refused");

  EXPECT_EQ(host.ok("host_probe", {{"host", "   "}, {"port", 0}, {"timeoutMs", 5000}}),
            Json::parse(R"({"host":"   ","port":1,"ok":false,"latencyMs":0,"error":"empty host"})"));
  EXPECT_EQ(host.invoke("host_probe", {{"host", "x"}, {"port", 22}}).kind, core::Reply::Kind::ArgError);
}

// A full accept queue drops new connection requests: the attempt hangs until
// the probe's limit (0 ms is clamped to 100 ms).
TEST(HostProbe, FullAcceptQueueTimesOutAtTheClampedLimit) {
  Listener listener(0);
  std::vector<int> fillers;
  for (int i = 0; i < 4; ++i) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(listener.port);
    ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    fillers.push_back(fd);
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto r = probe("127.0.0.1", listener.port, 0);
  EXPECT_EQ(r.error, "timeout");
  EXPECT_FALSE(r.ok);
  EXPECT_GE(r.latency_ms, 100u);
  EXPECT_LT(r.latency_ms, 5000u);
  for (int fd : fillers) ::close(fd);
}

TEST(HostProbe, NamesGoThroughTheResolver) {
  Listener listener;
  std::vector<std::string> asked;
  auto resolver = [&](Json::array_t answer) {
    return [&asked, answer](const std::string& name, std::uint16_t port) -> core::Result<std::vector<tcp::endpoint>> {
      asked.push_back(name);
      if (answer.empty()) return std::vector<tcp::endpoint>{};
      if (answer[0] == "fail") return core::fail("failed to look up address information: Name or service not known");
      return std::vector<tcp::endpoint>{{boost::asio::ip::make_address("127.0.0.1"), port}};
    };
  };
  EXPECT_EQ(probe("build-box", listener.port, 2000, resolver({"listener"})).error, "");
  EXPECT_EQ(probe("nowhere", 22, 2000, resolver({"fail"})).error, "unreachable");
  EXPECT_EQ(probe("empty", 22, 2000, resolver({})).error, "invalid-target");
  // Brackets or an appended port make a name, not an address.
  EXPECT_EQ(probe("[::1]", 22, 2000, resolver({"fail"})).error, "unreachable");
  EXPECT_EQ(probe("127.0.0.1:22", 22, 2000, resolver({"fail"})).error, "unreachable");
  EXPECT_EQ(asked, (std::vector<std::string>{"build-box", "nowhere", "empty", "[::1]", "127.0.0.1:22"}));

  // A resolver that hangs does not hold the probe past its limit.
  auto slow = [](const std::string&, std::uint16_t) -> core::Result<std::vector<tcp::endpoint>> {
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    return core::fail("late");
  };
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(probe("slow", 22, 100, slow).error, "timeout");
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(1400));
}

}  // namespace
}  // namespace pallex::desktop
