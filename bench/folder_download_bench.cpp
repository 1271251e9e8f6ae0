// A folder tree downloaded through the whole transfer queue (sftp_download_dir's
// domain call to the transfer's completed event, on an SSH session opened in
// the round) against lftp's `mirror --parallel=4` and rclone's `copy` over
// SFTP, with `rsync -a -e ssh` beside, all on the same loopback sshd with one
// cipher, directly and through a relay that holds every byte 25 ms each way
// (a 50 ms round trip). The files are on the machine's disk (/var/tmp), where
// a flush costs what it costs a user.
//
// Trees: "mixed", 2,000 small files (1 to 16 KiB, names with blanks, non-ASCII
// letters and a leading dot) in 100 folders and four 64 MiB files; "small",
// 10,000 files of 1 to 8 KiB in 500 folders.
//
// Rounds are paired (each peer beside ours, the order turned every round);
// each result gives the medians, the median of the per-round ratios and their
// range, and this process's peak resident set during its own runs.
//
// The memory mode downloads one folder of 200,000 files of a few bytes through
// loopback, ours alone, and cancels each round once `cancel after` files are
// in; it prints the process's peak when the scan ended and over the round,
// its resident size before the round and once the transfer is forgotten, and
// then the heap blocks in use, the transfers and idle SFTP sessions kept and
// the threads alive.
//
// Usage: folder_download_bench [loopback|latency|all] [mixed|small] [rounds, default 7] [files at once, default 4]
//        folder_download_bench memory [files, default 200000] [rounds, default 7] [cancel after, default 15000]

#include "core/events.hpp"
#include "platform/freed_memory.hpp"
#include "platform/launcher.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "sftp/transfers/flusher/journal_flusher.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "bench_files.hpp"
#include "ssh_bench_peers.hpp"
#include "tree_peers.hpp"
#include "transfer_ends.hpp"

#include <malloc.h>
#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace pallex;
namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "folder_download_bench: %s\n", why.c_str());
  std::exit(1);
}

void give_to_test_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw || ::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand " + p.string() + " to the test user");
}

// The tree: `folders` folders of `per_folder` small files of `min_bytes` to
// `max_bytes` (names with blanks, non-ASCII letters and a leading dot), and
// `big` files of `big_mib` MiB.
std::uint64_t make_tree(const fs::path& root, int folders, int per_folder, std::size_t min_bytes,
                        std::size_t max_bytes, int big, std::size_t big_mib) {
  std::mt19937 rng(5);
  std::uint64_t bytes = 0;
  for (int d = 0; d < folders; ++d) {
    const fs::path dir = root / (d % 3 == 0 ? "folder " + std::to_string(d) : d % 3 == 1 ? "dossier-é-" + std::to_string(d)
                                                                                         : ".dot" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < per_folder; ++f) {
      const std::string name = f == 0 ? ".hidden" : f == 1 ? "with space.txt" : f == 2 ? "ünïcødé ✓.dat" : "f" + std::to_string(f);
      std::string content(min_bytes + rng() % (max_bytes - min_bytes + 1), '\0');
      for (auto& c : content) c = char(rng());
      std::ofstream(dir / name, std::ios::binary) << content;
      bytes += content.size();
    }
  }
  if (big > 0) fs::create_directories(root / "big");
  for (int b = 0; b < big; ++b) {
    bench::make_source_file(root / "big" / ("big " + std::to_string(b) + ".bin"), big_mib);
    bytes += big_mib * kMiB;
  }
  for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator(); ++it)
    give_to_test_user(it->path());
  give_to_test_user(root);
  return bytes;
}

bool same_trees(const fs::path& a, const fs::path& b) {
  std::size_t files = 0;
  for (auto it = fs::recursive_directory_iterator(a); it != fs::recursive_directory_iterator(); ++it) {
    if (!it->is_regular_file()) continue;
    const fs::path other = b / fs::relative(it->path(), a);
    if (!fs::is_regular_file(other) || !bench::same_files(it->path(), other)) return false;
    ++files;
  }
  std::size_t theirs = 0;
  for (auto it = fs::recursive_directory_iterator(b); it != fs::recursive_directory_iterator(); ++it)
    theirs += it->is_regular_file();
  return files == theirs;
}

std::shared_ptr<bench::TransferEnds> g_ends;

bench::Run ours(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& remote,
                const fs::path& local, std::uint64_t bytes, std::uint32_t at_once) {
  const double resident_before = bench::resident_mib();
  auto run = bench::measure_ours(sshd, bytes, [&] {
    auto session = bench::open_bench_session(sshd, host, port);
    auto begun = sftp::begin_sftp_download_dir(session->id(), remote.string(), local.string(), at_once, std::nullopt);
    if (!begun) die("start: " + core::fmt_app_error(begun.error()));
    auto id = sftp::finish_start(std::move(*begun));
    if (!id) die("start: " + core::fmt_app_error(id.error()));
    const core::Json end = g_ends->wait(*id);
    if (!end.value("done", false) || end.contains("error")) die("download ended " + end.dump());
    for (int i = 0; i < 5000 && sftp::lookup_transfer(*id) && sftp::lookup_transfer(*id)->running.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto forgotten = sftp::forget_transfer(*id); !forgotten) die("forget: " + core::fmt_app_error(forgotten.error()));
    bench::close_bench_session(std::move(session));
  });
  // What the process holds before and after (its peak while the copy ran is the run's own).
  std::fprintf(stderr, "    resident set: %.1f MiB before, peak %.1f MiB, %.1f MiB after\n", resident_before, run.peak_mib,
               bench::resident_mib());
  return run;
}

void run_rounds(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& work,
                const fs::path& tree, std::uint64_t bytes, int rounds, std::uint32_t at_once, const std::string& link,
                bool relayed) {
  bench::PairedRounds vs_lftp, vs_rclone, vs_rsync;
  vs_lftp.relay_in_process = vs_rclone.relay_in_process = vs_rsync.relay_in_process = relayed;
  const fs::path mine = work / "ours", theirs = work / "theirs";
  using bench::TreeWay;
  for (int round = 0; round < rounds; ++round) {
    // Each peer beside ours, back to back; which of the two goes first turns every round.
    const auto pair = [&](bench::PairedRounds& into, const std::function<bench::Run()>& peer, const char* name) {
      bench::Run o, p;
      const auto run_ours = [&] {
        o = ours(sshd, host, port, tree, mine, bytes, at_once);
        if (round == 0 && !same_trees(tree, mine)) die("our copy differs from the tree");
        fs::remove_all(mine);
      };
      const auto run_peer = [&] {
        p = peer();
        if (round == 0 && !same_trees(tree, theirs)) die(std::string(name) + "'s copy differs from the tree");
        fs::remove_all(theirs);
      };
      if (round % 2 == 0) run_ours(), run_peer();
      else run_peer(), run_ours();
      into.add(o, p);
      std::fprintf(stderr, "  round %d: ours %.1f, %s %.1f MiB/s\n", round + 1, o.figure, name, p.figure);
    };
    pair(vs_lftp, [&] { return bench::lftp_mirror(sshd, host, port, work, TreeWay::Down, theirs.string(), tree.string(), bytes); },
         "lftp");
    pair(vs_rclone, [&] { return bench::rclone_copy(sshd, host, port, TreeWay::Down, theirs.string(), tree.string(), bytes); },
         "rclone");
    pair(vs_rsync, [&] { return bench::rsync_tree(sshd, host, port, TreeWay::Down, theirs.string(), tree.string(), bytes); },
         "rsync");
  }
  bench::report("folder download, " + link, "lftp mirror --parallel=4", vs_lftp, "MiB/s", false);
  bench::report("folder download, " + link, "rclone copy", vs_rclone, "MiB/s", false);
  bench::report("folder download, " + link, "rsync -a", vs_rsync, "MiB/s", false);
}

// Keeps every event for the transfer's ends and notes, per round, the
// process's peak when the files began (the scan and the plan behind it) and
// the count of files in.
class FolderWatch : public core::EventSink {
 public:
  bool emit(std::string_view name, std::string payload_json) override {
    if (name.starts_with("transfer://") && !name.starts_with("transfer://internal-") &&
        payload_json.find("\"completedFiles\"") != std::string::npos) {
      auto payload = core::Json::parse(payload_json);
      if (payload.value("stage", "") == "transferring") {
        if (scan_peak_mib.load() < 0) scan_peak_mib = bench::peak_rss_mib();
        completed = payload["folder"].value("completedFiles", std::uint64_t(0));
      }
    }
    return g_ends->emit(name, std::move(payload_json));
  }
  std::atomic<double> scan_peak_mib{-1};
  std::atomic<std::uint64_t> completed{0};
};

void run_memory(const bench::BenchSshd& sshd, const fs::path& work, std::size_t files, int rounds,
                std::uint64_t cancel_after) {
  const fs::path tree = work / "flat";
  fs::create_directories(tree);
  give_to_test_user(tree);
  for (std::size_t i = 0; i < files; ++i) {
    const fs::path file = tree / ("file-" + std::to_string(i) + ".txt");
    std::ofstream(file) << i << "\n";
    give_to_test_user(file);
  }
  auto watch = std::make_shared<FolderWatch>();
  core::set_event_sink(watch);
  std::printf("folder download of one folder of %zu files through loopback, cancelled after %llu files, in %s; %s\n",
              files, (unsigned long long)cancel_after, work.c_str(), bench::run_stamp().c_str());
  std::vector<double> peaks, kept;
  for (int round = 0; round < rounds; ++round) {
    const fs::path mine = work / "ours";
    watch->scan_peak_mib = -1;
    watch->completed = 0;
    auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
    const double before = bench::resident_mib();
    bench::reset_peak_rss();
    const auto t0 = Clock::now();
    auto begun = sftp::begin_sftp_download_dir(session->id(), tree.string(), mine.string(), 4, std::nullopt);
    if (!begun) die("start: " + core::fmt_app_error(begun.error()));
    auto id = sftp::finish_start(std::move(*begun));
    if (!id) die("start: " + core::fmt_app_error(id.error()));
    while (watch->completed.load() < cancel_after && !sftp::lookup_transfer(*id)->done.load())
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const std::uint64_t in = watch->completed.load();
    sftp::mark_transfer_cancelled(*id);
    if (auto saved = sftp::save_once_stopped(*id); !saved) die("cancel: " + core::fmt_app_error(saved.error()));
    (void)g_ends->wait(*id);
    const double seconds = std::chrono::duration<double>(Clock::now() - t0).count();
    const double peak = bench::peak_rss_mib();
    // The end event comes as the cancel is marked; the worker lets go of the transfer a moment later.
    for (int i = 0; i < 10000 && sftp::lookup_transfer(*id)->running.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    {
      auto forgotten = sftp::forget_transfer(*id);
      if (!forgotten) die("forget: " + core::fmt_app_error(forgotten.error()));
      sftp::remove_forgotten_partials(*forgotten);
      if (auto saved = sftp::save_transfer_journal(); !saved) die("save: " + core::fmt_app_error(saved.error()));
    }
    platform::return_freed_memory();  // as transfer_forget does
    bench::close_bench_session(std::move(session));
    std::this_thread::sleep_for(std::chrono::seconds(2));  // the workers' last frees and the flusher's next pass
    const double after = bench::resident_mib();
    peaks.push_back(peak);
    kept.push_back(after - before);
    const auto heap = ::mallinfo2();
    std::printf("  round %d: %zu entries, %llu files in after %.1f s, peak %.0f MiB when the files began, "
                "peak %.0f MiB, resident %.0f MiB before, %.0f MiB after; heap in use %.1f MiB, %zu transfers "
                "registered, %zu idle SFTP sessions kept, %d threads\n",
                round + 1, files, (unsigned long long)in, seconds, watch->scan_peak_mib.load(), peak, before, after,
                double(heap.uordblks + heap.hblkhd) / kMiB, sftp::snapshot_transfer_entries().size(),
                sftp::idle_sftp_sessions_kept(), bench::process_threads());
    std::fflush(stdout);
    fs::remove_all(mine);
  }
  // Pool threads left idle end after a while, and their stacks go with them.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  platform::return_freed_memory();
  std::printf("  12 s later: resident %.0f MiB, %d threads\n", bench::resident_mib(), bench::process_threads());
  std::printf("folder download of %zu entries: peak median %.0f MiB (range %.0f-%.0f), kept after median %.0f MiB "
              "(range %.0f-%.0f)\n",
              files, bench::median(peaks), *std::min_element(peaks.begin(), peaks.end()),
              *std::max_element(peaks.begin(), peaks.end()), bench::median(kept),
              *std::min_element(kept.begin(), kept.end()), *std::max_element(kept.begin(), kept.end()));
}

}  // namespace

int main(int argc, char** argv) {
  platform::set_up_heaps();  // as the program's start-up does
  const std::string mode = argc > 1 ? argv[1] : "all";
  const std::string shape = argc > 2 ? argv[2] : "mixed";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const auto at_once = std::uint32_t(argc > 4 ? std::atoi(argv[4]) : 4);
  if (mode == "memory") {
    (void)testing::SshdFixture::user();
    const fs::path work = bench::disk_work_folder("folder-bench");
    give_to_test_user(work);
    fs::create_directories(work / "data");
    if (!sftp::load_transfer_journal_from(work / "data").usable) die("no transfer journal");
    sftp::start_journal_flusher();  // as the program's transfer queue does
    g_ends = std::make_shared<bench::TransferEnds>();
    bench::BenchSshd sshd(bench::kDefaultCipher);
    run_memory(sshd, work, argc > 2 ? std::strtoul(argv[2], nullptr, 10) : 200'000,
               argc > 3 ? std::max(1, std::atoi(argv[3])) : 7, argc > 4 ? std::strtoull(argv[4], nullptr, 10) : 15'000);
    sftp::stop_journal_flusher();
    std::printf("finished %s\n", bench::run_stamp().c_str());
    fs::remove_all(work);
    return 0;
  }
  if (mode != "loopback" && mode != "latency" && mode != "all") die("unknown mode " + mode);
  if (shape != "mixed" && shape != "small") die("unknown tree " + shape);

  (void)testing::SshdFixture::user();
  const fs::path work = bench::disk_work_folder("folder-bench");
  give_to_test_user(work);
  fs::create_directories(work / "data");
  if (!sftp::load_transfer_journal_from(work / "data").usable) die("no transfer journal");
  g_ends = std::make_shared<bench::TransferEnds>();
  core::set_event_sink(g_ends);
  const fs::path tree = work / "tree";
  const std::uint64_t bytes = shape == "mixed" ? make_tree(tree, 100, 20, 1024, 16 * 1024, 4, 64)
                                               : make_tree(tree, 500, 20, 1024, 8 * 1024, 0, 0);
  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::printf("folder download over SSH to a loopback sshd (cipher %s): the %s tree (%.1f MiB) in %s, "
              "%u files at once, %d paired rounds; %s\n",
              bench::kDefaultCipher, shape.c_str(), double(bytes) / kMiB, work.c_str(), at_once, rounds,
              bench::run_stamp().c_str());
  std::fflush(stdout);
  if (mode != "latency")
    run_rounds(sshd, sshd.address(), sshd.port(), work, tree, bytes, rounds, at_once, "through loopback", false);
  if (mode != "loopback") {
    bench::DelayRelay relay(sshd.address(), sshd.port(), kOneWayDelay);
    run_rounds(sshd, relay.address(), relay.port(), work, tree, bytes, rounds, at_once,
               "through a 50 ms round-trip relay", true);
  }
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove_all(work);
  return 0;
}
