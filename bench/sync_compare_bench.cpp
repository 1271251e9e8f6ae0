// Comparing a local folder with a remote one over SSH: 100,000 files in 5,000
// folders, equal on both sides, against `rsync -an --delete -e ssh` of the
// same two trees (its dry run walks both sides and decides the same question:
// which files differ in size or modification second, and what the target
// holds that the source does not).
//
//   ours   compare_folders on an SSH session already open (it opens and
//          closes its own SFTP channel, claims both roots, scans the local
//          tree and then the remote one, and classifies every path), and the
//          plan written as the JSON text the page receives;
//   ours through the command
//          the same compare invoked as the page invokes it: the request line
//          handed to the page bridge, which dispatches sftp_compare; the reply
//          comes back through the main loop and leaves as the script the
//          window runs. Its time and peak are shown beside the figures (not
//          paired): the peak is the process's whole, what it held before
//          included;
//   ours through the harness
//          a fresh harness process (the program's subsystems and start-up
//          steps, its own data folders) that logs in to the host as the page
//          does and runs sftp_compare the given number of times in a row,
//          never applying, so that the plans stay registered as a user who
//          compares again and again leaves them (at most eight are kept):
//          each compare's peak and the resident set before and after, of the
//          harness process as a whole;
//   rsync  the whole process from start to exit, its own SSH connection and
//          login included (the cost of that alone is shown beside it).
//
// Both run on a loopback sshd that offers one cipher, directly and through a
// relay that holds every byte 25 ms in each direction (a 50 ms round trip).
// Rounds are paired back to back, the order alternating; each result gives
// both medians, the median of the per-round ratios with their range, and this
// process's peak resident set during its own compares.
//
// The trees are on the machine's disk (/var/tmp).
//
// Usage: sync_compare_bench [loopback|relay|all] [rounds, default 7] [relay rounds, default 7]

#include "app/app_context.hpp"
#include "app/page_bridge.hpp"
#include "bench_files.hpp"
#include "core/json_writer.hpp"
#include "core/main_thread.hpp"
#include "platform/freed_memory.hpp"
#include "platform/launcher.hpp"
#include "platform/page_script.hpp"
#include "ssh_bench_peers.hpp"
#include "sync/compare/compare_folders.hpp"
#include "sync/compare/comparison_registry.hpp"
#include "support/temp_dir.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include <boost/asio/io_context.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace {

using namespace pallex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTopFolders = 50;
constexpr int kSubFoldersEach = 99;  // 50 + 50 * 99 = 5,000 folders
constexpr int kFiles = 100'000;      // 20 in each of the 5,000 folders
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_compare_bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// One tree: the folders, and files of varied sizes (sparse: no data is
// written) with fixed modification times, the same on every call.
void build_tree(const fs::path& root, uid_t uid, gid_t gid) {
  std::vector<fs::path> folders;
  fs::create_directory(root);
  for (int t = 0; t < kTopFolders; ++t) {
    const fs::path top = root / ("top-" + std::to_string(t));
    fs::create_directory(top);
    folders.push_back(top);
    for (int s = 0; s < kSubFoldersEach; ++s) {
      folders.push_back(top / ("folder-" + std::to_string(s)));
      fs::create_directory(folders.back());
    }
  }
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = folders[std::size_t(i) % folders.size()] / ("file-" + std::to_string(i) + ".dat");
    const int fd = ::open(p.c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::ftruncate(fd, (i * 37) % 50'000) != 0) die("cannot make " + p.string());
    const timespec times[2] = {{1'700'000'000 + i, 0}, {1'700'000'000 + i, 0}};
    ::futimens(fd, times);
    if (::fchown(fd, uid, gid) != 0) die("cannot hand over " + p.string());
    ::close(fd);
  }
  for (const auto& f : folders)
    if (::chown(f.c_str(), uid, gid) != 0) die("cannot hand over " + f.string());
  if (::chown(root.c_str(), uid, gid) != 0) die("cannot hand over " + root.string());
}

// ---- ours ----

struct OurRun {
  bench::Run run;
  double resident_before_mib = 0;  // what the process held before the compare
};

constexpr std::size_t kPlannedPaths = kFiles + kTopFolders * (kSubFoldersEach + 1);

// The plan's id from a compare's answer as text (`value` at its start), once
// every path of the trees is in it with `action` ("unchanged" for the equal
// trees, "new" or "mkdir" for an empty target).
std::string checked_plan_id(std::string_view json, std::size_t value, bool empty_target = false) {
  constexpr std::string_view kStart = "{\"planId\":\"";
  if (json.substr(value, kStart.size()) != kStart) die("the command failed: " + std::string(json.substr(0, 300)));
  const std::size_t at = value + kStart.size();
  const auto count = [&](std::string_view action) {
    const std::string needle = "\"action\":\"" + std::string(action) + "\"";
    std::size_t n = 0;
    for (auto found = json.find(needle, at); found != std::string::npos; found = json.find(needle, found + 1)) ++n;
    return n;
  };
  const std::size_t expected = empty_target ? count("new") + count("mkdir") : count("unchanged");
  if (expected != kPlannedPaths) die("the answer holds " + std::to_string(expected) + " paths as expected");
  return std::string(json.substr(at, json.find('"', at) - at));
}

OurRun ours(const std::string& session_id, const fs::path& local, const fs::path& remote) {
  sync::CompareRequest request;
  request.op_id = "bench-compare";
  request.session_id = session_id;
  request.local_path = local.string();
  request.remote_path = remote.string();
  request.direction = sync::CompareDirection::Upload;
  request.mirror = true;
  request.presentation = core::Json::object();
  OurRun r;
  // What earlier rounds freed goes back to the system first, so that the
  // peak is this compare's own.
  ::malloc_trim(0);
  bench::reset_peak_rss();
  r.resident_before_mib = bench::resident_mib();
  const auto t0 = Clock::now();
  auto compared = core::block_on(sync::compare_folders(std::move(request), std::nullopt));
  if (!compared) die("compare: " + core::fmt_app_error(compared.error()));
  core::JsonWriter out;
  serialize_comparison(out, *compared);
  r.run.figure = seconds_since(t0);
  r.run.peak_mib = bench::peak_rss_mib();
  if (compared->changes->size() != kPlannedPaths)
    die("the plan has " + std::to_string(compared->changes->size()) + " changes");
  for (const auto& c : *compared->changes)
    if (c.action != sync::ChangeAction::Unchanged) die("not unchanged: " + c.path);
  (void)sync::comparison_registry().take_comparison(compared->plan_id);
  return r;
}

// ---- ours, through the command ----

class NoWindow : public app::ShellWindow {
 public:
  bool act(std::string_view) override { return false; }
  std::optional<core::Json> state() override { return std::nullopt; }
  void notify(const std::string&, const std::string&) override {}
};

struct CommandRun {
  double seconds = 0;
  double peak_mib = 0;
  double script_mib = 0;  // the size of the script that carried the reply
};

// The page's road: a page bridge whose main loop is this thread's, and whose
// deliveries are made into the script the window would run.
class PageRoad {
 public:
  PageRoad()
      : context_(app::build_app_context(app::FrontendAssets(app::AssetTable{}))),
        bridge_(context_, window_, [this](const std::string& kind, const std::string& json) { deliver(kind, json); }) {
    core::set_main_thread_poster([this](std::function<void()> work) { boost::asio::post(main_, std::move(work)); });
  }
  ~PageRoad() { core::set_main_thread_poster({}); }

  CommandRun compare(const std::string& session_id, const fs::path& local, const fs::path& remote) {
    const core::Json line{{"id", ++id_},
                          {"cmd", "sftp_compare"},
                          {"args",
                           {{"request",
                             {{"opId", "bench-compare-command"},
                              {"sessionId", session_id},
                              {"localPath", local.string()},
                              {"remotePath", remote.string()},
                              {"direction", "upload"},
                              {"excludes", core::Json::array()},
                              {"mirror", true},
                              {"presentation", core::Json::object()}}}}}};
    const std::string message = core::dump_json(line);
    CommandRun r;
    ::malloc_trim(0);
    bench::reset_peak_rss();
    const auto t0 = Clock::now();
    replied_ = false;
    main_.restart();
    // The loop waits for the reply the command posts to it.
    auto waiting = boost::asio::make_work_guard(main_);
    bridge_.handle({true, "main", "main"}, message);
    while (!replied_) main_.run_one();
    r.seconds = seconds_since(t0);
    r.peak_mib = bench::peak_rss_mib();
    r.script_mib = double(script_bytes_) / (1024.0 * 1024.0);
    // The plan stays registered for an apply: this one is taken out again.
    if (!sync::comparison_registry().take_comparison(plan_id_)) die("no plan " + plan_id_);
    return r;
  }

 private:
  void deliver(const std::string& kind, const std::string& json) {
    if (kind != "reply") return;
    const std::string script = platform::page_delivery_script(kind, json);
    script_bytes_ = script.size();
    replied_ = true;
    const std::string ok = "{\"id\":" + std::to_string(id_) + ",\"ok\":true,\"value\":";
    if (!json.starts_with(ok)) die("the command failed: " + json.substr(0, 300));
    plan_id_ = checked_plan_id(json, ok.size());
  }

  boost::asio::io_context main_;
  app::AppContext context_;
  NoWindow window_;
  app::PageBridge bridge_;
  std::uint64_t id_ = 0;
  bool replied_ = false;
  std::size_t script_bytes_ = 0;
  std::string plan_id_;
};

// ---- ours, through the harness ----

struct HarnessCompare {
  double seconds = 0, before_mib = 0, peak_mib = 0, after_mib = 0;
};

// The harness program with its own data folders, spoken to over its input and
// output as a black-box test does; host keys it asks about are accepted.
class HarnessRoad {
 public:
  explicit HarnessRoad(const bench::BenchSshd& sshd) {
    auto spawned = platform::Launcher(PALLEX_HARNESS_PATH)
                       .env("HOME", home_.path().string())
                       .env("XDG_DATA_HOME", (home_ / "data").string())
                       .env("XDG_CACHE_HOME", (home_ / "cache").string())
                       .env("XDG_CONFIG_HOME", (home_ / "config").string())
                       .stdin_mode(platform::Stdio::Pipe)
                       .stdout_mode(platform::Stdio::Pipe)
                       .stderr_mode(platform::Stdio::Inherit)
                       .end_with_program()
                       .spawn();
    if (!spawned) die("harness: " + core::fmt_app_error(spawned.error()));
    child_.emplace(std::move(*spawned));
    pid_ = std::to_string(child_->pid());
    reader_ = std::thread([this] { read_lines(); });
    const core::Json host{{"id", "bench"},
                          {"name", "Bench"},
                          {"host", sshd.address()},
                          {"port", sshd.port()},
                          {"username", testing::SshdFixture::user()},
                          {"auth", {{"type", "key"}, {"keyPath", sshd.client_key().string()}}}};
    const core::Json config{{"hosts", {{"hosts", core::Json::array({host})}}}};
    call("store_write", {{"json", core::dump_json(config)}});
    call("connections_initialize", {{"config", config}});
    const std::string session = call("connection_ensure", {{"host", host}, {"owner", "file"}});
    if (session.size() < 2 || session.front() != '"') die("harness: no session: " + session.substr(0, 300));
    session_id_ = session.substr(1, session.size() - 2);
  }

  ~HarnessRoad() {
    child_->close_stdin();
    if (child_->wait() != 0) std::fprintf(stderr, "sync_compare_bench: the harness did not end cleanly\n");
    reader_.join();
  }

  HarnessCompare compare(const fs::path& local, const fs::path& remote, bool empty_target) {
    const core::Json request{{"opId", "bench-harness-" + std::to_string(next_id_)},
                             {"sessionId", session_id_},
                             {"localPath", local.string()},
                             {"remotePath", remote.string()},
                             {"direction", "upload"},
                             {"excludes", core::Json::array()},
                             {"mirror", true},
                             {"presentation", core::Json::object()}};
    HarnessCompare r;
    r.before_mib = bench::resident_mib(pid_);
    bench::reset_peak_rss(pid_);
    const auto t0 = Clock::now();
    const std::string answer = call("sftp_compare", {{"request", request}});
    r.seconds = seconds_since(t0);
    r.peak_mib = bench::peak_rss_mib(pid_);
    r.after_mib = bench::resident_mib(pid_);
    (void)checked_plan_id(answer, 0, empty_target);
    return r;
  }

  double resident_now() const { return bench::resident_mib(pid_); }

 private:
  // The reply's value as text; a failure ends the benchmark.
  std::string call(const std::string& cmd, const core::Json& args) {
    const std::uint64_t id = next_id_++;
    send(core::dump_json(core::Json{{"id", id}, {"cmd", cmd}, {"args", args}}));
    std::unique_lock lock(mutex_);
    if (!changed_.wait_for(lock, std::chrono::minutes(5), [&] { return replies_.count(id) || ended_; }))
      die("harness: no answer to " + cmd);
    if (!replies_.count(id)) die("harness: ended before it answered " + cmd);
    std::string line = std::move(replies_[id]);
    replies_.erase(id);
    const std::string ok = "{\"id\":" + std::to_string(id) + ",\"ok\":";
    if (!line.starts_with(ok)) die("harness: " + cmd + " failed: " + line.substr(0, 300));
    return line.substr(ok.size(), line.size() - ok.size() - 1);
  }

  void send(const std::string& line) {
    std::lock_guard lock(write_mutex_);
    const std::string out = line + "\n";
    for (std::size_t at = 0; at < out.size();) {
      const ssize_t n = ::write(child_->stdin_fd(), out.data() + at, out.size() - at);
      if (n <= 0) die("harness: cannot write its input");
      at += std::size_t(n);
    }
  }

  void read_lines() {
    std::string pending;
    char buffer[1 << 16];
    for (;;) {
      const ssize_t n = ::read(child_->stdout_fd(), buffer, sizeof buffer);
      if (n <= 0) break;
      pending.append(buffer, std::size_t(n));
      std::size_t start = 0;
      for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1)
        take_line(pending.substr(start, end - start));
      pending.erase(0, start);
    }
    std::lock_guard lock(mutex_);
    ended_ = true;
    changed_.notify_all();
  }

  void take_line(std::string line) {
    constexpr std::string_view kHostKey = "{\"event\":\"connections://host-key\"";
    if (line.starts_with(kHostKey)) {
      const core::Json event = core::Json::parse(line);
      send(core::dump_json(core::Json{{"id", next_id_++},
                                      {"cmd", "ssh_host_key_decide"},
                                      {"args", {{"progressKey", event["payload"]["requestKey"]}, {"accepted", true}}}}));
      return;
    }
    if (!line.starts_with("{\"id\":")) return;  // other events
    const std::uint64_t id = std::strtoull(line.c_str() + 6, nullptr, 10);
    std::lock_guard lock(mutex_);
    replies_[id] = std::move(line);
    changed_.notify_all();
  }

  testing::TempDir home_;
  std::optional<platform::ChildProcess> child_;
  std::string pid_;
  std::string session_id_;
  std::atomic<std::uint64_t> next_id_{1};
  std::mutex write_mutex_;
  std::mutex mutex_;
  std::condition_variable changed_;
  std::map<std::uint64_t, std::string> replies_;
  bool ended_ = false;
  std::thread reader_;
};

// `compares` compares in a row of the equal trees, then as many of the local
// tree against an empty remote folder (every path new: the plans keep them all).
void run_harness(const bench::BenchSshd& sshd, const fs::path& work, int compares) {
  HarnessRoad road(sshd);
  const double start = road.resident_now();
  for (const bool empty_target : {false, true}) {
    std::vector<double> peaks;
    for (int i = 0; i < compares; ++i) {
      const HarnessCompare c = road.compare(work / "local", work / (empty_target ? "empty" : "remote"), empty_target);
      peaks.push_back(c.peak_mib);
      std::fprintf(stderr, "  harness compare %d%s: %.3f s, resident %.0f MiB before, peak %.1f MiB, %.0f MiB after\n",
                   i + 1, empty_target ? " (empty target)" : "", c.seconds, c.before_mib, c.peak_mib, c.after_mib);
    }
    std::printf("  through the harness (one process, %d compares in a row through loopback%s, every plan left "
                "registered): peak %.1f MiB the first, %.1f MiB highest (the whole process)\n",
                compares, empty_target ? " of the local tree against an empty folder, after the others" : "",
                peaks.front(), *std::max_element(peaks.begin(), peaks.end()));
  }
  std::this_thread::sleep_for(std::chrono::seconds(2));
  std::printf("  the harness's resident set: %.1f MiB logged in, %.1f MiB 2 s after the last compare\n", start,
              road.resident_now());
  std::fflush(stdout);
}

// ---- rsync ----

std::string ssh_command(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port) {
  std::string line = "ssh";
  for (const auto& o : sshd.openssh_options(host, port)) line += " '" + o + "'";
  return line;
}

bench::Run rsync(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& local,
                 const fs::path& remote) {
  const std::vector<std::string> args = {"-an", "--delete", "-e", ssh_command(sshd, host, port), local.string() + "/",
                                         host + ":" + remote.string() + "/"};
  const auto t0 = Clock::now();
  auto out = platform::Launcher("rsync").args(args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
  bench::Run r;
  r.figure = seconds_since(t0);
  if (!out || out->status != 0) die("rsync failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  if (!out->stdout_text.empty()) die("rsync found differences: " + out->stdout_text.substr(0, 200));
  return r;
}

// What rsync's own connection and login cost: `ssh host true`.
double ssh_login_seconds(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port) {
  auto args = sshd.openssh_options(host, port);
  args.insert(args.end(), {host, "true"});
  std::vector<double> times;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    auto out = platform::Launcher("ssh").args(args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
    if (!out || out->status != 0) die("ssh failed");
    times.push_back(seconds_since(t0));
  }
  return bench::median(times);
}

void run(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& work, int rounds,
         const std::string& link, bool relayed) {
  const fs::path local = work / "local", remote = work / "remote";
  auto session = bench::open_bench_session(sshd, host, port);
  // One of each first: the server's caches and ours settle.
  (void)ours(session->id(), local, remote);
  (void)rsync(sshd, host, port, local, remote);
  PageRoad road;
  (void)road.compare(session->id(), local, remote);
  bench::PairedRounds r;
  r.relay_in_process = relayed;
  std::vector<double> before, command_times, command_peaks, scripts;
  for (int round = 0; round < rounds; ++round) {
    OurRun o;
    bench::Run theirs;
    if (round % 2 == 0) {
      o = ours(session->id(), local, remote);
      theirs = rsync(sshd, host, port, local, remote);
    } else {
      theirs = rsync(sshd, host, port, local, remote);
      o = ours(session->id(), local, remote);
    }
    r.add(o.run, theirs);
    before.push_back(o.resident_before_mib);
    const CommandRun c = road.compare(session->id(), local, remote);
    command_times.push_back(c.seconds);
    command_peaks.push_back(c.peak_mib);
    scripts.push_back(c.script_mib);
    std::fprintf(stderr,
                 "  round %d: ours %.3f s (held %.0f MiB before, peak %.0f MiB), rsync %.3f s; through the command "
                 "%.3f s, peak %.0f MiB\n",
                 round + 1, o.run.figure, o.resident_before_mib, o.run.peak_mib, theirs.figure, c.seconds, c.peak_mib);
  }
  bench::close_bench_session(std::move(session));
  bench::report("compare 100,000 equal files in 5,000 folders " + link + " (time)", "rsync -an", r, "s", true);
  std::printf("  rsync's own SSH connection and login (ssh host true, median of 5): %.3f s\n",
              ssh_login_seconds(sshd, host, port));
  std::printf("  the process held %.1f MiB before each compare (median)\n", bench::median(before));
  std::printf("  through the command (page bridge, sftp_compare, reply delivered as the window's script of %.1f MiB): "
              "median %.3f s, peak %.1f MiB median, %.1f MiB highest (the whole process)\n",
              bench::median(scripts), bench::median(command_times), bench::median(command_peaks),
              *std::max_element(command_peaks.begin(), command_peaks.end()));
  std::fflush(stdout);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const int relay_rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  if (mode != "loopback" && mode != "relay" && mode != "all") die("unknown mode " + mode);

  // As the program does at start-up: big buffers are mapped apart and go back when freed.
  platform::set_up_heaps();
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw) die("no test user");
  std::string tmpl = "/var/tmp/sync-compare-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  if (::chown(work.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand over " + work.string());
  const auto t0 = Clock::now();
  build_tree(work / "local", pw->pw_uid, pw->pw_gid);
  build_tree(work / "remote", pw->pw_uid, pw->pw_gid);
  fs::create_directory(work / "empty");
  if (::chown((work / "empty").c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand over the empty folder");
  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::printf("Folder compare over SSH to a loopback sshd (cipher %s); trees built in %.1f s; %s\n",
              bench::kDefaultCipher, seconds_since(t0), bench::run_stamp().c_str());
  std::fflush(stdout);
  if (mode == "loopback" || mode == "all") {
    run(sshd, sshd.address(), sshd.port(), work, rounds, "through loopback", false);
    run_harness(sshd, work, 10);
  }
  if (mode == "relay" || mode == "all") {
    bench::DelayRelay relay(sshd.address(), sshd.port(), kOneWayDelay);
    run(sshd, relay.address(), relay.port(), work, relay_rounds, "through a 50 ms round-trip relay", true);
  }
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove_all(work);
  return 0;
}
