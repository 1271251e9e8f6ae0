// SFTP over real SSH against OpenSSH's sftp client, both talking to one
// loopback sshd that offers a single cipher, so both use it.
//
//   transfer  a whole file downloaded and uploaded: ours from TCP connect to the
//             session's close (connect, login, SFTP channel, pipelined transfer
//             to or from a local file), against `sftp -b <batch>` doing `get` or
//             `put` as one process from start to exit.
//   latency   the same through a relay on loopback that holds every byte 25 ms
//             in each direction (a 50 ms round trip) without limiting bandwidth;
//             both clients go through it.
//   list, list-big
//             one folder of 10,000 (list-big: 200,000) small files: ours is `sftp_list` on an SSH
//             session already open (it opens and closes its own SFTP channel);
//             OpenSSH's is `ls -l` in one sftp process already running, timed
//             from the command to the end of its output.
//   queue, queue-latency
//             the same transfers as `transfer` and `latency`, ours through the
//             whole transfer queue: from the start (sftp_download / sftp_upload's
//             domain call, journal save included) to the transfer's completed
//             event, on an SSH session opened in the round.
//   limit     one download through the queue under a 10 MB/s limit for about
//             10 s: the rate it held.
//
// Rounds are paired (ours, then OpenSSH's, back to back). Each result gives
// both medians, the median of the per-round ratios and their range, and this
// process's peak resident set during its own transfers.
//
// Usage: sftp_ssh_bench [transfer|latency|list|list-big|all|queue|queue-latency|limit] [MiB, default 1024] [rounds, default 7]
//                       [cipher, default aes128-gcm@openssh.com] [ours-download|ours-upload]
// (the last runs our transfers in one direction alone, for profiling)

#include "core/events.hpp"
#include "platform/freed_memory.hpp"
#include "platform/launcher.hpp"
#include "sftp/browser.hpp"
#include "sftp/file_transfer.hpp"
#include "sftp/session.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/scheduler/transfer_scheduler.hpp"
#include "bench_files.hpp"
#include "ssh_bench_peers.hpp"
#include "transfer_ends.hpp"

#include <fcntl.h>
#include <poll.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pallex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr std::size_t kListedFiles = 10'000;
constexpr std::size_t kBigListedFiles = 200'000;
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sftp_ssh_bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void give_to_test_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw || ::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand " + p.string() + " to the test user");
}

// ---- ours ----

core::Task<core::Result<std::uint64_t>> transfer(std::string session_id, std::string remote, int fd, bool download) {
  auto opening = sftp::open_sftp_session(std::move(session_id));
  auto opened = co_await std::move(opening);
  if (!opened) co_return std::move(opened).error();
  sftp::SftpSession session = std::move(*opened);
  auto& c = session.client();
  core::Result<std::uint64_t> outcome = core::fail("not started");
  const auto flags = download ? sftp::wire::kOpenRead
                              : sftp::wire::kOpenWrite | sftp::wire::kOpenCreate | sftp::wire::kOpenTruncate;
  auto h = co_await c.open(remote, flags);
  if (!h) {
    outcome = core::fail(h.error().text());
  } else {
    sftp::SftpResult<std::uint64_t> n = std::uint64_t{0};
    if (download) n = co_await sftp::read_pipelined_to_file(c, *h, 0, fd);
    else n = co_await sftp::write_pipelined_from_file(c, *h, 0, fd);
    auto closed = co_await c.close(*h);
    if (!n) outcome = core::fail(n.error().text());
    else if (!closed) outcome = core::fail(closed.error().text());
    else outcome = *n;
  }
  auto closing = sftp::close_sftp_session(std::move(session), std::move(outcome));
  co_return co_await std::move(closing);
}

// ---- ours, through the transfer queue ----

std::shared_ptr<bench::TransferEnds> g_ends;

// A start through the queue and its completed event; the transfer is forgotten afterwards.
void queue_transfer(const std::string& session_id, const fs::path& remote, const fs::path& local, bool download,
                    std::uint64_t bytes) {
  auto begun = download ? sftp::begin_sftp_download(session_id, remote.string(), local.string(), 0)
                        : sftp::begin_sftp_upload(session_id, local.string(), remote.string(), 0);
  if (!begun) die("start: " + core::fmt_app_error(begun.error()));
  auto id = sftp::finish_start(std::move(*begun));
  if (!id) die("start: " + core::fmt_app_error(id.error()));
  const core::Json end = g_ends->wait(*id);
  if (end != core::Json{{"transferred", bytes}, {"total", bytes}, {"done", true}}) die("transfer ended " + end.dump());
  for (int i = 0; i < 5000 && sftp::lookup_transfer(*id) && sftp::lookup_transfer(*id)->running.load(); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  if (auto forgotten = sftp::forget_transfer(*id); !forgotten) die("forget: " + core::fmt_app_error(forgotten.error()));
}

bool g_through_queue = false;

bench::Run ours_transfer(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port,
                         const fs::path& remote, const fs::path& local, bool download, std::uint64_t bytes) {
  return bench::measure_ours(sshd, bytes, [&] {
    auto session = bench::open_bench_session(sshd, host, port);
    const int fd = download ? ::open(local.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644)
                            : ::open(local.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) die("open " + local.string());
    if (g_through_queue) {
      ::close(fd);
      queue_transfer(session->id(), remote, local, download, bytes);
      bench::close_bench_session(std::move(session));
      return;
    }
    auto n = core::block_on(transfer(session->id(), remote.string(), fd, download));
    ::close(fd);
    bench::close_bench_session(std::move(session));
    if (!n) die(std::string(download ? "download" : "upload") + ": " + core::fmt_app_error(n.error()));
    if (*n != bytes) die("our transfer moved " + std::to_string(*n) + " bytes");
  });
}

// ---- OpenSSH's ----

bench::Run openssh_transfer(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port,
                            const fs::path& work, const std::string& command, std::uint64_t bytes) {
  const fs::path batch = work / "batch";
  std::ofstream(batch) << command << "\n";
  auto args = sshd.openssh_options(host, port);
  args.insert(args.end(), {"-q", "-b", batch.string(), host});
  return bench::measure_openssh(sshd, bytes, [&] {
    auto out = platform::Launcher("sftp").args(args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
    if (!out || out->status != 0) die("sftp failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  });
}

// ---- transfers ----

// Set for profiling: only our transfers in this direction ("download" or "upload").
std::string g_ours_only;

void run_transfers(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& work,
                   std::size_t mib, int rounds, const std::string& link, bool relayed) {
  if (!g_ours_only.empty()) {
    const bool download = g_ours_only == "download";
    bench::PairedRounds r;
    r.relay_in_process = relayed;
    for (int round = 0; round < rounds; ++round) {
      const fs::path src = work / "source.bin", copy = work / "ours-copy.bin";
      auto t = download ? ours_transfer(sshd, host, port, src, copy, true, std::uint64_t(mib) * kMiB)
                        : ours_transfer(sshd, host, port, copy, src, false, std::uint64_t(mib) * kMiB);
      fs::remove(copy);
      r.add_ours(t);
    }
    bench::report(g_ours_only + " alone, " + std::to_string(mib) + " MiB " + link, "-", r, "MiB/s", false);
    return;
  }
  const fs::path src = work / "source.bin";
  const std::uint64_t bytes = std::uint64_t(mib) * kMiB;
  bench::PairedRounds down, up;
  down.relay_in_process = up.relay_in_process = relayed;
  for (int round = 0; round < rounds; ++round) {
    const fs::path ours_down = work / "ours-down.bin", ssh_down = work / "ssh-down.bin";
    auto d = ours_transfer(sshd, host, port, src, ours_down, true, bytes);
    if (round == 0 && !bench::same_files(src, ours_down)) die("our download differs from the source");
    fs::remove(ours_down);
    down.add(d, openssh_transfer(sshd, host, port, work, "get " + src.string() + " " + ssh_down.string(), bytes));
    if (fs::file_size(ssh_down) != bytes) die("openssh's download is incomplete");
    fs::remove(ssh_down);

    const fs::path ours_up = work / "ours-up.bin", ssh_up = work / "ssh-up.bin";
    auto u = ours_transfer(sshd, host, port, ours_up, src, false, bytes);
    if (round == 0 && !bench::same_files(src, ours_up)) die("our upload differs from the source");
    fs::remove(ours_up);
    up.add(u, openssh_transfer(sshd, host, port, work, "put " + src.string() + " " + ssh_up.string(), bytes));
    if (fs::file_size(ssh_up) != bytes) die("openssh's upload is incomplete");
    fs::remove(ssh_up);
    std::fprintf(stderr, "  round %d: down %.0f / %.0f MiB/s, up %.0f / %.0f MiB/s\n", round + 1, down.ours.back(),
                 down.theirs.back(), up.ours.back(), up.theirs.back());
  }
  const std::string what = std::to_string(mib) + " MiB " + link;
  bench::report("download, " + what, "sftp", down, "MiB/s", false);
  bench::report("upload, " + what, "sftp", up, "MiB/s", false);
}

// ---- listing ----

// OpenSSH's sftp kept running, fed commands one at a time.
class SftpProcess {
 public:
  SftpProcess(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port) {
    auto args = sshd.openssh_options(host, port);
    args.insert(args.end(), {"-q", "-b", "-", host});
    auto spawned = platform::Launcher("sftp")
                       .args(args)
                       .stdin_mode(platform::Stdio::Pipe)
                       .stdout_mode(platform::Stdio::Pipe)
                       .stderr_mode(platform::Stdio::Inherit)
                       .spawn();
    if (!spawned) die("sftp: " + core::fmt_app_error(spawned.error()));
    child_.emplace(std::move(spawned).value());
    in_ = child_->take_stdin();
    out_ = child_->take_stdout();
    command("");  // logged in and ready
  }
  ~SftpProcess() {
    ::close(in_);
    child_->wait();
    ::close(out_);
  }
  // Sends `line` (if any), then `pwd`, and reads up to pwd's answer; the
  // number of output lines before it, less the echoed commands.
  std::size_t command(const std::string& line) {
    const std::string text = (line.empty() ? "" : line + "\n") + "pwd\n";
    if (::write(in_, text.data(), text.size()) != ssize_t(text.size())) die("sftp's input is closed");
    std::size_t lines = 0;
    for (;;) {
      const auto end = pending_.find('\n');
      if (end == std::string::npos) {
        char buf[65536];
        const ssize_t n = ::read(out_, buf, sizeof buf);
        if (n <= 0) die("sftp ended early");
        pending_.append(buf, std::size_t(n));
        continue;
      }
      const std::string l = pending_.substr(0, end);
      pending_.erase(0, end + 1);
      if (l.starts_with("Remote working directory:")) return lines;
      if (!l.starts_with("sftp> ")) ++lines;
    }
  }

 private:
  std::optional<platform::ChildProcess> child_;
  int in_ = -1;
  int out_ = -1;
  std::string pending_;
};

// One folder of `files` files listed as the page's sftp_list does (the
// entries written into the reply's text as they are read), against `ls -l` in
// a running sftp. The folder is on the machine's disk (/var/tmp); each round
// prints this process's peak and its resident size before and after.
void run_listing(const bench::BenchSshd& sshd, std::size_t files, int rounds) {
  std::string tmpl = "/var/tmp/sftp-ssh-bench-list-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path folder = fs::path(tmpl) / "many";
  fs::create_directory(folder);
  give_to_test_user(tmpl);
  give_to_test_user(folder);
  for (std::size_t i = 0; i < files; ++i) std::ofstream(folder / ("file-" + std::to_string(i) + ".txt")) << i << "\n";
  auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  SftpProcess theirs(sshd, sshd.address(), sshd.port());
  bench::PairedRounds r;
  for (int round = 0; round < rounds; ++round) {
    const double before = bench::resident_mib();
    bench::reset_peak_rss();
    auto t0 = Clock::now();
    std::size_t entries = 0;
    std::size_t reply_bytes = 0;
    {
      core::JsonWriter out;
      out.begin_array();
      auto listed = core::block_on(sftp::sftp_list(session->id(), folder.string(), [&](sftp::FileEntry e) {
        core::write_file_entry(out, e);
        ++entries;
      }));
      out.end_array();
      reply_bytes = out.take().size();
      if (!listed || entries != files)
        die("sftp_list gave " + (listed ? std::to_string(entries) + " entries" : core::fmt_app_error(listed.error())));
    }
    r.ours.push_back(seconds_since(t0) * 1000);
    r.ours_peak_mib.push_back(bench::peak_rss_mib());
    std::printf("  round %d: %zu entries, reply %.1f MiB, peak %.0f MiB, resident %.0f MiB before, %.0f MiB after\n",
                round + 1, entries, double(reply_bytes) / (1024 * 1024), r.ours_peak_mib.back(), before,
                bench::resident_mib());
    std::fflush(stdout);
    t0 = Clock::now();
    const std::size_t lines = theirs.command("ls -l " + folder.string());
    r.theirs.push_back(seconds_since(t0) * 1000);
    if (lines < files) die("sftp's ls -l gave " + std::to_string(lines) + " lines");
  }
  bench::close_bench_session(std::move(session));
  bench::report("list one folder of " + std::to_string(files) + " files (time)", "sftp ls -l", r, "ms", true);
  fs::remove_all(tmpl);
}

// ---- a rate limit ----

// One download through the queue held to 10 MB/s for about 10 s (a file of
// 110 MB; timed from the start to the completed event), twice.
void run_limit(const bench::BenchSshd& sshd, const fs::path& work) {
  constexpr std::uint64_t kRate = 10'000'000;
  constexpr std::uint64_t kBytes = 11 * kRate;  // the first second's burst aside, about 10 s
  bench::make_source_file(work / "limited.bin", kBytes / kMiB + 1);
  fs::resize_file(work / "limited.bin", kBytes);
  give_to_test_user(work / "limited.bin");
  sftp::Limits limits;
  limits.bytes_per_second = kRate;
  if (!sftp::apply_transfer_limits(limits)) die("limits refused");
  for (int round = 0; round < 2; ++round) {
    auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
    const auto t0 = Clock::now();
    queue_transfer(session->id(), work / "limited.bin", work / "limited-copy.bin", true, kBytes);
    const double s = seconds_since(t0);
    bench::close_bench_session(std::move(session));
    fs::remove(work / "limited-copy.bin");
    const double rate = double(kBytes) / s;
    std::printf("limit 10 MB/s, %.0f MB down: %.2f s, %.3f MB/s (%+.1f %% of the limit)\n", kBytes / 1e6, s,
                rate / 1e6, (rate / kRate - 1) * 100);
  }
  if (!sftp::apply_transfer_limits(sftp::Limits{})) die("limits refused");
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_up_heaps();  // as the program's start-up does
  const std::string mode = argc > 1 ? argv[1] : "all";
  const std::size_t mib = argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 1024;
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const std::string cipher = argc > 4 ? argv[4] : bench::kDefaultCipher;
  if (argc > 5) g_ours_only = std::string(argv[5]) == "ours-upload" ? "upload" : "download";
  static const std::set<std::string> kModes = {"transfer", "latency", "list", "all", "queue", "queue-latency", "limit", "list-big"};
  if (!kModes.count(mode)) die("unknown mode " + mode);
  g_through_queue = mode == "queue" || mode == "queue-latency" || mode == "limit";

  (void)testing::SshdFixture::user();  // the test user exists before the work folder is handed over
  std::string tmpl = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "sftp-ssh-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  give_to_test_user(work);
  if (g_through_queue) {  // the queue's journal goes to a folder of this run
    fs::create_directories(work / "data");
    if (!sftp::load_transfer_journal_from(work / "data").usable) die("no transfer journal");
    g_ends = std::make_shared<bench::TransferEnds>();
    core::set_event_sink(g_ends);
  }
  bench::BenchSshd sshd(cipher);
  std::printf("SFTP over SSH to a loopback sshd (cipher %s), %d paired rounds; %s\n", cipher.c_str(), rounds,
              bench::run_stamp().c_str());
  std::fflush(stdout);
  const bool direct = mode == "transfer" || mode == "queue" || mode == "all";
  const bool relayed = mode == "latency" || mode == "queue-latency" || mode == "all";
  const std::string ours = g_through_queue ? "through the queue, " : "";
  if (direct || relayed) bench::make_source_file(work / "source.bin", mib);
  if (direct) run_transfers(sshd, sshd.address(), sshd.port(), work, mib, rounds, ours + "through loopback", false);
  if (relayed) {
    bench::DelayRelay relay(sshd.address(), sshd.port(), kOneWayDelay);
    run_transfers(sshd, relay.address(), relay.port(), work, mib, rounds, ours + "through a 50 ms round-trip relay",
                  true);
  }
  if (mode == "limit") run_limit(sshd, work);
  if (mode == "list" || mode == "all") run_listing(sshd, kListedFiles, rounds);
  if (mode == "list-big") run_listing(sshd, kBigListedFiles, rounds);
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove_all(work);
  return 0;
}
