// Applying 2,000 new small files (1 to 8 KiB each, in 20 folders) to an empty
// remote folder over SSH, two ways, beside `rsync -a -e ssh` and `rclone copy`
// over SFTP of the same tree to an empty folder:
//
//   apply  compare_folders and then apply_sync_plan with every change
//          selected, on an SSH session already open: the apply claims both
//          roots, rescans both trees, creates the 20 folders and copies each
//          file as a transfer of the durable queue (registered, saved to
//          transfers.json, its worker started, its partial file written and
//          renamed in place, its times kept), then gives the folders their
//          times;
//   rule   the first run of a new two-way rule on the same trees, as the
//          scheduler starts it (scans, decisions, the upload plan through the
//          same apply, the baseline written to sync-rules.json);
//   peers  each whole process from start to exit, its own SSH connection and
//          login included.
//
// Nothing is forgotten between rounds: the queue keeps whatever the applies
// leave in it (and in its journal), as it would for a user, so a queue that
// piles up finished transfers shows as rounds that grow slower; the per-round
// times are printed. The remote folder is emptied between runs. Rounds are
// paired back to back, the order turning every round; each result gives both
// medians and the median of the per-round ratios with their range. The files
// and both journals are on the machine's disk (/var/tmp).
//
// "latency" runs the same through a relay that holds every byte 25 ms each way
// (a 50 ms round trip).
//
// Usage: sync_apply_bench [loopback|latency] [rounds, default 7] [files, default 2,000]

#include "bench_files.hpp"
#include "core/events.hpp"
#include "platform/launcher.hpp"
#include "sftp/client.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/scope/scope_registry.hpp"
#include "sftp/transfers/transfer_queue.hpp"
#include "ssh_bench_peers.hpp"
#include "sync/apply/apply_plan.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/compare/compare_folders.hpp"
#include "sync/rules/manager.hpp"
#include "sync/rules/owner.hpp"
#include "sync/rules/rule_hooks.hpp"
#include "sync/run/rule_run.hpp"
#include "sync_hooks.hpp"
#include "tree_peers.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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

constexpr int kFolders = 20;
int kFiles = 2'000;  // the third argument changes it (for a quick look)
constexpr const char* kTask = "bench-apply";
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "sync_apply_bench: %s\n", why.c_str());
  std::exit(1);
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

void hand_over(const fs::path& p, const passwd* pw) {
  if (::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand over " + p.string());
}

void build_tree(const fs::path& root, const passwd* pw) {
  fs::create_directory(root);
  for (int d = 0; d < kFolders; ++d) {
    const fs::path folder = root / ("folder-" + std::to_string(d));
    fs::create_directory(folder);
    hand_over(folder, pw);
  }
  std::string bytes(8192, 'x');
  for (int i = 0; i < kFiles; ++i) {
    const fs::path p = root / ("folder-" + std::to_string(i % kFolders)) / ("file-" + std::to_string(i) + ".txt");
    std::ofstream(p, std::ios::binary).write(bytes.data(), 1024 + (i * 131) % 7168);
    hand_over(p, pw);
  }
  hand_over(root, pw);
}

void empty_remote(const fs::path& remote, const passwd* pw) {
  fs::remove_all(remote);
  fs::create_directory(remote);
  hand_over(remote, pw);
}

struct OurRun {
  double seconds = 0;
  double apply_seconds = 0;
};

OurRun apply(const std::string& session_id, const fs::path& local, const fs::path& remote) {
  OurRun r;
  const auto t0 = Clock::now();
  const auto applied = bench::compare_and_apply(session_id, local.string(), remote.string(), kTask, &r.apply_seconds);
  r.seconds = seconds_since(t0);
  if (applied.size() != std::size_t(kFiles + kFolders)) die("the apply handled " + std::to_string(applied.size()));
  return r;
}

// The first run of a new two-way rule (a fresh id each time, so its baseline is empty).
double rule_first_run(const fs::path& local, const fs::path& remote, int round) {
  auto& manager = sync::sync_rule_manager();
  const sync::Rule rule = bench::two_way_rule("bench-" + std::to_string(round), local.string(), remote.string(), 3600);
  if (auto saved = manager.save_rule(rule); !saved) die("save rule: " + core::fmt_app_error(saved.error()));
  const auto t0 = Clock::now();
  auto due = manager.take_due_rules();
  if (due.size() != 1) die("the new rule is not due");
  core::block_on(sync::run_sync_rule(std::move(due.front())));
  const double seconds = seconds_since(t0);
  auto snapshots = manager.list_snapshots();
  if (!snapshots) die("rules: " + core::fmt_app_error(snapshots.error()));
  for (const auto& s : *snapshots)
    if (s.rule.id == rule.id && s.error) die("the rule's run failed: " + *s.error);
  if (auto deleted = manager.delete_rule(rule.id); !deleted) die("delete rule: " + core::fmt_app_error(deleted.error()));
  return seconds;
}

void check_copy(const fs::path& local, const fs::path& remote) {
  auto out = platform::Launcher("rsync")
                 .args({"-rnci", "--exclude=*.pallex-part", local.string() + "/", remote.string() + "/"})
                 .stdout_mode(platform::Stdio::Pipe)
                 .output();
  if (!out || out->status != 0 || !out->stdout_text.empty())
    die("the copy differs: " + (out ? out->stdout_text.substr(0, 200) : std::string("rsync did not start")));
}

void report_times(const std::string& title, const char* peer, const std::vector<double>& ours,
                  const std::vector<double>& theirs) {
  bench::PairedRounds r;
  for (std::size_t i = 0; i < ours.size(); ++i) {
    bench::Run o, t;
    o.figure = ours[i];
    t.figure = theirs[i];
    r.add(o, t);
  }
  bench::report(title, peer, r, "s", true);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "loopback";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  if (argc > 3) kFiles = std::max(1, std::atoi(argv[3]));
  if (mode != "loopback" && mode != "latency") die("unknown mode " + mode);
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw) die("no test user");
  const fs::path work = bench::disk_work_folder("sync-apply-bench");
  hand_over(work, pw);
  // The transfer and rule journals of this process live in the work folder (on the same disk as the trees).
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  (void)sftp::start_transfer_queue();
  bench::install_sync_hooks();
  auto& manager = sync::sync_rule_manager();
  if (!manager.set_journal_path(work / "data" / "sync-rules.json")) die("no rule journal");
  const fs::path local = work / "local", remote = work / "remote";
  build_tree(local, pw);
  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::optional<bench::DelayRelay> relay;
  if (mode == "latency") relay.emplace(sshd.address(), sshd.port(), kOneWayDelay);
  const std::string host = relay ? relay->address() : sshd.address();
  const std::uint16_t port = relay ? relay->port() : sshd.port();
  const std::string link = relay ? "through a 50 ms round-trip relay" : "through loopback";
  std::printf("Apply of %d new files (1-8 KiB, %d folders) over SSH to a loopback sshd (cipher %s), %s, in %s; %s\n",
              kFiles, kFolders, bench::kDefaultCipher, link.c_str(), work.c_str(), bench::run_stamp().c_str());
  std::fflush(stdout);
  auto session = bench::open_bench_session(sshd, host, port);
  const std::string session_id = session->id();
  sync::set_rule_session_finder([session_id](std::string_view) { return std::optional<std::string>(session_id); });
  // One of each first: the server's caches and ours settle.
  empty_remote(remote, pw);
  (void)apply(session_id, local, remote);
  check_copy(local, remote);
  empty_remote(remote, pw);
  (void)rule_first_run(local, remote, 0);
  check_copy(local, remote);
  empty_remote(remote, pw);
  (void)bench::rsync_tree(sshd, host, port, bench::TreeWay::Up, local.string(), remote.string(), 0);
  check_copy(local, remote);
  empty_remote(remote, pw);
  (void)bench::rclone_copy(sshd, host, port, bench::TreeWay::Up, local.string(), remote.string(), 0);
  check_copy(local, remote);

  std::vector<double> applies, applies_alone, rules, rsyncs, rclones;
  for (int round = 0; round < rounds; ++round) {
    const sftp::JournalWrites written = sftp::transfer_journal_writes();
    const std::uint64_t requests = sftp::sftp_requests_sent();
    std::vector<std::function<void()>> runs = {
        [&] {
          empty_remote(remote, pw);
          const OurRun o = apply(session_id, local, remote);
          applies.push_back(o.seconds);
          applies_alone.push_back(o.apply_seconds);
        },
        [&] {
          empty_remote(remote, pw);
          rules.push_back(rule_first_run(local, remote, round + 1));
        },
        [&] {
          empty_remote(remote, pw);
          const auto t0 = Clock::now();
          (void)bench::rsync_tree(sshd, host, port, bench::TreeWay::Up, local.string(), remote.string(), 0);
          rsyncs.push_back(seconds_since(t0));
        },
        [&] {
          empty_remote(remote, pw);
          const auto t0 = Clock::now();
          (void)bench::rclone_copy(sshd, host, port, bench::TreeWay::Up, local.string(), remote.string(), 0);
          rclones.push_back(seconds_since(t0));
        }};
    if (round % 2) std::reverse(runs.begin(), runs.end());
    for (auto& run : runs) run();
    const sftp::JournalWrites now = sftp::transfer_journal_writes();
    std::fprintf(stderr,
                 "  round %d: apply %.3f s (alone %.3f s), rule's first run %.3f s, rsync %.3f s, rclone %.3f s; "
                 "%zu transfers in the queue; transfers.json written %.2f times a file (%.1f KiB a file); "
                 "%.1f SFTP requests a file\n",
                 round + 1, applies.back(), applies_alone.back(), rules.back(), rsyncs.back(), rclones.back(),
                 sftp::snapshot_transfer_registry().size(), double(now.documents - written.documents) / (2.0 * kFiles),
                 double(now.bytes - written.bytes) / 1024.0 / (2.0 * kFiles),
                 double(sftp::sftp_requests_sent() - requests) / (2.0 * kFiles));
  }
  bench::close_bench_session(std::move(session));
  const std::string what = std::to_string(kFiles) + " new small files, " + link + " (time)";
  report_times("compare and apply of " + what, "rsync -a", applies, rsyncs);
  report_times("compare and apply of " + what, "rclone copy", applies, rclones);
  report_times("a two-way rule's first run on " + what, "rsync -a", rules, rsyncs);
  report_times("a two-way rule's first run on " + what, "rclone copy", rules, rclones);
  std::printf("  the apply alone (its claim, rescan, folders, the queued transfers, folder times): median %.3f s\n",
              bench::median(applies_alone));
  std::printf("  the rounds in order, apply:");
  for (double s : applies) std::printf(" %.2f", s);
  std::printf(" s; rule:");
  for (double s : rules) std::printf(" %.2f", s);
  std::printf(" s\nfinished %s\n", bench::run_stamp().c_str());
  sftp::stop_transfer_queue();
  fs::remove_all(work);
  return 0;
}
