#pragma once
// What the benchmarks over real SSH share: a loopback sshd restricted to one
// cipher with a key for OpenSSH's clients, a relay that delays every byte to
// make a long link on loopback, our own logged-in session, the peak memory of
// this process, and the report of paired rounds.

#include "bench_files.hpp"
#include "fixtures/sshd.hpp"
#include "ssh/session/ssh_session.hpp"
#include "support/temp_dir.hpp"

#include <netinet/in.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

namespace pallex::bench {

// The cipher both sides use unless the command line names another.
inline constexpr const char* kDefaultCipher = "aes128-gcm@openssh.com";

// A loopback sshd that offers only `cipher`, so that this client and OpenSSH's
// cannot end up on different ones, with a key pair OpenSSH's clients log in with.
class BenchSshd {
 public:
  explicit BenchSshd(const std::string& cipher);

  const testing::SshdFixture& fixture() const { return sshd_; }
  // The server's processes now: the listener and everything under it.
  std::vector<pid_t> processes() const;
  const std::string& address() const { return sshd_.address(); }
  std::uint16_t port() const { return sshd_.port(); }

  // Options for OpenSSH's ssh and sftp to reach `host`:`port` (the server or a
  // relay in front of it) non-interactively, trusting the server's key there.
  std::vector<std::string> openssh_options(const std::string& host, std::uint16_t port) const;
  // The same as text for a shell command line.
  std::string openssh_command_line(const std::string& program, const std::string& host, std::uint16_t port) const;
  // The private key OpenSSH's clients (and rclone) log in with.
  const std::filesystem::path& client_key() const { return key_; }

 private:
  testing::TempDir dir_;
  testing::SshdFixture sshd_;
  std::filesystem::path key_;
  std::filesystem::path known_hosts_;
  std::string cipher_;
};

// Connects to host:port, logs in as the test user and registers the session,
// as the connection builder does; throws on failure.
std::shared_ptr<ssh::SshSession> open_bench_session(const BenchSshd& sshd, const std::string& host,
                                                    std::uint16_t port);
void close_bench_session(std::shared_ptr<ssh::SshSession> session);

// A relay on 127.0.0.1 in front of a TCP server that holds every byte for
// `one_way` in each direction before passing it on, and reads without waiting,
// so it adds latency without limiting bandwidth (up to kRelayQueueLimit bytes
// held per direction). The kernel offers no netem here, hence this.
class DelayRelay {
 public:
  DelayRelay(const std::string& target_host, std::uint16_t target_port, std::chrono::microseconds one_way);
  ~DelayRelay();
  DelayRelay(const DelayRelay&) = delete;

  std::string address() const { return "127.0.0.1"; }
  std::uint16_t port() const { return port_; }

 private:
  struct Direction;
  void accept_loop();
  void relay(int from, int to, std::shared_ptr<Direction> direction);

  sockaddr_in target_{};
  std::chrono::microseconds delay_;
  int listener_ = -1;
  std::uint16_t port_ = 0;
  std::atomic<bool> stopping_{false};
  std::mutex mutex_;
  std::vector<int> sockets_;
  std::vector<std::thread> threads_;
  std::thread acceptor_;
};

// One client's run of one piece of work and what it cost.
struct Run {
  double figure = 0;               // MiB/s, or seconds when lower is better
  double peak_mib = -1;            // this process's peak resident set (our runs)
  double cpu_per_gib = -1;         // the client's processor time (user + system) per GiB
  double server_cpu_per_gib = -1;  // the server's: sshd and what it ran for the client
  double server_busiest = -1;      // the busiest server process's share of the time (1 = always busy)
  double server_busiest_working = -1;  // its share while it worked (ServerSampler says how)
};

// Both clients' figures for one kind of work, round by round: ours[i] and
// theirs[i] ran back to back.
struct PairedRounds {
  std::vector<double> ours;    // MiB/s, or seconds when `lower_is_better`
  std::vector<double> theirs;
  std::vector<double> ours_peak_mib;
  // Processor seconds per GiB moved, where the benchmark measures them.
  std::vector<double> ours_cpu_per_gib, theirs_cpu_per_gib;
  std::vector<double> ours_server_cpu_per_gib, theirs_server_cpu_per_gib;
  std::vector<double> ours_server_busiest, theirs_server_busiest;
  std::vector<double> ours_server_working, theirs_server_working;
  // Set when a DelayRelay runs in this process: its work would count as ours.
  bool relay_in_process = false;

  void add_ours(const Run& run);
  void add(const Run& our_run, const Run& their_run);
};

// Runs `work` (which moves `bytes` to or from `sshd`) as our client in this
// process, or as OpenSSH's client in a child process that `work` waits for,
// and measures it: the time from the call, this process's or the child's
// processor time, and the server's. The server's processes are looked at every
// few milliseconds while the work runs (a connection's sshd is not waited for
// by its parent, so its time cannot be read after it ended); what a process
// used after the last look is missed.
Run measure_ours(const BenchSshd& sshd, std::uint64_t bytes, const std::function<void()>& work);
Run measure_openssh(const BenchSshd& sshd, std::uint64_t bytes, const std::function<void()>& work);

// Prints both medians, the median of the per-round ratios (ours / theirs) with
// their range, both clients' processor time per GiB where measured, and our
// peak memory.
void report(const std::string& title, const std::string& theirs_name, const PairedRounds& rounds,
            const char* unit, bool lower_is_better);

// "HH:MM:SS UTC, load a b c": when a run took place and how busy the machine was.
std::string run_stamp();

}  // namespace pallex::bench
