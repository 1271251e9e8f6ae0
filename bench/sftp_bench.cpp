// Throughput of whole-file transfers through /usr/lib/openssh/sftp-server on a
// local socket pair (the transport OpenSSH's client uses with -D): this
// client's pipelined download and upload, and OpenSSH's sftp client
// (`sftp -D <server> -b <batch>`) moving the same file through the same server.
//
// Rounds are paired: in each, this client's transfer runs and then OpenSSH's,
// back to back, so both meet the same load on a shared machine. For each
// direction the output gives both clients' median throughput, the median of
// the per-round ratios and their range, and the peak memory (resident set) of
// this process during its own transfers.
//
// Both clients start the server through this program itself
// ("--measured-server <file>"), which runs it on the same descriptors and
// records its CPU time and how many threads it ran. A single-threaded server's
// CPU time per GiB with a client bounds that client's throughput: the output
// then shows it, how busy the server was, and the highest ratio that bound
// allows. For a server with threads of its own no such bound holds.
//
// Usage: sftp_bench [size in MiB, default 1024] [work folder] [ours] [rounds]
// The work folder defaults to /dev/shm where it exists, so that neither client's
// figure is the disk's; the source and one copy live there at a time.
// ("ours" skips OpenSSH's client, for profiling this one alone; "ours-download"
// and "ours-upload" run one direction only)

#include "platform/launcher.hpp"
#include "core/runtime.hpp"
#include "sftp/client.hpp"
#include "sftp/file_transfer.hpp"
#include "bench_files.hpp"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace fs = std::filesystem;
using namespace pallex;
using Clock = std::chrono::steady_clock;

namespace {

using bench::median;
using bench::peak_rss_mib;
using bench::reset_peak_rss;

// SFTP_BENCH_SERVER names another server program, e.g. a script that profiles
// the server; both clients then use it.
const char* const kServer = [] {
  const char* other = std::getenv("SFTP_BENCH_SERVER");
  return other && *other ? other : "/usr/lib/openssh/sftp-server";
}();
constexpr std::size_t kBlock = 1024 * 1024;
constexpr int kDefaultRounds = 7;
constexpr const char* kMeasuredServer = "--measured-server";

// Where the server wrapper records CPU seconds, and how it is started.
struct ServerProbe {
  fs::path self;
  fs::path cpu_file;
  std::vector<std::string> argv() const { return {kMeasuredServer, cpu_file.string()}; }
  std::string command_line() const { return self.string() + " " + kMeasuredServer + " " + cpu_file.string(); }
};
ServerProbe g_probe;

// What the server wrapper saw of the last transfer's server.
struct ServerUsage {
  double cpu_s = -1;  // user + system
  int threads = 0;    // the most it ran at once
};
ServerUsage last_server_usage() {
  ServerUsage u;
  std::ifstream(g_probe.cpu_file) >> u.cpu_s >> u.threads;
  fs::remove(g_probe.cpu_file);
  return u;
}

int thread_count(pid_t pid) {
  std::error_code ec;
  int n = 0;
  for (fs::directory_iterator it("/proc/" + std::to_string(pid) + "/task", ec), end; !ec && it != end; it.increment(ec))
    ++n;
  return n;
}

// Runs the server on this process's stdin and stdout and writes its CPU time to `out`.
int measured_server(const char* out) {
  auto spawned = platform::Launcher(kServer)
                     .stdin_mode(platform::Stdio::Inherit)
                     .stdout_mode(platform::Stdio::Inherit)
                     .stderr_mode(platform::Stdio::Inherit)
                     .spawn();
  if (!spawned) {
    std::fprintf(stderr, "sftp_bench: %s\n", core::fmt_app_error(spawned.error()).c_str());
    return 127;
  }
  // The server's threads are counted while it runs. The counter is woken when
  // the server ends, so that this wrapper, which both clients wait for, ends
  // with it instead of up to a counting interval later.
  std::mutex mutex;
  std::condition_variable ended;
  bool done = false;
  int most_threads = 1;
  std::thread counter([&, pid = spawned->pid()] {
    std::unique_lock lock(mutex);
    while (!done) {
      most_threads = std::max(most_threads, thread_count(pid));
      ended.wait_for(lock, std::chrono::milliseconds(20));
    }
  });
  const int status = spawned->wait();
  {
    std::lock_guard lock(mutex);
    done = true;
  }
  ended.notify_one();
  counter.join();
  std::ofstream(out) << bench::cpu_seconds(RUSAGE_CHILDREN) << " " << most_threads << "\n";
  return status;
}

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sftp_bench: %s\n", why.c_str());
  std::exit(1);
}

template <class T>
T run(core::Task<T> task) {
  return core::block_on(std::move(task));
}

struct Session {
  std::optional<platform::ChildProcess> child;
  std::unique_ptr<sftp::SftpClient> client;
};

Session open_session() {
  auto spawned = platform::Launcher(g_probe.self.string())
                     .args(g_probe.argv())
                     .stdin_mode(platform::Stdio::Socket)
                     .stdout_mode(platform::Stdio::Socket)
                     .socket_buffer(sftp::kLocalSocketBuffer)
                     .stderr_mode(platform::Stdio::Inherit)
                     .spawn();
  if (!spawned) die(core::fmt_app_error(spawned.error()));
  Session s;
  s.child.emplace(std::move(spawned).value());
  const int to = s.child->take_stdin();
  const int from = s.child->take_stdout();
  auto started = run(sftp::SftpClient::start(std::make_shared<sftp::FdByteStream>(from, to)));
  if (!started) die("start: " + started.error().text());
  s.client = std::move(started).value();
  return s;
}

void close_session(Session& s) {
  if (auto r = run(s.client->shutdown()); !r) die("shutdown: " + r.error().text());
  s.client.reset();
  s.child->wait();
}

// A download writes the local file behind the transfer (sftp::WriteBehind).
core::Task<sftp::SftpResult<std::uint64_t>> download(sftp::SftpClient& c, std::string remote, int fd) {
  auto h = co_await c.open(remote, sftp::wire::kOpenRead);
  if (!h) co_return std::move(h).error();
  auto n = co_await sftp::read_pipelined_to_file(c, *h, 0, fd);
  auto closed = co_await c.close(*h);
  if (!n) co_return n;
  if (!closed) co_return std::move(closed).error();
  co_return n;
}

// An upload reads the local file ahead into its WRITE packets (sftp::ReadAhead).
core::Task<sftp::SftpResult<std::uint64_t>> upload(sftp::SftpClient& c, int fd, std::string remote) {
  auto h = co_await c.open(remote, sftp::wire::kOpenWrite | sftp::wire::kOpenCreate | sftp::wire::kOpenTruncate);
  if (!h) co_return std::move(h).error();
  auto n = co_await sftp::write_pipelined_from_file(c, *h, 0, fd);
  auto closed = co_await c.close(*h);
  if (!n) co_return n;
  if (!closed) co_return std::move(closed).error();
  co_return n;
}

// One transfer: its wall time, the client's and the server's CPU time, the
// server's threads, and for this client's own transfers the peak resident set
// of this process during it.
struct Run {
  double mib_s = 0;
  double wall_s = 0;
  double client_cpu_s = 0;
  double server_cpu_s = 0;
  int server_threads = 0;
  double peak_mib = 0;
};

Run measured(std::uint64_t bytes, Clock::duration d) {
  Run r;
  r.wall_s = std::chrono::duration<double>(d).count();
  r.mib_s = double(bytes) / (1024.0 * 1024.0) / r.wall_s;
  const auto usage = last_server_usage();
  r.server_cpu_s = usage.cpu_s;
  r.server_threads = usage.threads;
  return r;
}

Run ours_download(const fs::path& src, const fs::path& dst) {
  reset_peak_rss();
  const double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  Session s = open_session();
  const int fd = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) die("open " + dst.string());
  auto n = run(download(*s.client, src.string(), fd));
  ::close(fd);
  if (!n) die("download: " + n.error().text());
  close_session(s);
  auto r = measured(*n, Clock::now() - t0);
  r.client_cpu_s = bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  r.peak_mib = peak_rss_mib();
  return r;
}

Run ours_upload(const fs::path& src, const fs::path& dst) {
  reset_peak_rss();
  const double cpu0 = bench::cpu_seconds(RUSAGE_SELF);
  const auto t0 = Clock::now();
  Session s = open_session();
  const int fd = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) die("open " + src.string());
  auto n = run(upload(*s.client, fd, dst.string()));
  ::close(fd);
  if (!n) die("upload: " + n.error().text());
  close_session(s);
  auto r = measured(*n, Clock::now() - t0);
  r.client_cpu_s = bench::cpu_seconds(RUSAGE_SELF) - cpu0;
  r.peak_mib = peak_rss_mib();
  return r;
}

Run openssh(const fs::path& work, const std::string& command, std::uint64_t bytes) {
  const fs::path batch = work / "batch";
  std::ofstream(batch) << command << "\n";
  // Its CPU time is that of its process tree, less the server's.
  const double cpu0 = bench::cpu_seconds(RUSAGE_CHILDREN);
  const auto t0 = Clock::now();
  auto out = platform::Launcher("sftp")
                 .args({"-q", "-D", g_probe.command_line(), "-b", batch.string()})
                 .stdout_mode(platform::Stdio::Pipe)
                 .stderr_mode(platform::Stdio::Pipe)
                 .output();
  const auto elapsed = Clock::now() - t0;
  if (!out || out->status != 0)
    die("sftp failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  auto r = measured(bytes, elapsed);
  r.client_cpu_s = bench::cpu_seconds(RUSAGE_CHILDREN) - cpu0 - r.server_cpu_s;
  return r;
}

// One direction's rounds: ours[i] and theirs[i] ran back to back.
void report(const char* direction, const std::vector<Run>& ours, const std::vector<Run>& theirs, double gib) {
  std::vector<double> ours_mib_s, ours_peak, ours_cpu, ours_busy, ours_client_cpu;
  for (const auto& r : ours) {
    ours_client_cpu.push_back(r.client_cpu_s / gib);
    ours_mib_s.push_back(r.mib_s);
    ours_peak.push_back(r.peak_mib);
    ours_cpu.push_back(r.server_cpu_s / gib);
    ours_busy.push_back(100 * r.server_cpu_s / r.wall_s);
  }
  const bool single_threaded = std::all_of(ours.begin(), ours.end(), [](const Run& r) { return r.server_threads == 1; }) &&
                               std::all_of(theirs.begin(), theirs.end(), [](const Run& r) { return r.server_threads == 1; });
  const double peak = *std::max_element(ours_peak.begin(), ours_peak.end());
  if (theirs.empty()) {
    std::printf("%-8s  ours %8.1f MiB/s (median of %zu)   peak memory %.1f MiB\n", direction, median(ours_mib_s),
                ours.size(), peak);
    std::printf("          server CPU per GiB: ours %.2f s (busy %.0f%%)   client CPU per GiB: ours %.2f s\n",
                median(ours_cpu), median(ours_busy), median(ours_client_cpu));
    return;
  }
  std::vector<double> theirs_mib_s, theirs_cpu, theirs_busy, theirs_client_cpu, ratios;
  for (std::size_t i = 0; i < theirs.size(); ++i) {
    theirs_client_cpu.push_back(theirs[i].client_cpu_s / gib);
    theirs_mib_s.push_back(theirs[i].mib_s);
    theirs_cpu.push_back(theirs[i].server_cpu_s / gib);
    theirs_busy.push_back(100 * theirs[i].server_cpu_s / theirs[i].wall_s);
    ratios.push_back(ours[i].mib_s / theirs[i].mib_s);
  }
  const auto [low, high] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("%-8s  medians: ours %8.1f MiB/s   openssh sftp %8.1f MiB/s\n", direction, median(ours_mib_s),
              median(theirs_mib_s));
  std::printf("          paired ratio: median %.2fx, range %.2fx .. %.2fx over %zu rounds   ours' peak memory %.1f MiB\n",
              median(ratios), *low, *high, ratios.size(), peak);
  std::printf("          server CPU per GiB (median): ours %.2f s (busy %.0f%%), openssh %.2f s (busy %.0f%%)\n",
              median(ours_cpu), median(ours_busy), median(theirs_cpu), median(theirs_busy));
  std::printf("          client CPU per GiB (median): ours %.2f s, openssh %.2f s\n", median(ours_client_cpu),
              median(theirs_client_cpu));
  if (!single_threaded) {
    std::printf("          the server ran several threads: its CPU time bounds neither client\n");
    return;
  }
  // The server runs on one thread: with a client whose requests cost it c CPU
  // seconds per GiB, no client of that kind moves more than 1/c GiB/s.
  const double ceiling = 1024.0 / std::min(median(ours_cpu), median(theirs_cpu));
  std::printf("          a fully busy server moves at most %.0f MiB/s: ratio %.2fx at best\n", ceiling,
              ceiling / median(theirs_mib_s));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == kMeasuredServer) return measured_server(argv[2]);
  const std::size_t mib = argc > 1 ? std::strtoul(argv[1], nullptr, 10) : 1024;
  const fs::path base = argc > 2                       ? fs::path(argv[2])
                        : fs::is_directory("/dev/shm") ? fs::path("/dev/shm")
                                                       : fs::temp_directory_path();
  const std::string only = argc > 3 ? argv[3] : "";
  const bool ours_only = only.starts_with("ours");
  const bool downloads = only != "ours-upload";
  const bool uploads = only != "ours-download";
  const int rounds = argc > 4 ? std::max(1, std::atoi(argv[4])) : kDefaultRounds;
  std::string tmpl = (base / "sftp-bench-XXXXXX").string();
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  const fs::path src = work / "source.bin";
  const std::uint64_t bytes = std::uint64_t(mib) * kBlock;
  bench::make_source_file(src, mib);
  g_probe.self = fs::read_symlink("/proc/self/exe");
  g_probe.cpu_file = work / "server-cpu";
  // OpenSSH's client splits its server command line at spaces.
  if (g_probe.self.string().find(' ') != std::string::npos || g_probe.cpu_file.string().find(' ') != std::string::npos)
    die("the program's path and the work folder must hold no spaces");

  // Each round runs both clients' download back to back, then both uploads.
  std::vector<Run> ours_down, ssh_down, ours_up, ssh_up;
  for (int round = 0; round < rounds; ++round) {
    if (downloads) {
      ours_down.push_back(ours_download(src, work / "ours-down.bin"));
      if (round == 0 && !bench::same_files(src, work / "ours-down.bin")) die("our download differs from the source");
      fs::remove(work / "ours-down.bin");
    }
    if (!ours_only) {
      ssh_down.push_back(openssh(work, "get " + src.string() + " " + (work / "ssh-down.bin").string(), bytes));
      if (fs::file_size(work / "ssh-down.bin") != bytes) die("openssh download is incomplete");
      fs::remove(work / "ssh-down.bin");
    }
    if (uploads) {
      ours_up.push_back(ours_upload(src, work / "ours-up.bin"));
      if (round == 0 && !bench::same_files(src, work / "ours-up.bin")) die("our upload differs from the source");
      fs::remove(work / "ours-up.bin");
    }
    if (!ours_only) {
      ssh_up.push_back(openssh(work, "put " + src.string() + " " + (work / "ssh-up.bin").string(), bytes));
      if (fs::file_size(work / "ssh-up.bin") != bytes) die("openssh upload is incomplete");
      fs::remove(work / "ssh-up.bin");
    }
  }

  fs::remove_all(work);
  std::printf("SFTP over a socket pair to %s, %zu MiB file, %d paired rounds\n", kServer, mib, rounds);
  const double gib = double(bytes) / double(1024 * kBlock);
  if (downloads) report("download", ours_down, ssh_down, gib);
  if (uploads) report("upload", ours_up, ssh_up, gib);
  return 0;
}
