// The change-to-synced time of a two-way sync rule: how long after a file is
// edited on one side the other side holds the new bytes, with the program's
// own rule scheduler (a pass every second, the rule due every 2 s), the local
// change watcher and the remote watch agent (python3 on the loopback sshd).
//
// Edits alternate, a local one and then a remote one, each of a different
// file of the 20 the trees share, each after a pause of 0 to 3 s (a fixed
// random sequence: edits fall anywhere between two runs) and each waited for
// (the other side's file is looked at every 5 ms) before the next. There is no other program doing the
// same work to pair it with: the figures are the medians with their range,
// beside the rule's bound of interval + 2 s.
//
// Usage: sync_rule_latency_bench [edits per side, default 20]

#include "bench_files.hpp"
#include "platform/launcher.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "sftp/transfers/transfer_queue.hpp"
#include "ssh_bench_peers.hpp"
#include "sync_hooks.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/rules/manager.hpp"
#include "sync/rules/owner.hpp"
#include "sync/rules/rule_hooks.hpp"
#include "sync/run/rule_run.hpp"
#include "sync/run/rule_scheduler.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pallex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 20;
constexpr std::uint64_t kInterval = 2;

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_rule_latency_bench: %s\n", why.c_str());
  std::exit(1);
}

std::string read_all(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream out;
  out << in.rdbuf();
  return out.str();
}

// Writes `bytes` to `p` through a temporary file renamed over it (as editors
// do), owned by `pw`, so the other side never sees a half-written edit.
void write_file(const fs::path& p, const std::string& bytes, const passwd* pw) {
  const fs::path tmp = p.parent_path() / (".edit-" + p.filename().string());
  std::ofstream(tmp, std::ios::binary) << bytes;
  if (::chown(tmp.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand over " + tmp.string());
  fs::rename(tmp, p);
}

bool trees_agree(const fs::path& local, const fs::path& remote) {
  auto out = platform::Launcher("rsync")
                 .args({"-rnci", "--delete", "--exclude=*.pallex-part", "--exclude=.edit-*", local.string() + "/",
                        remote.string() + "/"})
                 .stdout_mode(platform::Stdio::Pipe)
                 .output();
  return out && out->status == 0 && out->stdout_text.empty();
}

// Seconds until `p` holds `bytes` (given up after 60 s).
double wait_for(const fs::path& p, const std::string& bytes, Clock::time_point t0) {
  while (read_all(p) != bytes) {
    if (Clock::now() - t0 > std::chrono::seconds(60)) die("an edit of " + p.string() + " never arrived");
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

void print_figures(const char* what, std::vector<double> v) {
  std::sort(v.begin(), v.end());
  std::printf("  %-22s median %.3f s  (range %.3f .. %.3f s, %zu edits)\n", what, bench::median(v), v.front(), v.back(),
              v.size());
}

}  // namespace

int main(int argc, char** argv) {
  const int edits = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw) die("no test user");
  std::string tmpl = fs::temp_directory_path() / "sync-rule-latency-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  ::chmod(work.c_str(), 0755);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  (void)sftp::start_transfer_queue();
  bench::install_sync_hooks();

  const fs::path local = work / "local", remote = work / "remote";
  fs::create_directories(local);
  fs::create_directories(remote);
  if (::chown(remote.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand over the remote folder");
  for (int i = 0; i < kFiles; ++i) write_file(local / ("file-" + std::to_string(i) + ".txt"), std::string(4096, 'a'), pw);

  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::printf("Change-to-synced time of a two-way rule (interval %llu s, scheduler pass every 1 s), loopback sshd "
              "with the watch agent, in %s; %s\n",
              static_cast<unsigned long long>(kInterval), work.c_str(), bench::run_stamp().c_str());
  std::fflush(stdout);
  auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  const std::string session_id = session->id();

  auto& manager = sync::sync_rule_manager();
  if (!manager.set_journal_path(work / "data" / "sync-rules.json")) die("no rule journal");
  sync::set_rule_session_finder([session_id](std::string_view) { return std::optional<std::string>(session_id); });
  sync::set_rule_run_starter(sync::start_sync_rule_run);
  sync::Rule rule;
  rule.id = "latency";
  rule.name = "latency";
  rule.host_id = "bench";
  rule.host_name = "loopback";
  rule.local_path = local.string();
  rule.remote_path = remote.string();
  rule.mode = "both";
  rule.interval_seconds = kInterval;
  rule.enabled = true;
  rule.propagate_deletes = false;
  rule.conflict_policy = "manual";
  if (auto saved = manager.save_rule(rule); !saved) die("save: " + core::fmt_app_error(saved.error()));
  sync::start_sync_rule_scheduler();

  // The first run copies the tree over and starts the agent.
  const auto first = Clock::now();
  while (!trees_agree(local, remote)) {
    if (Clock::now() - first > std::chrono::seconds(60)) die("the first run never made the trees agree");
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  std::this_thread::sleep_for(std::chrono::seconds(3));  // the runs after it settle the baseline

  std::vector<double> up, down;
  std::mt19937 random(37);
  std::uniform_int_distribution<int> pause_ms(0, 3000);
  for (int n = 0; n < edits; ++n) {
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    const std::string name = "file-" + std::to_string((2 * n) % kFiles) + ".txt";
    const std::string bytes = "local edit " + std::to_string(n) + std::string(4096 + n, 'l');
    auto t0 = Clock::now();
    write_file(local / name, bytes, pw);
    up.push_back(wait_for(remote / name, bytes, t0));

    const std::string other = "file-" + std::to_string((2 * n + 1) % kFiles) + ".txt";
    const std::string theirs = "remote edit " + std::to_string(n) + std::string(4096 + n, 'r');
    std::this_thread::sleep_for(std::chrono::milliseconds(pause_ms(random)));
    t0 = Clock::now();
    write_file(remote / other, theirs, pw);
    down.push_back(wait_for(local / other, theirs, t0));
    std::fprintf(stderr, "  edit %d: local->remote %.3f s, remote->local %.3f s\n", n + 1, up.back(), down.back());
  }
  std::printf("change-to-synced time:\n");
  print_figures("local edit -> remote", up);
  print_figures("remote edit -> local", down);
  std::vector<double> all = up;
  all.insert(all.end(), down.begin(), down.end());
  print_figures("both", all);
  std::printf("  bound: interval + 2 s = %llu s\n", static_cast<unsigned long long>(kInterval + 2));
  std::printf("finished %s\n", bench::run_stamp().c_str());

  // Paused and its agent dropped before the session goes.
  rule.enabled = false;
  (void)manager.save_rule(rule);
  std::this_thread::sleep_for(std::chrono::seconds(2));
  (void)manager.take_remote_watch_state(rule.id);
  sync::set_rule_run_starter(nullptr);
  bench::close_bench_session(std::move(session));
  sftp::stop_transfer_queue();
  fs::remove_all(work);
  std::fflush(stdout);
  std::_Exit(0);  // the scheduler's task runs for as long as the process
}
