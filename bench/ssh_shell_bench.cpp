// Throughput of a pane: text printed by `cat` on the server into a terminal,
// through our whole path (session channel with a PTY, shell channel task,
// output buffer, output pump, chunk events) to a consumer that acknowledges
// every batch as it arrives, against OpenSSH's `ssh -tt host cat <file>` with
// its output read raw from a pipe. Both talk to one loopback sshd that offers a
// single cipher. Each is timed from TCP connect (ours: connect, login, channel,
// terminal) or process start (OpenSSH's) to the end. Rounds are paired (ours,
// then ssh, back to back); the result gives both medians, the median of the
// per-round ratios and their range, and this process's peak resident set.
//
// Usage: ssh_shell_bench [MiB, default 256] [rounds, default 7]
//                        [cipher, default aes128-gcm@openssh.com]

#include "bench_files.hpp"
#include "core/events.hpp"
#include "core/ids.hpp"
#include "platform/launcher.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/shell/shell_channel.hpp"
#include "ssh_bench_peers.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <future>
#include <mutex>
#include <string>
#include <vector>

namespace {

using namespace pallex;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "ssh_shell_bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Counts the page's bytes and acknowledges each batch at once, as a page that keeps up does.
class AckingSink : public core::EventSink {
 public:
  std::future<int> watch(std::string id, std::shared_ptr<terminal::OutputConsumerState> consumer) {
    std::lock_guard lock(mutex_);
    chunk_event_ = "sshch://" + id + "/chunk";
    exit_event_ = "sshch://" + id + "/exit";
    consumer_ = std::move(consumer);
    bytes_ = 0;
    exited_ = std::promise<int>();
    return exited_.get_future();
  }
  std::uint64_t bytes() {
    std::lock_guard lock(mutex_);
    return bytes_;
  }

  bool emit(std::string_view name, std::string payload) override {
    std::lock_guard lock(mutex_);
    if (name == chunk_event_) {
      bytes_ += payload.size();
      // The newest chunk is the last; its "seq" key is the last unescaped one.
      const auto at = payload.rfind("\"seq\":");
      if (at != std::string::npos) consumer_->acknowledge("bench", std::strtoull(payload.c_str() + at + 6, nullptr, 10));
    } else if (name == exit_event_) {
      exited_.set_value(std::atoi(payload.c_str()));
    }
    return true;
  }

 private:
  std::mutex mutex_;
  std::string chunk_event_, exit_event_;
  std::shared_ptr<terminal::OutputConsumerState> consumer_;
  std::uint64_t bytes_ = 0;
  std::promise<int> exited_;
};

struct Timed {
  double mib_s = 0;
  double peak_mib = 0;
  std::uint64_t event_bytes = 0;
};

Timed ours(const bench::BenchSshd& sshd, AckingSink& sink, const std::string& command, std::size_t mib) {
  bench::reset_peak_rss();
  const auto t0 = Clock::now();
  auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  auto owned = core::block_on(ssh::open_owned_ssh_channel(session));
  if (!owned) die("channel: " + core::fmt_app_error(owned.error()));
  auto pty = core::block_on(owned->channel().request_pty("xterm-256color", 120, 40));
  if (!pty) die("pty: " + core::fmt_app_error(pty.error()));
  const auto id = core::new_uuid_v4();
  auto entry = ssh::new_shell_channel_entry(id, *session);
  ssh::ssh_channel_registry().insert_or_replace(id, entry);
  std::shared_ptr<terminal::OutputConsumerState> consumer;
  {
    std::lock_guard lock(entry->output_mutex);
    consumer = entry->output->consumer();
  }
  consumer->subscribe("bench");
  auto exited = sink.watch(id, consumer);
  auto [reader, writer] = ssh::owned_channel_writer(std::move(*owned));
  ssh::ShellChannelStart start{entry, std::move(reader), entry->commands, std::move(writer), command, {}};
  core::spawn_task(ssh::run_shell_channel_task(std::move(start)), "bench shell channel");
  if (const int code = exited.get(); code != 0) die("the remote cat ended with " + std::to_string(code));
  const double s = seconds_since(t0);
  Timed out{double(mib) / s, bench::peak_rss_mib(), sink.bytes()};
  core::block_on(ssh::close_shell_channel(id));
  bench::close_bench_session(std::move(session));
  return out;
}

double openssh(const bench::BenchSshd& sshd, const std::string& command, std::size_t mib, std::uint64_t& read) {
  auto args = sshd.openssh_options(sshd.address(), sshd.port());
  args.insert(args.begin(), "-tt");
  args.push_back(sshd.address());
  args.push_back(command);
  const auto t0 = Clock::now();
  auto child = platform::Launcher("ssh").args(args).stdout_mode(platform::Stdio::Pipe).spawn();
  if (!child) die("ssh: " + core::fmt_app_error(child.error()));
  std::vector<char> buf(256 * 1024);
  read = 0;
  for (;;) {
    const auto got = ::read(child->stdout_fd(), buf.data(), buf.size());
    if (got <= 0) break;
    read += std::uint64_t(got);
  }
  if (const int status = child->wait(); status != 0) die("ssh ended with " + std::to_string(status));
  return double(mib) / seconds_since(t0);
}

}  // namespace

int main(int argc, char** argv) {
  const std::size_t mib = argc > 1 ? std::size_t(std::atoi(argv[1])) : 256;
  const int rounds = std::max(7, argc > 2 ? std::atoi(argv[2]) : 7);
  const std::string cipher = argc > 3 ? argv[3] : bench::kDefaultCipher;

  // The file the server prints: lines of plain text (a terminal shows text),
  // readable by the test user.
  testing::TempDir dir;
  ::chmod(dir.path().c_str(), 0755);
  const auto file = dir / "output.txt";
  {
    const std::string line = "0123456789 the quick brown fox jumps over the lazy dog ABCDEFGHIJKLMNOPQRSTUVWXYZ\n";
    std::string block;
    while (block.size() < kMiB) block += line;
    block.resize(kMiB);
    block.back() = '\n';
    std::ofstream out(file, std::ios::binary);
    for (std::size_t i = 0; i < mib; ++i) out.write(block.data(), std::streamsize(block.size()));
  }
  ::chmod(file.c_str(), 0644);
  const std::string command = "cat " + file.string();

  bench::BenchSshd sshd(cipher);
  auto sink = std::make_shared<AckingSink>();
  core::set_event_sink(sink);

  std::uint64_t read = 0;
  ours(sshd, *sink, command, mib);  // warm both paths (the server's first fork, the page cache)
  openssh(sshd, command, mib, read);
  bench::PairedRounds r;
  Timed last;
  for (int round = 0; round < rounds; ++round) {
    last = ours(sshd, *sink, command, mib);
    r.ours.push_back(last.mib_s);
    r.ours_peak_mib.push_back(last.peak_mib);
    r.theirs.push_back(openssh(sshd, command, mib, read));
    std::fprintf(stderr, "  round %d: %.0f / %.0f MiB/s\n", round + 1, r.ours.back(), r.theirs.back());
  }
  std::printf("%s, %s\n", bench::run_stamp().c_str(), cipher.c_str());
  bench::report("pane output (cat <file> in a PTY), " + std::to_string(mib) + " MiB, to an acknowledging consumer",
                "ssh -tt", r, "MiB/s", false);
  std::printf("  bytes: ours %.1f MiB of chunk events, ssh %.1f MiB read\n", double(last.event_bytes) / kMiB,
              double(read) / kMiB);
  return 0;
}
