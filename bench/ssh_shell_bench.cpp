// A pane over SSH against OpenSSH's `ssh -tt`, both against one loopback sshd
// that offers a single cipher, in rounds paired back to back (ours, then ssh):
//
// Output: text printed by `cat` on the server into a terminal, through our
// whole path (session channel with a PTY, shell channel task, output buffer,
// output pump, chunk events) to a consumer that acknowledges every batch as
// it arrives, against `ssh -tt host cat <file>` with its output read raw from
// a pipe. Each is timed from TCP connect (ours: connect, login, channel,
// terminal) or process start (OpenSSH's) to the end. The result gives both
// medians, the median of the per-round ratios and their range, and this
// process's peak resident set.
//
// Typing: one keystroke at a time into a terminal on the server (the remote
// PTY echoes it) until its echo is back: ours from the page's `ssh_write`
// command (run as the dispatcher runs it) to the chunk event that carries the echo,
// against `ssh -tt host cat` run in a PTY of its own here, from the write into
// that PTY to the echo read out of it. A round is the median of many spaced
// keystrokes on each side; the result gives both medians, their paired
// difference and ratio with their ranges.
//
// Usage: ssh_shell_bench [MiB, default 256] [rounds, default 7]
//                        [cipher, default aes128-gcm@openssh.com]
//        ssh_shell_bench typing [rounds, default 7] [keystrokes a round, default 200]
//                        [cipher, default aes128-gcm@openssh.com]

#include "bench_files.hpp"
#include "core/events.hpp"
#include "core/ids.hpp"
#include "platform/launcher.hpp"
#include "ssh/commands.hpp"
#include "ssh/session/owned_channel.hpp"
#include "ssh/shell/shell_channel.hpp"
#include "ssh_bench_peers.hpp"

#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <future>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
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

// A pane's channel on `session`: a terminal running `command` on the server,
// its output subscribed by a consumer that `watch` (given the channel id and
// the consumer) hands to the sink, served by a shell channel task. Its id.
std::string open_pane(const std::shared_ptr<ssh::SshSession>& session, const std::string& command,
                      const std::function<void(const std::string&, std::shared_ptr<terminal::OutputConsumerState>)>& watch) {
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
  watch(id, consumer);
  auto [reader, writer] = ssh::owned_channel_writer(std::move(*owned));
  ssh::ShellChannelStart start{entry, std::move(reader), entry->commands, std::move(writer), command, {}, false};
  core::spawn_task(ssh::run_shell_channel_task(std::move(start)), "bench shell channel");
  return id;
}

Timed ours(const bench::BenchSshd& sshd, AckingSink& sink, const std::string& command, std::size_t mib) {
  bench::reset_peak_rss();
  const auto t0 = Clock::now();
  auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  std::future<int> exited;
  const auto id = open_pane(session, command, [&](const std::string& id, auto consumer) {
    exited = sink.watch(id, std::move(consumer));
  });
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

// ---- typing ----

// Notes when each chunk event of the watched channel arrives, and acknowledges it.
class EchoSink : public core::EventSink {
 public:
  void watch(std::string id, std::shared_ptr<terminal::OutputConsumerState> consumer) {
    std::lock_guard lock(mutex_);
    chunk_event_ = "sshch://" + id + "/chunk";
    consumer_ = std::move(consumer);
    text_.clear();
  }
  // Waits until the chunk events carried `c` after what they carried before; the instant that one arrived.
  std::optional<Clock::time_point> wait_for(char c, std::size_t seen, std::chrono::milliseconds limit) {
    std::unique_lock lock(mutex_);
    const bool got = cv_.wait_for(lock, limit, [&] { return text_.find(c, seen) != std::string::npos; });
    if (!got) return std::nullopt;
    return at_;
  }
  std::size_t seen() {
    std::lock_guard lock(mutex_);
    return text_.size();
  }

  bool emit(std::string_view name, std::string payload) override {
    const auto now = Clock::now();
    std::lock_guard lock(mutex_);
    if (name != chunk_event_) return true;
    // The data of each chunk: the texts after "data":" (the echo is plain letters).
    for (std::size_t at = payload.find("\"data\":\""); at != std::string::npos; at = payload.find("\"data\":\"", at)) {
      at += 8;
      const auto end = payload.find('"', at);
      text_.append(payload, at, end - at);
    }
    at_ = now;
    const auto seq = payload.rfind("\"seq\":");
    if (seq != std::string::npos) consumer_->acknowledge("bench", std::strtoull(payload.c_str() + seq + 6, nullptr, 10));
    cv_.notify_all();
    return true;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::string chunk_event_;
  std::shared_ptr<terminal::OutputConsumerState> consumer_;
  std::string text_;
  Clock::time_point at_;
};

constexpr auto kKeystrokeGap = std::chrono::milliseconds(4);
constexpr auto kEchoLimit = std::chrono::seconds(5);

double ms_between(Clock::time_point a, Clock::time_point b) {
  return std::chrono::duration<double, std::milli>(b - a).count();
}

char keystroke(int i) { return static_cast<char>('a' + i % 26); }

// Our pane: a terminal on the server running `cat`, kept for the rounds.
struct OurPane {
  std::shared_ptr<ssh::SshSession> session;
  std::string id;
};

OurPane open_our_pane(const bench::BenchSshd& sshd, EchoSink& sink) {
  auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  const auto id = open_pane(session, "exec cat", [&](const std::string& id, auto consumer) {
    sink.watch(id, std::move(consumer));
  });
  return {std::move(session), id};
}

// The page's command for typing, as the dispatcher runs it.
const core::Command& ssh_write_command() {
  static const core::Commands all = ssh::commands();
  for (const auto& c : all)
    if (c.name == "ssh_write") return c;
  die("no ssh_write command");
}

// One keystroke's round trip through our pane, in ms: from the page's
// `ssh_write` to the chunk event that carries the echo.
double our_keystroke(const OurPane& pane, EchoSink& sink, char c) {
  const auto seen = sink.seen();
  auto replied = std::make_shared<std::promise<core::Reply>>();
  auto reply = replied->get_future();
  const auto t0 = Clock::now();
  core::run_command(ssh_write_command(),
                    core::Invocation{"ssh_write", core::Json{{"channelId", pane.id}, {"data", std::string(1, c)}},
                                     [replied](core::Reply r) { replied->set_value(std::move(r)); }});
  const auto echoed = sink.wait_for(c, seen, kEchoLimit);
  if (!echoed) die("no echo of a keystroke in our pane");
  if (const auto r = reply.get(); r.kind != core::Reply::Kind::Ok) die("ssh_write: " + r.value.dump());
  return ms_between(t0, *echoed);
}

// OpenSSH's client in a PTY of ours, running `cat` in a terminal on the server.
struct TheirPane {
  pid_t pid = -1;
  int master = -1;
};

// Reads what the PTY has until `c` comes; the instant it came.
std::optional<Clock::time_point> read_until(int fd, char c, std::chrono::milliseconds limit) {
  const auto until = Clock::now() + limit;
  char buf[4096];
  for (;;) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, static_cast<int>(left)) <= 0) continue;
    const auto n = ::read(fd, buf, sizeof buf);
    if (n <= 0) return std::nullopt;
    const auto at = Clock::now();
    if (std::string_view(buf, static_cast<std::size_t>(n)).find(c) != std::string_view::npos) return at;
  }
}

TheirPane open_their_pane(const bench::BenchSshd& sshd) {
  auto args = sshd.openssh_options(sshd.address(), sshd.port());
  args.insert(args.begin(), "-tt");
  args.insert(args.begin(), "ssh");
  args.push_back(sshd.address());
  args.push_back("exec cat");
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  TheirPane pane;
  pane.pid = ::forkpty(&pane.master, nullptr, nullptr, nullptr);
  if (pane.pid < 0) die("forkpty failed");
  if (pane.pid == 0) {
    ::execvp("ssh", argv.data());
    std::_Exit(127);
  }
  // Up once a keystroke comes back.
  if (::write(pane.master, "!", 1) != 1 || !read_until(pane.master, '!', std::chrono::seconds(20)))
    die("ssh -tt did not come up");
  return pane;
}

double their_keystroke(const TheirPane& pane, char c) {
  const auto t0 = Clock::now();
  if (::write(pane.master, &c, 1) != 1) die("write to ssh's terminal failed");
  const auto echoed = read_until(pane.master, c, kEchoLimit);
  if (!echoed) die("no echo of a keystroke through ssh -tt");
  return ms_between(t0, *echoed);
}

void close_their_pane(TheirPane& pane) {
  ::kill(pane.pid, SIGTERM);
  int status = 0;
  ::waitpid(pane.pid, &status, 0);
  ::close(pane.master);
}

// The median round trip of `keystrokes` keystrokes, spaced so that each is
// typed into a quiet terminal.
double typing_round(int keystrokes, const std::function<double(char)>& one) {
  std::vector<double> ms;
  for (int i = 0; i < keystrokes; ++i) {
    ms.push_back(one(keystroke(i)));
    std::this_thread::sleep_for(kKeystrokeGap);
  }
  return bench::median(ms);
}

int run_typing(int rounds, int keystrokes, const std::string& cipher) {
  bench::BenchSshd sshd(cipher);
  auto sink = std::make_shared<EchoSink>();
  core::set_event_sink(sink);
  auto ours = open_our_pane(sshd, *sink);
  auto theirs = open_their_pane(sshd);
  auto our_one = [&](char c) { return our_keystroke(ours, *sink, c); };
  auto their_one = [&](char c) { return their_keystroke(theirs, c); };
  typing_round(20, our_one);  // warm both paths
  typing_round(20, their_one);

  bench::PairedRounds r;
  std::vector<double> differences;
  for (int round = 0; round < rounds; ++round) {
    r.ours.push_back(typing_round(keystrokes, our_one));
    r.theirs.push_back(typing_round(keystrokes, their_one));
    differences.push_back(r.ours.back() - r.theirs.back());
    std::fprintf(stderr, "  round %d: %.3f / %.3f ms\n", round + 1, r.ours.back(), r.theirs.back());
  }
  std::printf("%s, %s\n", bench::run_stamp().c_str(), cipher.c_str());
  bench::report("typing: keystroke to echo in a terminal on the server, median of " + std::to_string(keystrokes) +
                    " keystrokes a round",
                "ssh -tt", r, "ms", true);
  const auto [low, high] = std::minmax_element(differences.begin(), differences.end());
  std::printf("  paired difference ours - ssh -tt: median %.3f ms, range %.3f .. %.3f ms\n",
              bench::median(differences), *low, *high);
  close_their_pane(theirs);
  core::block_on(ssh::close_shell_channel(ours.id));
  bench::close_bench_session(std::move(ours.session));
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::string_view(argv[1]) == "typing") {
    const int rounds = std::max(7, argc > 2 ? std::atoi(argv[2]) : 7);
    const int keystrokes = std::max(1, argc > 3 ? std::atoi(argv[3]) : 200);
    return run_typing(rounds, keystrokes, argc > 4 ? argv[4] : bench::kDefaultCipher);
  }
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
