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
//   rsync  the whole process from start to exit, its own SSH connection and
//          login included (the cost of that alone is shown beside it).
//
// Both run on a loopback sshd that offers one cipher, directly and through a
// relay that holds every byte 25 ms in each direction (a 50 ms round trip).
// Rounds are paired back to back, the order alternating; each result gives
// both medians, the median of the per-round ratios with their range, and this
// process's peak resident set during its own compares.
//
// Usage: sync_compare_bench [loopback|relay|all] [rounds, default 7] [relay rounds, default 7]

#include "app/app_context.hpp"
#include "app/page_bridge.hpp"
#include "bench_files.hpp"
#include "core/json_writer.hpp"
#include "core/main_thread.hpp"
#include "platform/launcher.hpp"
#include "platform/page_script.hpp"
#include "ssh_bench_peers.hpp"
#include "sync/compare/compare_folders.hpp"
#include "sync/compare/comparison_registry.hpp"

#include <fcntl.h>
#include <malloc.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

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

double resident_mib() {
  std::ifstream status("/proc/self/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmRSS:")) return std::strtod(line.c_str() + 6, nullptr) / 1024.0;
  return -1;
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
  r.resident_before_mib = resident_mib();
  const auto t0 = Clock::now();
  auto compared = core::block_on(sync::compare_folders(std::move(request), std::nullopt));
  if (!compared) die("compare: " + core::fmt_app_error(compared.error()));
  core::JsonWriter out;
  serialize_comparison(out, *compared);
  r.run.figure = seconds_since(t0);
  r.run.peak_mib = bench::peak_rss_mib();
  if (compared->changes->size() != std::size_t(kFiles + kTopFolders * (kSubFoldersEach + 1)))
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
    const std::string ok = "{\"id\":" + std::to_string(id_) + ",\"ok\":true,\"value\":{\"planId\":\"";
    if (!json.starts_with(ok)) die("the command failed: " + json.substr(0, 300));
    plan_id_ = json.substr(ok.size(), json.find('"', ok.size()) - ok.size());
    std::size_t unchanged = 0;
    for (auto at = json.find("\"action\":\"unchanged\""); at != std::string::npos;
         at = json.find("\"action\":\"unchanged\"", at + 1))
      ++unchanged;
    if (unchanged != std::size_t(kFiles + kTopFolders * (kSubFoldersEach + 1)))
      die("the reply holds " + std::to_string(unchanged) + " unchanged paths");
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

  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw) die("no test user");
  std::string tmpl = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "sync-compare-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  if (::chown(work.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand over " + work.string());
  const auto t0 = Clock::now();
  build_tree(work / "local", pw->pw_uid, pw->pw_gid);
  build_tree(work / "remote", pw->pw_uid, pw->pw_gid);
  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::printf("Folder compare over SSH to a loopback sshd (cipher %s); trees built in %.1f s; %s\n",
              bench::kDefaultCipher, seconds_since(t0), bench::run_stamp().c_str());
  std::fflush(stdout);
  if (mode == "loopback" || mode == "all")
    run(sshd, sshd.address(), sshd.port(), work, rounds, "through loopback", false);
  if (mode == "relay" || mode == "all") {
    bench::DelayRelay relay(sshd.address(), sshd.port(), kOneWayDelay);
    run(sshd, relay.address(), relay.port(), work, relay_rounds, "through a 50 ms round-trip relay", true);
  }
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove_all(work);
  return 0;
}
