/*
 * Sets up a test sshd with a single cipher, the clients that reach it, a relay that adds latency,
 * and the timing of both sides' runs. Both clients meet the same server: ours through a session
 * opened here with a password, OpenSSH's through a key and the options built here. A run's work is
 * passed in as a function; while it goes on, a thread samples the server's processes through
 * /proc, and the result becomes one set of figures. Rounds collect these figures, and the report
 * compares them by medians and by the ratio within each round.
 */
#include "ssh_bench_peers.hpp"

#include "bench_files.hpp"

#include "core/base64.hpp"
#include "ssh/auth/authenticate.hpp"
#include "ssh/host_keys/known_hosts_file.hpp"
#include "ssh/session/session_registry.hpp"
#include "ssh/transport/connect.hpp"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <deque>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>
#include <stdexcept>

namespace pallex::bench {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// ---- the server ----

BenchSshd::BenchSshd(const std::string& cipher)
    : sshd_([&] {
        // The server offers one cipher, so both clients have to encrypt with the same one and the
        // comparison isn't decided by negotiation.
        testing::SshdOptions o;
        o.extra_config = {"Ciphers " + cipher};
        return o;
      }()),
      cipher_(cipher) {
  // This key is for the OpenSSH clients, which run in batch mode and so can't type a password. It
  // has to be authorized before the first of them connects.
  key_ = testing::make_key_pair(dir_.path(), "id_ed25519");
  sshd_.authorize(testing::first_line(key_.string() + ".pub"));
  known_hosts_ = dir_ / "openssh_known_hosts";
}

namespace {

// A small file of /proc whole, or nothing once its process is gone. (A file
// stream would throw when the read fails because the process ended meanwhile.)
std::string read_proc_file(const std::string& path) {
  std::string text;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  // A read gives 0 at the end and -1 on failure. Both end the loop, and what was read until then
  // is returned.
  for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;) text.append(buf, std::size_t(n));
  ::close(fd);
  return text;
}

}  // namespace

// The server and its descendants, parents first. The list grows while it is walked, hence the
// index: push_back may move the elements and would invalidate an iterator. With a server 100 whose
// child 101 has a child 102, the passes give {100, 101}, then {100, 101, 102}, then add nothing. A
// process that has ended reads as empty text and adds no children.
std::vector<pid_t> BenchSshd::processes() const {
  std::vector<pid_t> all{sshd_.pid()};
  for (std::size_t i = 0; i < all.size(); ++i) {
    const std::string pid = std::to_string(all[i]);
    std::istringstream children(read_proc_file("/proc/" + pid + "/task/" + pid + "/children"));
    for (pid_t child; children >> child;) all.push_back(child);
  }
  return all;
}

std::vector<std::string> BenchSshd::openssh_options(const std::string& host, std::uint16_t port) const {
  // One known_hosts line per address and port the clients reach the server at.
  const std::string entry = "[" + host + "]:" + std::to_string(port) + " " + sshd_.host_public_key() + "\n";
  std::string known;
  if (std::ifstream in(known_hosts_); in) known.assign(std::istreambuf_iterator<char>(in), {});
  // The whole line is searched for, so repeated calls add it once, while a relay's port gets a
  // line of its own. The temporary stream closes at the end of the statement, so the line is in
  // the file before a client starts.
  if (known.find(entry) == std::string::npos) std::ofstream(known_hosts_, std::ios::app) << entry;
  // The user's own ssh configuration, known hosts and agent keys are kept out, so that the outcome
  // doesn't depend on the machine. Strict checking together with batch mode makes an unknown host
  // key fail instead of waiting for an answer.
  return {"-F", "/dev/null", "-o", "BatchMode=yes", "-o", "StrictHostKeyChecking=yes", "-o",
          "UserKnownHostsFile=" + known_hosts_.string(), "-o", "GlobalKnownHostsFile=/dev/null", "-o",
          "IdentitiesOnly=yes", "-i", key_.string(), "-o", "Ciphers=" + cipher_, "-o",
          "Port=" + std::to_string(port), "-o", "User=" + testing::SshdFixture::user()};
}

// For a shell to split: each option is in single quotes, so none may contain one, and the host is
// left bare.
std::string BenchSshd::openssh_command_line(const std::string& program, const std::string& host,
                                            std::uint16_t port) const {
  std::string line = program;
  for (const auto& o : openssh_options(host, port)) line += " '" + o + "'";
  return line + " " + host;
}

std::shared_ptr<ssh::SshSession> open_bench_session(const BenchSshd& sshd, const std::string& host,
                                                    std::uint16_t port) {
  const auto known_hosts = sshd.fixture().dir() / ("bench_known_hosts_" + std::to_string(port));
  // One file for each port, written by the first session that uses it. Later sessions find it and
  // skip the step, as the server's key stays the same.
  if (!fs::exists(known_hosts)) {
    const auto text = sshd.fixture().host_public_key();
    // The public key's text is a type, a space and the base64 blob: "ssh-ed25519 AAAA..." gives
    // "AAAA...".
    const auto key = ssh::decode_public_key_blob(*core::base64_decode(text.substr(text.find(' ') + 1)));
    if (!key || !ssh::append_known_host(known_hosts, host, port, *key))
      throw std::runtime_error("cannot trust the server's key");
  }
  ssh::ConnectRequest request{{host, port, std::nullopt}, std::nullopt, known_hosts, 1, 1};
  auto connected = core::block_on(ssh::connect_via_proxy(std::move(request)));
  if (!connected) throw std::runtime_error("handshake failed: " + core::fmt_app_error(connected.error()));
  auto connection = std::move(*connected);
  // The login runs on the connection's own strand, while this thread blocks until it is done. The
  // connection is passed by reference and is moved away only afterwards.
  auto login = core::block_on(core::run_on(
      connection->strand(),
      ssh::authenticate_ssh_session(*connection, testing::SshdFixture::user(), "jump hop 1/1",
                                    ssh::PasswordAuth{testing::SshdFixture::password()})));
  if (!login) throw std::runtime_error("login failed: " + core::fmt_app_error(login.error()));
  return ssh::register_ssh_session(std::move(connection), {}, {});
}

// Returns only when the close has finished, so the caller can take the server down next.
void close_bench_session(std::shared_ptr<ssh::SshSession> session) {
  core::block_on(ssh::close_ssh_session(std::move(session)));
}

// ---- the delaying relay ----

namespace {

constexpr std::size_t kRelayRead = 256 * 1024;
// The most one direction holds before its reader pauses. It also caps the simulated link: with 25
// ms of delay, 256 MiB in flight allow about 10 GiB/s.
constexpr std::size_t kRelayQueueLimit = 256 * 1024 * 1024;

// Without this, Nagle's algorithm could hold small writes back and add to the delay that the relay
// is meant to give.
void no_delay(int fd) {
  const int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
}

// Sends everything or returns false. A send may take only a part, so the rest is tried again.
// MSG_NOSIGNAL turns a closed peer into an error, where SIGPIPE would end the whole process.
bool write_all(int fd, const char* data, std::size_t size) {
  while (size > 0) {
    const ssize_t n = ::send(fd, data, size, MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data += n;
    size -= std::size_t(n);
  }
  return true;
}

}  // namespace

// The bytes of one direction of one connection, each held until its time.
struct DelayRelay::Direction {
  struct Held {
    Clock::time_point due;
    std::string bytes;  // empty: the end of the stream
  };
  // Guards the fields below. The reader adds at the back and the sender alone removes from the
  // front.
  std::mutex mutex;
  // Signals both ways: new bytes for the sender, and room in the queue for the reader.
  std::condition_variable changed;
  std::deque<Held> queue;
  std::size_t queued_bytes = 0;
  // Set by the sender when a write fails, so that the reader stops queueing bytes nobody will
  // send.
  bool broken = false;
};

// Takes a numeric IPv4 address only. The port to bind is left at 0, so the system picks a free
// one, which getsockname then reads back. The accepting thread starts last, as it uses the
// listener and the target at once.
DelayRelay::DelayRelay(const std::string& target_host, std::uint16_t target_port, std::chrono::microseconds one_way)
    : delay_(one_way) {
  target_.sin_family = AF_INET;
  target_.sin_port = htons(target_port);
  if (::inet_pton(AF_INET, target_host.c_str(), &target_.sin_addr) != 1) throw std::runtime_error("bad relay target");
  listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in here{};
  here.sin_family = AF_INET;
  here.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof here;
  if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&here), sizeof here) != 0 ||
      ::listen(listener_, 64) != 0 || ::getsockname(listener_, reinterpret_cast<sockaddr*>(&here), &len) != 0)
    throw std::runtime_error("relay cannot listen");
  port_ = ntohs(here.sin_port);
  acceptor_ = std::thread([this] { accept_loop(); });
}

// The order matters. Shutting the listener down wakes the blocked accept, and once that thread is
// joined no more sockets or threads are added. Shutting the sockets down then ends the blocked
// reads. The descriptors are closed only after every thread has ended, since a closed number could
// be reused while a thread still holds it.
DelayRelay::~DelayRelay() {
  stopping_ = true;
  ::shutdown(listener_, SHUT_RDWR);
  acceptor_.join();
  {
    std::lock_guard lock(mutex_);
    for (int fd : sockets_) ::shutdown(fd, SHUT_RDWR);
  }
  for (auto& t : threads_) t.join();
  for (int fd : sockets_) ::close(fd);
  ::close(listener_);
}

void DelayRelay::accept_loop() {
  while (!stopping_) {
    const int client = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
    if (client < 0) {
      if (errno == EINTR) continue;
      return;
    }
    const int server = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (server < 0 || ::connect(server, reinterpret_cast<const sockaddr*>(&target_), sizeof target_) != 0) {
      ::close(client);
      if (server >= 0) ::close(server);
      // A target that can't be reached costs the client its connection, but the relay goes on
      // accepting.
      continue;
    }
    no_delay(client);
    no_delay(server);
    // The destructor walks the sockets under the same lock. They stay in the list, open, until
    // then, even when their connection has ended.
    std::lock_guard lock(mutex_);
    sockets_.push_back(client);
    sockets_.push_back(server);
    // Each direction has its own queue and its own pair of threads, so a connection takes four
    // threads, and a stalled upload doesn't hold up the download.
    threads_.emplace_back([this, client, server] { relay(client, server, std::make_shared<Direction>()); });
    threads_.emplace_back([this, client, server] { relay(server, client, std::make_shared<Direction>()); });
  }
}

// One direction: this thread reads as soon as bytes come and queues them with
// their due time; a second thread sends each when it is due.
void DelayRelay::relay(int from, int to, std::shared_ptr<Direction> d) {
  std::thread sender([d, to] {
    for (;;) {
      Direction::Held held;
      {
        std::unique_lock lock(d->mutex);
        d->changed.wait(lock, [&] { return !d->queue.empty() || d->broken; });
        if (d->queue.empty()) return;
        // Only the time is taken here; the entry stays in the queue, so its bytes still count
        // against the limit while the thread sleeps without the lock. The front is the earliest
        // entry, because one reader stamps them all with the same delay. Bytes read at 10 ms and
        // 12 ms with a 25 ms delay leave at 35 ms and 37 ms.
        held.due = d->queue.front().due;
      }
      std::this_thread::sleep_until(held.due);
      {
        std::lock_guard lock(d->mutex);
        held.bytes = std::move(d->queue.front().bytes);
        d->queue.pop_front();
        d->queued_bytes -= held.bytes.size();
      }
      // Wakes a reader that is waiting for room.
      d->changed.notify_all();
      // Received chunks have at least one byte, so an empty one can only be the end. It closes
      // just the writing side, and the opposite direction may still carry data.
      if (held.bytes.empty()) {
        ::shutdown(to, SHUT_WR);
        return;
      }
      if (!write_all(to, held.bytes.data(), held.bytes.size())) {
        std::lock_guard lock(d->mutex);
        d->broken = true;
        d->changed.notify_all();
        return;
      }
    }
  });
  std::string buffer(kRelayRead, '\0');
  for (;;) {
    const ssize_t n = ::recv(from, buffer.data(), buffer.size(), 0);
    if (n < 0 && errno == EINTR) continue;
    // Stamped before the lock is taken, so waiting for the sender doesn't lengthen the delay.
    const auto due = Clock::now() + delay_;
    std::unique_lock lock(d->mutex);
    if (n <= 0 || d->broken) {
      // The end goes through the queue like data, so it arrives after all the bytes before it and
      // with the same delay. A failed read counts as an end too.
      d->queue.push_back({due, std::string()});
      d->changed.notify_all();
      break;
    }
    d->queue.push_back({due, std::string(buffer.data(), std::size_t(n))});
    d->queued_bytes += std::size_t(n);
    d->changed.notify_all();
    // Not reading any more fills the socket's buffers, and TCP then slows the peer down. The check
    // comes after the push, so the queue may pass the limit by up to one read.
    d->changed.wait(lock, [&] { return d->queued_bytes < kRelayQueueLimit || d->broken; });
  }
  // The sender must have ended before this thread does, so the destructor, which joins only the
  // relay threads, waits for both.
  sender.join();
  ::shutdown(from, SHUT_RD);
}

// ---- measured runs, figures, report ----

namespace {

constexpr double kGiB = 1024.0 * 1024 * 1024;

// A process's processor time (user + system) so far, from /proc; -1 once it is gone.
double process_cpu_seconds(pid_t pid) {
  const std::string text = read_proc_file("/proc/" + std::to_string(pid) + "/stat");
  // The command's name may itself hold spaces and parentheses, so the fields are counted from the
  // last ')'.
  const auto close = text.rfind(')');
  if (close == std::string::npos) return -1;
  // After "pid (comm) ", utime and stime are the 12th and 13th fields.
  std::istringstream fields(text.substr(close + 2));
  std::string f;
  double ticks = 0;
  for (int i = 1; i <= 13 && fields >> f; ++i)
    if (i == 12 || i == 13) ticks += std::strtod(f.c_str(), nullptr);
  // With 100 ticks a second, 120 of user time and 30 of system time give 1.5 s.
  return ticks / double(::sysconf(_SC_CLK_TCK));
}

// Watches the server's processes while a run goes on: what each has used since it started.
class ServerSampler {
 public:
  explicit ServerSampler(const BenchSshd& sshd) : sshd_(sshd), thread_([this] { loop(); }) {}
  ~ServerSampler() { stop(); }

  // Safe to repeat: the second call finds nothing to join. The last sample is taken here after the
  // join, to count what was used since the thread's final look.
  void stop() {
    if (!thread_.joinable()) return;
    stopping_ = true;
    thread_.join();
    sample();
  }
  double total() const {
    double sum = 0;
    for (const auto& [pid, seen] : seen_) sum += seen.last - seen.first;
    return sum;
  }
  double busiest() const {
    const Seen* most = busiest_process();
    return most ? most->last - most->first : 0;
  }
  // How busy the busiest process was while it worked: the median of its shares
  // of the stretches of kStretch in which it used at least a tenth of one
  // processor. Connecting, logging in and closing leave the server mostly idle,
  // so its share of the whole run hides whether the server was the limit while
  // the data moved.
  double busiest_while_working() const {
    const Seen* most = busiest_process();
    if (!most || most->looks.empty()) return -1;
    std::vector<double> shares;
    // Looks come about every 10 ms and are joined until they span a stretch: 0.20 s of processor
    // time over 0.25 s is a share of 0.8. A shorter remainder at the end is dropped. With no
    // stretch busy enough the result is -1, which the rounds leave out.
    auto start = most->looks.front();
    for (const auto& look : most->looks) {
      const double span = look.wall - start.wall;
      if (span < kStretch) continue;
      const double share = (look.cpu - start.cpu) / span;
      if (share >= 0.1) shares.push_back(share);
      start = look;
    }
    return shares.empty() ? -1 : median(shares);
  }

 private:
  static constexpr double kStretch = 0.25;  // seconds
  struct Look {
    double wall = 0;  // seconds on the steady clock
    double cpu = 0;
  };
  struct Seen {
    double first = 0;  // its time at the first look (0 for one started during the run)
    double last = 0;
    std::vector<Look> looks;
  };
  const Seen* busiest_process() const {
    const Seen* most = nullptr;
    for (const auto& [pid, seen] : seen_)
      if (!most || seen.last - seen.first > most->last - most->first) most = &seen;
    return most;
  }
  void loop() {
    bool first = true;
    while (!stopping_) {
      sample(first);
      first = false;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }
  void sample(bool first = false) {
    const double wall = std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
    for (const pid_t pid : sshd_.processes()) {
      const double t = process_cpu_seconds(pid);
      if (t < 0) continue;
      // Processes present at the first look count from that point; later ones count from zero,
      // since they began during the run. A listener going from 1.2 s to 1.3 s adds 0.1 s, and a
      // new child first seen at 0.05 s adds that too. An ended process keeps its last value.
      auto [it, added] = seen_.try_emplace(pid, Seen{first ? t : 0, t, {}});
      if (!added) it->second.last = std::max(it->second.last, t);
      it->second.looks.push_back({wall, it->second.last});
    }
  }

  const BenchSshd& sshd_;
  // Has no lock: the thread writes it until stop() has joined, so the totals are to be read only
  // after that.
  std::map<pid_t, Seen> seen_;
  std::atomic<bool> stopping_{false};
  // Declared last, because the thread starts in the constructor and uses the members above right
  // away.
  std::thread thread_;
};

// The work must wait for any client process it starts, as RUSAGE_CHILDREN covers only children
// that have been waited for. The byte count must not be zero, since the figures are divided by it.
Run measure(const BenchSshd& sshd, std::uint64_t bytes, const std::function<void()>& work, int who) {
  reset_peak_rss();
  const double cpu0 = cpu_seconds(who);
  ServerSampler server(sshd);
  const auto t0 = Clock::now();
  work();
  // Read before the sampler stops, because joining it can take another 10 ms that isn't the
  // work's.
  const double s = std::chrono::duration<double>(Clock::now() - t0).count();
  server.stop();
  const double gib = double(bytes) / kGiB;
  Run r;
  // In MiB/s: 3,000,000 bytes in 2 s are 2.86 MiB / 2 s, or 1.43.
  r.figure = double(bytes) / (1024.0 * 1024.0) / s;
  r.cpu_per_gib = (cpu_seconds(who) - cpu0) / gib;
  if (who == RUSAGE_SELF) r.peak_mib = peak_rss_mib();
  r.server_cpu_per_gib = server.total() / gib;
  r.server_busiest = server.busiest() / s;
  r.server_busiest_working = server.busiest_while_working();
  return r;
}

}  // namespace

Run measure_ours(const BenchSshd& sshd, std::uint64_t bytes, const std::function<void()>& work) {
  return measure(sshd, bytes, work, RUSAGE_SELF);
}

Run measure_openssh(const BenchSshd& sshd, std::uint64_t bytes, const std::function<void()>& work) {
  return measure(sshd, bytes, work, RUSAGE_CHILDREN);
}

// A negative value means the figure could not be measured. It is left out so it can't pull a
// median down, and these lists may therefore be shorter than the list of runs.
void PairedRounds::add_ours(const Run& run) {
  ours.push_back(run.figure);
  if (run.peak_mib >= 0) ours_peak_mib.push_back(run.peak_mib);
  if (run.cpu_per_gib >= 0) ours_cpu_per_gib.push_back(run.cpu_per_gib);
  if (run.server_cpu_per_gib >= 0) ours_server_cpu_per_gib.push_back(run.server_cpu_per_gib);
  if (run.server_busiest >= 0) ours_server_busiest.push_back(run.server_busiest);
  if (run.server_busiest_working >= 0) ours_server_working.push_back(run.server_busiest_working);
}

// Adds to both sides at once, because the report pairs them by index: entry i of each has to come
// from the same round.
void PairedRounds::add(const Run& our_run, const Run& their_run) {
  add_ours(our_run);
  theirs.push_back(their_run.figure);
  if (their_run.cpu_per_gib >= 0) theirs_cpu_per_gib.push_back(their_run.cpu_per_gib);
  if (their_run.server_cpu_per_gib >= 0) theirs_server_cpu_per_gib.push_back(their_run.server_cpu_per_gib);
  if (their_run.server_busiest >= 0) theirs_server_busiest.push_back(their_run.server_busiest);
  if (their_run.server_busiest_working >= 0) theirs_server_working.push_back(their_run.server_busiest_working);
}

void report(const std::string& title, const std::string& theirs_name, const PairedRounds& r, const char* unit,
            bool lower_is_better) {
  std::vector<double> ratios;
  // Each round gives its own ratio before the median is taken, so a slow spell that hits both runs
  // of a round largely cancels out. Times of 2 s and 4 s give 0.50x.
  for (std::size_t i = 0; i < r.ours.size() && i < r.theirs.size(); ++i) ratios.push_back(r.ours[i] / r.theirs[i]);
  // The highest of all rounds, unlike the other figures, which are medians.
  const double peak = r.ours_peak_mib.empty() ? -1 : *std::max_element(r.ours_peak_mib.begin(), r.ours_peak_mib.end());
  std::printf("%s\n", title.c_str());
  std::printf("  medians: ours %.3f %s   %s %.3f %s\n", median(r.ours), unit, theirs_name.c_str(), median(r.theirs),
              unit);
  if (!ratios.empty()) {
    const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
    std::printf("  paired ratio ours/%s (%s is better): median %.2fx, range %.2fx .. %.2fx over %zu rounds\n",
                theirs_name.c_str(), lower_is_better ? "lower" : "higher", median(ratios), *low, *high,
                ratios.size());
  }
  // Prints nothing without figures of ours, and leaves the other side out when only ours were
  // measured.
  const auto cpu_line = [&](const char* whose, const std::vector<double>& ours, const std::vector<double>& theirs) {
    if (ours.empty()) return;
    std::printf("  %s processor time per GiB (user + system, medians): with ours %.2f s", whose, median(ours));
    if (!theirs.empty()) std::printf(", with %s %.2f s", theirs_name.c_str(), median(theirs));
    std::printf("\n");
  };
  if (r.relay_in_process)
    std::printf("  client processor time: not shown (the relay runs in this process and would count as ours)\n");
  else
    cpu_line("client", r.ours_cpu_per_gib, r.theirs_cpu_per_gib);
  cpu_line("server", r.ours_server_cpu_per_gib, r.theirs_server_cpu_per_gib);
  // Shares are fractions of one processor, so 0.8 prints as 80%.
  const auto busy_line = [&](const char* what, const std::vector<double>& ours, const std::vector<double>& theirs) {
    if (ours.empty()) return;
    std::printf("  %s: %.0f%% with ours", what, 100 * median(ours));
    if (!theirs.empty()) std::printf(", %.0f%% with %s", 100 * median(theirs), theirs_name.c_str());
    std::printf("\n");
  };
  busy_line("the server's busiest process was busy (median)", r.ours_server_busiest, r.theirs_server_busiest);
  busy_line("while it worked (its 250 ms stretches at 10% busy or more, medians)", r.ours_server_working,
            r.theirs_server_working);
  if (peak >= 0) std::printf("  ours' peak memory (resident set of this process): %.1f MiB\n", peak);
  std::fflush(stdout);
}

std::string run_stamp() {
  const std::time_t now = std::time(nullptr);
  char when[32];
  std::strftime(when, sizeof when, "%Y-%m-%d %H:%M:%S UTC", std::gmtime(&now));
  double load[3] = {0, 0, 0};
  if (std::FILE* f = std::fopen("/proc/loadavg", "r")) {
    // Shows -1 for all three when the file can't be parsed, and zeros when it can't be opened.
    if (std::fscanf(f, "%lf %lf %lf", &load[0], &load[1], &load[2]) != 3) load[0] = load[1] = load[2] = -1;
    std::fclose(f);
  }
  char text[96];
  std::snprintf(text, sizeof text, "%s, load average %.2f %.2f %.2f", when, load[0], load[1], load[2]);
  return text;
}

}  // namespace pallex::bench
