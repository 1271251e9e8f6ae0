// Our SOCKS5 and HTTP CONNECT clients against scripted proxies: the bytes they
// send, the replies they accept, and every way a proxy can refuse or misbehave.
#include "scripted_peer.hpp"
#include "ssh/limits.hpp"
#include "ssh/transport/proxy.hpp"

#include <gtest/gtest.h>

namespace pallex::ssh {
namespace {

using pallex::testing::peer_close;
using pallex::testing::peer_read;
using pallex::testing::peer_write;
using pallex::testing::ScriptedPeer;

std::string bytes(std::initializer_list<int> b) {
  std::string s;
  for (int v : b) s += static_cast<char>(v);
  return s;
}

ProxySpec spec(ProxySpec::Kind kind, std::optional<std::string> user = {}, std::optional<std::string> pass = {}) {
  return ProxySpec{kind, "127.0.0.1", 0, std::move(user), std::move(pass)};
}

// The tunnel's early bytes, or the failure's detail.
core::Result<std::string> tunnel_through(ScriptedPeer& peer, ProxySpec proxy, std::string host, std::uint16_t port) {
  proxy.port = peer.port();
  return core::block_on([&]() -> core::Task<core::Result<std::string>> {
    auto t = co_await open_proxy_tunnel(proxy, host, port);
    if (!t) co_return std::move(t).error();
    co_return t->early_bytes;
  }());
}

std::string detail(const core::Result<std::string>& r) {
  if (r) return "ok";
  EXPECT_EQ(r.error().code, core::AppErrorCode::ErrorFallback);
  return r.error().detail.value_or("");
}

const std::string kGranted = bytes({5, 0, 0, 1, 127, 0, 0, 1, 0, 22});

TEST(Socks5Client, RequestsEveryAddressType) {
  const struct {
    std::string host;
    std::string request;
  } cases[] = {
      {"10.0.0.5", bytes({5, 1, 0, 1, 10, 0, 0, 5, 0, 22})},
      {"fe80::1", bytes({5, 1, 0, 4, 0xfe, 0x80, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 1, 0, 22})},
      {"example.internal", bytes({5, 1, 0, 3, 16}) + "example.internal" + bytes({0, 22})},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer({peer_read(3), peer_write(bytes({5, 0})), peer_read(c.request.size()), peer_write(kGranted)});
    EXPECT_EQ(detail(tunnel_through(peer, spec(ProxySpec::Kind::Socks5), c.host, 22)), "ok") << c.host;
    EXPECT_EQ(peer.received(), bytes({5, 1, 0}) + c.request) << c.host;
  }
}

TEST(Socks5Client, LogsInWithUsernameAndPassword) {
  const std::string user(255, 'u');
  const std::string login = bytes({1, 255}) + user + bytes({2}) + "pw";
  ScriptedPeer peer({peer_read(4), peer_write(bytes({5, 2})), peer_read(login.size()), peer_write(bytes({1, 0})),
                     peer_read(10), peer_write(bytes({5, 0, 0, 3, 3}) + "abc" + bytes({0, 22}) + "SSH-2.0-x\r\n")});
  // Bytes after the reply belong to the target; the SOCKS5 client leaves them in the socket.
  EXPECT_EQ(detail(tunnel_through(peer, spec(ProxySpec::Kind::Socks5, user, "pw"), "10.0.0.5", 22)), "ok");
  EXPECT_EQ(peer.received().substr(0, 4 + login.size()), bytes({5, 2, 0, 2}) + login);
}

TEST(Socks5Client, Failures) {
  const std::string long_name(256, 'x');
  const struct {
    std::vector<pallex::testing::PeerStep> script;
    ProxySpec proxy;
    std::string host;
    std::string expected;
  } cases[] = {
      {{peer_read(3), peer_write(bytes({4, 0}))}, spec(ProxySpec::Kind::Socks5), "h", "socks5 server returned unexpected version 4"},
      {{peer_read(3), peer_write(bytes({5, 0xff}))}, spec(ProxySpec::Kind::Socks5), "h", "socks5 server did not accept any auth method"},
      // A user name without a password is no credentials: only "no authentication" is offered.
      {{peer_read(3), peer_write(bytes({5, 2}))}, spec(ProxySpec::Kind::Socks5, "u"), "h",
       "socks5 server requires username/password but none was configured"},
      {{peer_read(3), peer_write(bytes({5, 0x80}))}, spec(ProxySpec::Kind::Socks5), "h", "socks5 server returned unsupported method 0x80"},
      {{peer_read(4), peer_write(bytes({5, 2}))}, spec(ProxySpec::Kind::Socks5, long_name, "p"), "h",
       "socks5 username or password exceeds 255 bytes"},
      {{peer_read(4), peer_write(bytes({5, 2})), peer_read(5), peer_write(bytes({5, 0}))},
       spec(ProxySpec::Kind::Socks5, "u", "p"), "h", "socks5 userpass reply had unexpected version 5 (expected 1)"},
      {{peer_read(4), peer_write(bytes({5, 2})), peer_read(5), peer_write(bytes({1, 1}))},
       spec(ProxySpec::Kind::Socks5, "u", "p"), "h", "socks5 username/password authentication rejected"},
      {{peer_read(3), peer_write(bytes({5, 0}))}, spec(ProxySpec::Kind::Socks5), "", "socks5 target host is empty"},
      {{peer_read(3), peer_write(bytes({5, 0}))}, spec(ProxySpec::Kind::Socks5), long_name,
       "socks5 target domain " + long_name + " exceeds 255 bytes (got 256)"},
      {{peer_read(3), peer_write(bytes({5, 0})), peer_read(7), peer_write(bytes({5, 5, 0, 1}))},
       spec(ProxySpec::Kind::Socks5), "h", "socks5 CONNECT refused: Connection refused (rep=0x5)"},
      {{peer_read(3), peer_write(bytes({5, 0})), peer_read(7), peer_write(bytes({5, 42, 0, 1}))},
       spec(ProxySpec::Kind::Socks5), "h", "socks5 CONNECT refused: unknown SOCKS5 reply code (rep=0x2a)"},
      {{peer_read(3), peer_write(bytes({5, 0})), peer_read(7), peer_write(bytes({6, 0, 0, 1}))},
       spec(ProxySpec::Kind::Socks5), "h", "socks5 CONNECT reply had unexpected version 6"},
      {{peer_read(3), peer_write(bytes({5, 0})), peer_read(7), peer_write(bytes({5, 0, 0, 9}))},
       spec(ProxySpec::Kind::Socks5), "h", "socks5 CONNECT reply returned unknown address type 0x9"},
  };
  for (const auto& c : cases) {
    ScriptedPeer peer(c.script);
    EXPECT_EQ(detail(tunnel_through(peer, c.proxy, c.host, 22)), c.expected);
  }
}

TEST(HttpConnectClient, RequestTextAndCredentials) {
  EXPECT_EQ(http_connect_request(spec(ProxySpec::Kind::Http), "example.org", 22),
            "CONNECT example.org:22 HTTP/1.1\r\nHost: example.org:22\r\nUser-Agent: Pallex\r\n\r\n");
  // An IPv6 literal is bracketed, or its colons would run into the port's.
  EXPECT_EQ(http_connect_request(spec(ProxySpec::Kind::Http, "Aladdin", "open sesame"), "fe80::1", 2222),
            "CONNECT [fe80::1]:2222 HTTP/1.1\r\nHost: [fe80::1]:2222\r\nUser-Agent: Pallex\r\n"
            "Proxy-Authorization: Basic QWxhZGRpbjpvcGVuIHNlc2FtZQ==\r\n\r\n");
}

TEST(HttpConnectClient, Replies) {
  const std::string request = http_connect_request(spec(ProxySpec::Kind::Http), "t", 22);
  const struct {
    std::vector<std::string> replies;
    std::string expected;
  } cases[] = {
      // What follows the headers is the SSH server's: it is handed on, not lost.
      {{"HTTP/1.0 200 Connection established\n\nSSH-2.0-OpenSSH\r\n"}, "ok:SSH-2.0-OpenSSH\r\n"},
      {{"HTTP/1.1 200 OK\r\n", "Via: x\r\n\r\n"}, "ok:"},
      {{"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n"}, "proxy CONNECT to t:22 failed with HTTP 407"},
      {{"garbage\r\n\r\n"}, "proxy CONNECT returned malformed response: garbage"},
      {{"HTTP/1.1 99999 x\r\n\r\n"}, "proxy CONNECT returned malformed response: HTTP/1.1 99999 x"},
      {{"HTTP/1.1 200 \xff\r\n\r\n"}, "proxy CONNECT response is not valid UTF-8"},
      {{std::string(5000, 'a')}, "proxy CONNECT response exceeded 4096 bytes without end-of-headers"},
      {{"HTTP/1.1 200 OK\r\n"}, "proxy closed connection before sending CONNECT response"},
  };
  for (const auto& c : cases) {
    std::vector<pallex::testing::PeerStep> script{peer_read(request.size())};
    for (const auto& r : c.replies) script.push_back(peer_write(r));
    script.push_back(peer_close());
    ScriptedPeer peer(script);
    auto r = tunnel_through(peer, spec(ProxySpec::Kind::Http), "t", 22);
    EXPECT_EQ(r ? "ok:" + *r : detail(r), c.expected);
    EXPECT_EQ(peer.received(), request);
  }
}

TEST(ProxyClients, SilentOrAbsentProxy) {
  const auto saved = ssh_timing();
  ssh_timing().proxy_io = std::chrono::milliseconds(200);
  {
    ScriptedPeer socks({});
    EXPECT_EQ(detail(tunnel_through(socks, spec(ProxySpec::Kind::Socks5), "h", 22)), "socks5 greeting read timed out");
    ScriptedPeer http({});
    EXPECT_EQ(detail(tunnel_through(http, spec(ProxySpec::Kind::Http), "h", 22)), "proxy CONNECT read timed out");
  }
  ssh_timing() = saved;
  auto refused = core::block_on(connect_proxy_socket("127.0.0.1", 1));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().detail.value_or("").rfind("proxy 127.0.0.1:1 connect failed: ", 0), 0u);
}

}  // namespace
}  // namespace pallex::ssh
