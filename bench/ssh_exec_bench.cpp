// Bulk data through an exec channel against OpenSSH's ssh, both talking to one
// loopback sshd that offers a single cipher, so both use it.
//
//   download  the server runs `cat <file>`: ours reads the channel to its end
//             through the session's channel API; OpenSSH's is `ssh host cat
//             <file> > /dev/null`.
//   upload    the server runs `cat > /dev/null`: ours writes the local file into
//             the channel and waits for the command's end; OpenSSH's is `ssh host
//             'cat > /dev/null' < <file>`.
// Each is timed from TCP connect (ours: connect, login, channel) or process
// start (OpenSSH's) to the end. Rounds are paired (ours, then ssh, back to back);
// the result gives both medians, the median of the per-round ratios and their
// range, and this process's peak resident set during its own transfers. With
// "latency", both go through a relay on loopback that holds every byte 25 ms in
// each direction (a 50 ms round trip).
//
// Usage: ssh_exec_bench [MiB, default 512] [rounds, default 7] [loopback|latency|all]
//                       [cipher, default aes128-gcm@openssh.com] [ours-download|ours-upload]
// (the last runs our transfers in one direction alone, for profiling)

#include "platform/launcher.hpp"
#include "ssh/session/owned_channel.hpp"
#include "bench_files.hpp"
#include "ssh_bench_peers.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace {

using namespace pallex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
// What our upload hands to the channel per write.
constexpr std::size_t kWriteChunk = 1024 * 1024;
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "ssh_exec_bench: %s\n", why.c_str());
  std::exit(1);
}


// Moves the data of a started exec channel: with `upload_fd`, sends that file
// as the command's input and then end of data; reads standard output to the
// end. Returns the bytes read and the exit status.
core::Task<core::Result<std::pair<std::uint64_t, int>>> move_data(ssh::SshChannel& channel, int upload_fd) {
  if (upload_fd >= 0) {
    // One buffer, reused: the channel takes the bytes before the write returns.
    std::vector<char> chunk(kWriteChunk);
    std::uint64_t at = 0;
    for (;;) {
      const ssize_t n = ::pread(upload_fd, chunk.data(), chunk.size(), off_t(at));
      if (n < 0) co_return core::fail("read failed");
      if (n == 0) break;
      at += std::uint64_t(n);
      std::vector<std::string_view> parts{std::string_view(chunk.data(), std::size_t(n))};
      auto writing = channel.write_parts(std::move(parts));
      if (auto w = co_await std::move(writing); !w) co_return std::move(w).error();
    }
    auto eof = channel.send_eof();
    if (auto e = co_await std::move(eof); !e) co_return std::move(e).error();
  }
  std::uint64_t out = 0;
  int status = -1;
  for (;;) {
    auto message = co_await channel.next_message();
    if (!message) break;
    if (auto* d = std::get_if<ssh::ChannelData>(&*message)) out += d->bytes.size();
    else if (auto* s = std::get_if<ssh::ChannelExitStatus>(&*message)) status = s->status;
    else if (std::holds_alternative<ssh::ChannelClose>(*message)) break;
  }
  co_return std::pair{out, status};
}

// Runs `command` on a channel of its own and moves its data on the channel's
// strand, as the bulk users of a channel do (the SFTP client, a forward's
// bridge): reads and writes then go to and from libssh in place, without a
// hop between threads for each.
core::Task<core::Result<std::pair<std::uint64_t, int>>> exec(std::shared_ptr<ssh::SshSession> session,
                                                             std::string command, int upload_fd) {
  auto opening = ssh::open_owned_ssh_channel(std::move(session));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  ssh::OwnedSshChannel owned = std::move(*opened);
  auto& channel = owned.channel();
  auto requesting = channel.request_exec(std::move(command));
  if (auto r = co_await std::move(requesting); !r) co_return std::move(r).error();
  auto moving = boost::asio::co_spawn(channel.executor(), move_data(channel, upload_fd), boost::asio::use_awaitable);
  co_return co_await std::move(moving);
}

bench::Run ours(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& src,
               bool download, std::uint64_t bytes) {
  return bench::measure_ours(sshd, bytes, [&] {
    auto session = bench::open_bench_session(sshd, host, port);
    const int fd = download ? -1 : ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
    const std::string command = download ? "cat " + src.string() : "cat > /dev/null";
    auto r = core::block_on(exec(session, command, fd));
    if (fd >= 0) ::close(fd);
    bench::close_bench_session(std::move(session));
    if (!r) die("exec: " + core::fmt_app_error(r.error()));
    if (r->second != 0) die("the remote cat ended with " + std::to_string(r->second));
    if (download && r->first != bytes) die("our download read " + std::to_string(r->first) + " bytes");
  });
}

bench::Run openssh(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& src,
                   bool download, std::uint64_t bytes) {
  const std::string ssh = sshd.openssh_command_line("ssh", host, port);
  const std::string line = download ? ssh + " 'cat " + src.string() + "' > /dev/null"
                                    : ssh + " 'cat > /dev/null' < '" + src.string() + "'";
  return bench::measure_openssh(sshd, bytes, [&] {
    auto out = platform::Launcher("/bin/sh").args({"-c", line}).stderr_mode(platform::Stdio::Pipe).output();
    if (!out || out->status != 0) die("ssh failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  });
}

// Set for profiling: only our transfers in this direction ("download" or "upload").
std::string g_ours_only;

void run(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& src,
         std::size_t mib, int rounds, const std::string& link, bool relayed) {
  const std::uint64_t bytes = std::uint64_t(mib) * kMiB;
  if (!g_ours_only.empty()) {
    bench::PairedRounds r;
    r.relay_in_process = relayed;
    for (int round = 0; round < rounds; ++round) r.add_ours(ours(sshd, host, port, src, g_ours_only == "download", bytes));
    bench::report(g_ours_only + " alone, " + std::to_string(mib) + " MiB " + link, "-", r, "MiB/s", false);
    return;
  }
  bench::PairedRounds down, up;
  down.relay_in_process = up.relay_in_process = relayed;
  for (int round = 0; round < rounds; ++round) {
    const auto d = ours(sshd, host, port, src, true, bytes);
    down.add(d, openssh(sshd, host, port, src, true, bytes));
    const auto u = ours(sshd, host, port, src, false, bytes);
    up.add(u, openssh(sshd, host, port, src, false, bytes));
    std::fprintf(stderr, "  round %d: down %.0f / %.0f MiB/s, up %.0f / %.0f MiB/s\n", round + 1, down.ours.back(),
                 down.theirs.back(), up.ours.back(), up.theirs.back());
  }
  bench::report("exec download (cat <file>), " + std::to_string(mib) + " MiB " + link, "ssh", down, "MiB/s", false);
  bench::report("exec upload (cat > /dev/null), " + std::to_string(mib) + " MiB " + link, "ssh", up, "MiB/s", false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 512;
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::string mode = argc > 3 ? argv[3] : "loopback";
  const std::string cipher = argc > 4 ? argv[4] : bench::kDefaultCipher;
  if (argc > 5) g_ours_only = std::string(argv[5]) == "ours-upload" ? "upload" : "download";
  if (mode != "loopback" && mode != "latency" && mode != "all") die("unknown mode " + mode);

  testing::TempDir dir;
  const fs::path src = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : dir.path()) /
                       ("ssh-exec-bench-" + std::to_string(::getpid()) + ".bin");
  bench::make_source_file(src, mib);
  bench::BenchSshd sshd(cipher);
  std::printf("exec channel against ssh, loopback sshd (cipher %s), %d paired rounds; %s\n", cipher.c_str(), rounds,
              bench::run_stamp().c_str());
  std::fflush(stdout);
  if (mode != "latency") run(sshd, sshd.address(), sshd.port(), src, mib, rounds, "through loopback", false);
  if (mode != "loopback") {
    bench::DelayRelay relay(sshd.address(), sshd.port(), kOneWayDelay);
    run(sshd, relay.address(), relay.port(), src, mib, rounds, "through a 50 ms round-trip relay", true);
  }
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove(src);
  return 0;
}
