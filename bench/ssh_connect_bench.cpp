// One whole short SSH job, timed end to end: TCP connect, key exchange, host
// key check against a known_hosts file, public-key login (ed25519), a session
// channel running `true` to its end, and the disconnect. Ours goes through the
// transport and authentication of this project; OpenSSH's is
// `ssh -o BatchMode=yes … true` (a fresh process each round, as a user runs it).
// Both talk to the same loopback sshd; rounds are paired back to back (ours,
// then ssh) and the output gives both medians, the median of the per-round
// ratios (ours / ssh; below 1 means faster) and their range.
//
//   ssh_connect_bench [rounds]      (default 15, at least 7)

#include "core/base64.hpp"
#include "fixtures/sshd.hpp"
#include "platform/launcher.hpp"
#include "ssh/auth/authenticate.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/transport/connect.hpp"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <stdexcept>
#include <vector>

namespace {

using namespace pallex;
using Clock = std::chrono::steady_clock;

// Opens a session channel, runs `command` and reads until the remote end is done.
core::Task<core::Result<void>> run_command(ssh::SshConnection& c, const char* command) {
  ssh_channel ch = ssh_channel_new(c.handle());
  if (!ch) co_return core::fail("no channel");
  int rc = co_await c.drive([&] { return ssh_channel_open_session(ch); });
  if (rc == SSH_OK) rc = co_await c.drive([&] { return ssh_channel_request_exec(ch, command); });
  while (rc == SSH_OK) {
    char buf[4096];
    const int n = ssh_channel_read_nonblocking(ch, buf, sizeof buf, 0);
    if (n == SSH_ERROR) rc = SSH_ERROR;
    if (n > 0) continue;
    if (ssh_channel_is_eof(ch) || ssh_channel_is_closed(ch)) break;
    co_await c.wait_io();
  }
  const std::string why = rc == SSH_OK ? "" : ssh_get_error(c.handle());
  ssh_channel_close(ch);
  ssh_channel_free(ch);
  if (rc != SSH_OK) co_return core::fail("exec failed: " + why);
  co_return core::Result<void>{};
}

core::Task<core::Result<void>> ours_once(ssh::ConnectRequest request, std::string key_path) {
  auto connected = co_await ssh::connect_via_proxy(std::move(request));
  if (!connected) co_return std::move(connected).error();
  auto connection = std::move(*connected);
  auto body = [](std::shared_ptr<ssh::SshConnection> c, std::string key) -> core::Task<core::Result<void>> {
    // A named argument: g++ 12 destroys a braced temporary argument of a coroutine twice.
    ssh::AuthMethod method = ssh::KeyAuth{key, std::nullopt};
    auto logged_in =
        co_await ssh::authenticate_ssh_session(*c, testing::SshdFixture::user(), "jump hop 1/1", std::move(method));
    if (!logged_in) co_return std::move(logged_in).error();
    co_return co_await run_command(*c, "true");
  };
  auto done = co_await core::run_on(connection->strand(), body(connection, key_path));
  // The session ends on its own strand: disconnect, free, close.
  auto end = [](std::shared_ptr<ssh::SshConnection> c) -> core::Task<bool> {
    c.reset();
    co_return true;
  };
  co_await core::run_on(connection->strand(), end(std::move(connection)));
  co_return done;
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

double ms_since(Clock::time_point start) {
  return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = std::max(7, argc > 1 ? std::atoi(argv[1]) : 15);
  testing::TempDir dir;
  testing::SshdFixture sshd;
  const auto key = testing::make_key_pair(dir.path(), "id_ed25519");
  sshd.authorize(testing::first_line(key.string() + ".pub"));

  // Both clients trust the server up front, each through its own known_hosts file.
  const auto ours_known = dir / "known_hosts";
  const auto host_text = sshd.host_public_key();
  const auto host_key = ssh::decode_public_key_blob(*core::base64_decode(host_text.substr(host_text.find(' ') + 1)));
  if (!ssh::append_known_host(ours_known, sshd.address(), sshd.port(), *host_key)) return 1;
  const auto theirs_known = dir / "openssh_known_hosts";
  std::FILE* f = std::fopen(theirs_known.c_str(), "w");
  std::fprintf(f, "[%s]:%u %s\n", sshd.address().c_str(), sshd.port(), host_text.c_str());
  std::fclose(f);

  const ssh::ConnectRequest request{{sshd.address(), sshd.port(), std::nullopt}, std::nullopt, ours_known, 1, 1};
  auto ours = [&] {
    const auto start = Clock::now();
    auto r = core::block_on(ours_once(request, key.string()));
    if (!r) throw std::runtime_error("ours failed: " + core::fmt_app_error(r.error()));
    return ms_since(start);
  };
  const auto openssh = platform::Launcher("ssh").args(
      {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
       "UserKnownHostsFile=" + theirs_known.string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
       "IdentitiesOnly=yes", "-i", key.string(), "-p", std::to_string(sshd.port()),
       testing::SshdFixture::user() + "@" + sshd.address(), "true"});
  auto theirs = [&] {
    const auto start = Clock::now();
    auto out = openssh.output();
    if (!out || out->status != 0) throw std::runtime_error("ssh failed: " + (out ? out->stderr_text : std::string()));
    return ms_since(start);
  };

  ours();  // warm both paths (the server's first fork, page cache)
  theirs();
  std::vector<double> ours_ms, theirs_ms, ratios;
  for (int i = 0; i < rounds; ++i) {
    ours_ms.push_back(ours());
    theirs_ms.push_back(theirs());
    ratios.push_back(ours_ms.back() / theirs_ms.back());
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("connect + key login + exec true, %d paired rounds against one loopback sshd\n", rounds);
  std::printf("  medians: ours %.1f ms   openssh ssh %.1f ms\n", median(ours_ms), median(theirs_ms));
  std::printf("  paired ratio (ours / ssh): median %.2fx, range %.2fx .. %.2fx\n", median(ratios), *low, *high);
  return 0;
}
