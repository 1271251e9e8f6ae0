// A user's working day compressed into a run of some minutes (30 unless
// told), against a loopback sshd with two logged-in sessions (two hosts), in
// one process with the durable transfer queue and the sync rules as the
// program runs them:
//
//   every 20 s  four separate small downloads and four uploads, one transfer
//               each, as the page starts them, alternating between the hosts;
//   every 90 s  a compare of a 200-file tree against its remote copy, after 20
//               of its files changed, and the apply of every change;
//   every 20 s  a run of a two-way rule over another 200-file tree, after 5 of
//               its files changed on one side or the other (a watched rule
//               hears of changes that often).
//
// Nothing is forgotten: the queue keeps what a user's would. Every minute it
// prints the process's resident set, the heap in use and the threads (what
// the resident set is made of), the idle SFTP sessions kept, how many
// transfers the registry holds,
// transfers.json's size, and what the process wrote to the disk
// (/proc/self/io "write_bytes": the journals and the downloaded files) and to
// transfers.json alone. At the end: both written figures per hour of the
// run, the resident set's and the heap's growth from the end of the first
// minute to the end as MiB per hour, and how long a batch of transfers, an
// apply and a rule run took in the first third of the run and in the last
// (medians): with nothing forgotten, the later ones must not be slower.
// Last it clears the finished transfers as the user would, and prints the
// heap in use after that: what the kept transfers held of the growth. The files and journals are on the machine's disk
// (/var/tmp).
//
// Usage: working_day_bench [minutes, default 30]

#include "bench_files.hpp"
#include "core/runtime.hpp"
#include "platform/freed_memory.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/transfer_queue.hpp"
#include "ssh_bench_peers.hpp"
#include "sync/rules/manager.hpp"
#include "sync/run/rule_run.hpp"
#include "sync_hooks.hpp"
#include "transfer_ends.hpp"
#include "tree_peers.hpp"

#include <malloc.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pallex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr int kTreeFiles = 200;
constexpr int kSeparate = 4;  // downloads, and as many uploads, every 20 s
constexpr auto kTransferEvery = std::chrono::seconds(20);
constexpr auto kCompareEvery = std::chrono::seconds(90);
constexpr auto kRuleEvery = std::chrono::seconds(20);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "working_day_bench: %s\n", why.c_str());
  std::exit(1);
}

const passwd* test_user() {
  static const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw) die("no test user");
  return pw;
}

void hand_over(const fs::path& p) {
  if (::chown(p.c_str(), test_user()->pw_uid, test_user()->pw_gid) != 0) die("cannot hand over " + p.string());
}

void write_small(const fs::path& p, int seed) {
  std::ofstream(p, std::ios::binary) << std::string(1024 + (seed * 131) % 7168, char('a' + seed % 26));
  hand_over(p);
}

void make_tree(const fs::path& root) {
  fs::create_directories(root);
  hand_over(root);
  for (int i = 0; i < kTreeFiles; ++i) write_small(root / ("f-" + std::to_string(i) + ".txt"), i);
}

std::uint64_t disk_bytes_written() {
  std::ifstream io("/proc/self/io");
  for (std::string line; std::getline(io, line);)
    if (line.starts_with("write_bytes:")) return std::strtoull(line.c_str() + 12, nullptr, 10);
  return 0;
}

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// "<first third's median> s, then <last third's median> s" of rounds in order.
std::string thirds(const std::vector<double>& rounds) {
  if (rounds.empty()) return "none";
  const std::size_t third = std::max<std::size_t>(1, rounds.size() / 3);
  char text[64];
  std::snprintf(text, sizeof text, "%.2f s, then %.2f s",
                bench::median({rounds.begin(), rounds.begin() + long(third)}),
                bench::median({rounds.end() - long(third), rounds.end()}));
  return text;
}

double heap_in_use_mib() {
  const auto info = ::mallinfo2();
  return double(info.uordblks + info.hblkhd) / (1 << 20);
}

std::shared_ptr<bench::TransferEnds> g_ends;

// Starts each as the dispatcher runs a start command (its second half on the
// blocking pool) and waits for all of their ends.
void run_separately(std::vector<core::Result<sftp::PendingStart>> begun) {
  std::vector<std::future<core::Result<std::string>>> starts;
  for (auto& b : begun) {
    if (!b) die("start: " + core::fmt_app_error(b.error()));
    auto finish = std::make_shared<std::promise<core::Result<std::string>>>();
    starts.push_back(finish->get_future());
    core::run_blocking([finish, pending = std::make_shared<sftp::PendingStart>(std::move(*b))] {
      finish->set_value(sftp::finish_start(std::move(*pending)));
    });
  }
  for (auto& s : starts) {
    auto id = s.get();
    if (!id) die("start: " + core::fmt_app_error(id.error()));
    const core::Json end = g_ends->wait(*id);
    if (!end.value("done", false) || end.contains("error")) die("transfer ended " + end.dump());
  }
}

}  // namespace

int main(int argc, char** argv) {
  const int minutes = argc > 1 ? std::max(1, std::atoi(argv[1])) : 30;
  platform::set_up_heaps();  // as the program's start-up does
  const fs::path work = bench::disk_work_folder("working-day-bench");
  hand_over(work);
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  fs::create_directories(work / "data");
  g_ends = std::make_shared<bench::TransferEnds>();
  core::set_event_sink(g_ends);
  if (!sftp::start_transfer_queue().usable) die("no transfer journal");
  bench::install_sync_hooks();
  auto& manager = sync::sync_rule_manager();
  if (!manager.set_journal_path(work / "data" / "sync-rules.json")) die("no rule journal");

  const fs::path served = work / "served", downloads = work / "downloads", uploads = work / "uploads";
  const fs::path compare_local = work / "compare-local", compare_remote = work / "compare-remote";
  const fs::path rule_local = work / "rule-local", rule_remote = work / "rule-remote";
  for (const auto& p : {served, downloads, uploads, compare_remote, rule_remote}) {
    fs::create_directories(p);
    hand_over(p);
  }
  make_tree(compare_local);
  make_tree(rule_local);
  for (int i = 0; i < kSeparate; ++i) {
    write_small(served / ("d-" + std::to_string(i) + ".txt"), i);
    write_small(work / ("u-" + std::to_string(i) + ".txt"), i + 7);
  }

  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::printf("A working day compressed into %d minutes, two sessions to a loopback sshd (cipher %s), in %s; %s\n",
              minutes, bench::kDefaultCipher, work.c_str(), bench::run_stamp().c_str());
  std::fflush(stdout);
  auto host_a = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  auto host_b = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  const std::string session_a = host_a->id(), session_b = host_b->id();
  sync::set_rule_session_finder([session_a](std::string_view) { return std::optional<std::string>(session_a); });

  const sync::Rule rule = bench::two_way_rule("working-day", rule_local.string(), rule_remote.string(),
                                               std::chrono::seconds(kRuleEvery).count());
  if (auto saved = manager.save_rule(rule); !saved) die("save rule: " + core::fmt_app_error(saved.error()));

  const auto t0 = Clock::now();
  const auto end = t0 + std::chrono::minutes(minutes);
  auto next_transfers = t0, next_compare = t0, next_minute = t0 + std::chrono::minutes(1);
  const std::uint64_t disk0 = disk_bytes_written(), journal0 = sftp::transfer_journal_writes().bytes;
  double rss_after_first_minute = 0, rss_last = 0, heap_after_first_minute = 0, heap_last = 0;
  int batch = 0, compares = 0, rule_runs = 0;
  std::vector<double> batch_seconds, apply_seconds, rule_seconds;
  std::printf("  minute  resident MiB  heap MiB  threads  idle SFTP  transfers kept  transfers.json KiB  written MiB "
              "(transfers.json MiB)\n");
  while (Clock::now() < end) {
    const auto now = Clock::now();
    if (now >= next_transfers) {
      const std::string& session = batch % 2 ? session_b : session_a;
      std::vector<core::Result<sftp::PendingStart>> begun;
      for (int i = 0; i < kSeparate; ++i) {
        const std::string name = std::to_string(batch) + "-" + std::to_string(i) + ".txt";
        begun.push_back(sftp::begin_sftp_download(session, (served / ("d-" + std::to_string(i) + ".txt")).string(),
                                                  (downloads / name).string(), 0));
        begun.push_back(sftp::begin_transfer_start(session, sftp::TransferDirection::Upload, std::nullopt,
                                                   (work / ("u-" + std::to_string(i) + ".txt")).string(),
                                                   (uploads / name).string(), {}));
      }
      run_separately(std::move(begun));
      batch_seconds.push_back(seconds_since(now));
      ++batch;
      next_transfers += kTransferEvery;
    }
    if (now >= next_compare) {
      for (int i = 0; i < 20; ++i) write_small(compare_local / ("f-" + std::to_string((compares * 20 + i) % kTreeFiles) + ".txt"), compares + i);
      double applied = 0;
      (void)bench::compare_and_apply(session_a, compare_local.string(), compare_remote.string(),
                                     "compare-" + std::to_string(compares), &applied);
      apply_seconds.push_back(applied);
      ++compares;
      next_compare += kCompareEvery;
    }
    for (auto& due : manager.take_due_rules()) {
      // Five files changed since the last run, on alternating sides.
      const fs::path side = rule_runs % 2 ? rule_remote : rule_local;
      for (int i = 0; i < 5; ++i)
        if (rule_runs > 0) write_small(side / ("f-" + std::to_string((rule_runs * 5 + i) % kTreeFiles) + ".txt"), rule_runs + i);
      const auto run_start = Clock::now();
      core::block_on(sync::run_sync_rule(std::move(due)));
      rule_seconds.push_back(seconds_since(run_start));
      ++rule_runs;
    }
    if (now >= next_minute) {
      const double minute = std::chrono::duration<double>(now - t0).count() / 60.0;
      rss_last = bench::resident_mib();
      heap_last = heap_in_use_mib();
      if (rss_after_first_minute == 0) rss_after_first_minute = rss_last, heap_after_first_minute = heap_last;
      std::error_code ec;
      const auto path = sftp::transfer_journal_path();
      const auto journal_size = path ? fs::file_size(*path, ec) : 0;
      std::printf("  %6.1f  %12.1f  %8.1f  %7d  %9zu  %14zu  %18.1f  %11.1f (%.1f)\n", minute, rss_last, heap_last,
                  bench::process_threads(), sftp::idle_sftp_sessions_kept(), sftp::snapshot_transfer_registry().size(), ec ? 0.0 : double(journal_size) / 1024.0,
                  double(disk_bytes_written() - disk0) / (1 << 20),
                  double(sftp::transfer_journal_writes().bytes - journal0) / (1 << 20));
      std::fflush(stdout);
      next_minute += std::chrono::minutes(1);
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  const double hours = std::chrono::duration<double>(Clock::now() - t0).count() / 3600.0;
  auto snapshots = manager.list_snapshots();
  if (snapshots)
    for (const auto& s : *snapshots)
      if (s.error) die("the rule's run failed: " + *s.error);
  std::printf("%d batches of %d separate transfers, %d compares and applies, %d rule runs\n", batch, 2 * kSeparate,
              compares, rule_runs);
  const double growth_hours = std::max(hours - 1.0 / 60.0, 1e-9);
  std::printf("written: %.1f MiB an hour to the disk, %.1f MiB an hour to transfers.json; resident set %.1f MiB after "
              "the first minute, %.1f MiB at the end (%+.1f MiB an hour); heap in use %.1f MiB, then %.1f MiB "
              "(%+.1f MiB an hour)\n",
              double(disk_bytes_written() - disk0) / (1 << 20) / hours,
              double(sftp::transfer_journal_writes().bytes - journal0) / (1 << 20) / hours, rss_after_first_minute,
              rss_last, (rss_last - rss_after_first_minute) / growth_hours, heap_after_first_minute, heap_last,
              (heap_last - heap_after_first_minute) / growth_hours);
  std::printf("first third, then last third (medians): a batch of %d transfers %s; an apply %s; a rule run %s\n",
              2 * kSeparate, thirds(batch_seconds).c_str(), thirds(apply_seconds).c_str(),
              thirds(rule_seconds).c_str());
  std::size_t cleared = 0;
  const double heap_before_clear = heap_in_use_mib();
  {
    std::vector<sftp::ForgottenTransfer> forgotten;
    for (const auto& [id, entry] : sftp::snapshot_transfer_registry())
      if (entry->done.load())
        if (auto gone = sftp::forget_transfer(id)) forgotten.push_back(std::move(*gone));
    cleared = forgotten.size();
  }
  // The clear's save, which also lets go of the cleared transfers' journal text.
  if (auto saved = sftp::save_transfer_journal(); !saved) die("save: " + core::fmt_app_error(saved.error()));
  const double heap_after_clear = heap_in_use_mib();
  std::printf("the user clears the %zu finished transfers: heap in use %.1f MiB, then %.1f MiB (%.1f MiB after the "
              "first minute), %.2f KiB a kept transfer; %zu transfers kept, %zu idle SFTP sessions\n",
              cleared, heap_before_clear, heap_after_clear, heap_after_first_minute,
              cleared ? (heap_before_clear - heap_after_clear) * 1024.0 / double(cleared) : 0.0,
              sftp::snapshot_transfer_registry().size(), sftp::idle_sftp_sessions_kept());
  std::printf("finished %s\n", bench::run_stamp().c_str());
  bench::close_bench_session(std::move(host_a));
  bench::close_bench_session(std::move(host_b));
  sftp::stop_transfer_queue();
  fs::remove_all(work);
  return 0;
}
