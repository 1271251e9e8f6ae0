// A folder upload through the whole transfer queue against lftp's `mirror -R
// --parallel=4` and rclone's `copy` over SFTP, with `rsync -a -e ssh` beside,
// all to one loopback sshd that offers a single cipher. The files are on the
// machine's disk (/var/tmp), where a flush costs what it costs a user.
//
// Trees: "mixed", 2,000 small files (1 to 8 KiB) in 100 folders and four
// 64 MiB files, with names holding blanks, non-ASCII letters and a leading
// dot; "small", 10,000 files of 1 to 8 KiB in 500 folders. Ours is timed from
// the start (upload_dir's domain call, journal save included) to the
// transfer's completed event, on an SSH session opened in the round; theirs
// is one process from start to exit. Each run uploads into a fresh remote
// folder; the first round's trees are compared file by file.
//
// Rounds are paired (each peer beside ours, the order turned every round);
// each result gives the medians, the median of the per-round ratios and their
// range. Each round also shows the SFTP requests ours sent per file.
//
// Mode "memory" runs ours alone, round after round in this one process, and
// prints per round the process's peak and resident set (and the heap blocks
// in use and threads at the peak), then what is left once the upload is
// forgotten: the resident set, the heap blocks in use, the transfers the
// registry holds and the idle SFTP sessions kept. Over the rounds that shows
// what a long-lived process keeps from one folder upload to the next.
//
// Usage: tree_upload_bench [loopback|latency|both|memory] [mixed|small] [rounds, default 7]
//                          [cipher, default aes128-gcm@openssh.com]

#include "core/events.hpp"
#include "sftp/client.hpp"
#include "platform/freed_memory.hpp"
#include "platform/launcher.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/engines/idle_sessions.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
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

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <random>
#include <string>
#include <thread>

namespace {

using namespace pallex;
namespace fs = std::filesystem;

constexpr std::size_t kMiB = 1024 * 1024;
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);
const char* const kNames[] = {"plain", "with blank", "ünïcødé ☃", ".dotted"};

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "tree_upload_bench: %s\n", why.c_str());
  std::exit(1);
}

void give_to_test_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw || ::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand " + p.string() + " to the test user");
}

// The tree's bytes in all.
std::uint64_t make_tree(const fs::path& root, std::size_t small_files, std::size_t folders, std::size_t large_files,
                        std::size_t large_mib) {
  std::mt19937 rng(7);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < small_files; ++i) {
    const fs::path folder = root / (std::string(kNames[(i % folders) % 4]) + " " + std::to_string(i % folders));
    fs::create_directories(folder);
    std::string data(1024 + rng() % (7 * 1024), '\0');
    for (auto& c : data) c = char(rng());
    std::ofstream(folder / (std::string(kNames[i % 4]) + "-" + std::to_string(i)), std::ios::binary) << data;
    bytes += data.size();
  }
  if (large_files > 0) fs::create_directories(root / "large");
  for (std::size_t i = 0; i < large_files; ++i) {
    bench::make_source_file(root / "large" / (std::string(kNames[i % 4]) + "-" + std::to_string(i) + ".bin"),
                            large_mib);
    bytes += large_mib * kMiB;
  }
  return bytes;
}

bool same_trees(const fs::path& a, const fs::path& b) {
  std::size_t files = 0;
  for (const auto& e : fs::recursive_directory_iterator(a)) {
    if (!e.is_regular_file()) continue;
    ++files;
    if (!bench::same_files(e.path(), b / fs::relative(e.path(), a))) return false;
  }
  std::size_t theirs = 0;
  for (const auto& e : fs::recursive_directory_iterator(b)) theirs += e.is_regular_file();
  return files == theirs;
}

std::shared_ptr<bench::TransferEnds> g_ends;

bench::Run ours(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& tree,
                const fs::path& remote, std::uint64_t bytes) {
  const double resident_before = bench::resident_mib();
  auto run = bench::measure_ours(sshd, bytes, [&] {
    auto session = bench::open_bench_session(sshd, host, port);
    auto begun = sftp::begin_upload_dir(session->id(), tree.string(), remote.string(), sftp::Presentation{});
    if (!begun) die("start: " + core::fmt_app_error(begun.error()));
    auto id = sftp::finish_start(std::move(*begun));
    if (!id) die("start: " + core::fmt_app_error(id.error()));
    const core::Json end = g_ends->wait(*id);
    if (!end.value("done", false) || end.contains("error") || end["transferred"] != bytes)
      die("upload ended " + end.dump());
    for (int i = 0; i < 5000 && sftp::lookup_transfer(*id) && sftp::lookup_transfer(*id)->running.load(); ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    if (auto forgotten = sftp::forget_transfer(*id); !forgotten)
      die("forget: " + core::fmt_app_error(forgotten.error()));
    platform::return_freed_memory();  // as transfer_forget does
    bench::close_bench_session(std::move(session));
  });
  // What the process holds before and after (its peak while the copy ran is the run's own).
  std::fprintf(stderr, "    resident set: %.1f MiB before, peak %.1f MiB, %.1f MiB after\n", resident_before, run.peak_mib,
               bench::resident_mib());
  return run;
}

void run(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& work,
         const fs::path& tree, std::uint64_t bytes, std::size_t files, int rounds, const std::string& link) {
  bench::PairedRounds vs_lftp, vs_rclone, vs_rsync;
  vs_lftp.relay_in_process = vs_rclone.relay_in_process = vs_rsync.relay_in_process = link != "through loopback";
  const fs::path remote = work / "remote";
  using bench::TreeWay;
  // The copies stay until the run ends. An ext4 without a journal (as this
  // machine's disk is) passes over the inodes freed in the last one to five
  // minutes when it makes a file, reading each one's record, so whoever ran
  // right after a removal of thousands of files paid for it: the first of
  // each pair, ours in four rounds of seven (its server spent 13-17 s a GiB
  // against 8 with the copies kept).
  std::vector<fs::path> spent;
  for (int round = 0; round < rounds; ++round) {
    // Each peer beside ours, back to back; which of the two goes first turns every round.
    const auto pair = [&](bench::PairedRounds& into, const char* name,
                          const std::function<bench::Run(const fs::path&)>& peer) {
      const fs::path our_copy = remote / ("ours-" + std::string(name) + "-" + std::to_string(round));
      const fs::path their_copy = remote / (std::string(name) + "-" + std::to_string(round));
      bench::Run o, p;
      std::uint64_t requests = 0;
      const auto run_ours = [&] {
        const std::uint64_t before = sftp::sftp_requests_sent();
        o = ours(sshd, host, port, tree, our_copy, bytes);
        requests = sftp::sftp_requests_sent() - before;
      };
      const auto run_peer = [&] { p = peer(their_copy); };
      if (round % 2 == 0) run_ours(), run_peer();
      else run_peer(), run_ours();
      if (round == 0) {
        if (!same_trees(tree, our_copy)) die("our copy differs from the tree");
        if (!same_trees(tree, their_copy)) die(std::string(name) + "'s copy differs from the tree");
      }
      into.add(o, p);
      std::fprintf(stderr, "  round %d: ours %.1f, %s %.1f MiB/s; our SFTP requests %.1f per file\n", round + 1,
                   o.figure, name, p.figure, double(requests) / double(files));
      spent.push_back(our_copy);
      spent.push_back(their_copy);
    };
    pair(vs_lftp, "lftp", [&](const fs::path& to) {
      return bench::lftp_mirror(sshd, host, port, work, TreeWay::Up, tree.string(), to.string(), bytes);
    });
    pair(vs_rclone, "rclone", [&](const fs::path& to) {
      return bench::rclone_copy(sshd, host, port, TreeWay::Up, tree.string(), to.string(), bytes);
    });
    pair(vs_rsync, "rsync", [&](const fs::path& to) {
      return bench::rsync_tree(sshd, host, port, TreeWay::Up, tree.string(), to.string(), bytes);
    });
  }
  for (const auto& copy : spent) fs::remove_all(copy);
  bench::report("tree upload " + link, "lftp mirror -R --parallel=4", vs_lftp, "MiB/s", false);
  bench::report("tree upload " + link, "rclone copy", vs_rclone, "MiB/s", false);
  bench::report("tree upload " + link, "rsync -a", vs_rsync, "MiB/s", false);
}

// Ours alone, `rounds` times in this process: what each round leaves behind.
void run_memory(const bench::BenchSshd& sshd, const fs::path& work, const fs::path& tree, std::uint64_t bytes,
                int rounds) {
  const fs::path remote = work / "remote";
  const double start = bench::resident_mib();
  std::vector<double> peaks, afters;
  for (int round = 0; round < rounds; ++round) {
    const fs::path our_copy = remote / ("ours-" + std::to_string(round));
    std::atomic<bool> sampling{true};
    double top_rss = 0, heap_at_top = 0, top_heap = 0;
    int top_threads = 0;
    std::thread sampler([&] {
      while (sampling.load()) {
        const double rss = bench::resident_mib();
        const auto info = ::mallinfo2();
        const double heap = double(info.uordblks + info.hblkhd) / kMiB;
        if (rss > top_rss) top_rss = rss, heap_at_top = heap;
        top_heap = std::max(top_heap, heap);
        top_threads = std::max(top_threads, bench::process_threads());
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
      }
    });
    const bench::Run o = ours(sshd, sshd.address(), sshd.port(), tree, our_copy, bytes);
    sampling = false;
    sampler.join();
    std::printf("  sampled: resident top %.1f MiB with %.1f MiB heap in use; heap in use top %.1f MiB; threads top %d\n",
                top_rss, heap_at_top, top_heap, top_threads);
    fs::remove_all(our_copy);
    const auto heap = ::mallinfo2();
    const double after = bench::resident_mib();
    peaks.push_back(o.peak_mib);
    afters.push_back(after);
    std::printf("  round %d: %.1f MiB/s, peak %.1f MiB, resident %.1f MiB after (%.1f at the start); heap in use "
                "%.1f MiB; %zu transfers registered, %zu idle SFTP sessions kept\n",
                round + 1, o.figure, o.peak_mib, after, start, double(heap.uordblks + heap.hblkhd) / kMiB,
                sftp::snapshot_transfer_entries().size(),
                sftp::idle_sftp_sessions_kept());
    std::fflush(stdout);
  }
  // Pool threads left idle end after a while, and their stacks go with them.
  std::this_thread::sleep_for(std::chrono::seconds(12));
  platform::return_freed_memory();
  std::printf("  12 s later: resident %.1f MiB, %d threads\n", bench::resident_mib(), bench::process_threads());
  std::printf("tree upload memory over %d rounds: peak first %.1f, last %.1f, largest %.1f MiB; resident after "
              "the last %.1f MiB (%.1f at the start)\n",
              rounds, peaks.front(), peaks.back(), *std::max_element(peaks.begin(), peaks.end()), afters.back(), start);
}

}  // namespace

int main(int argc, char** argv) {
  // As the program does at start-up: big buffers are mapped apart and go back
  // when freed, and the threads share a few heaps.
  platform::set_up_heaps();
  const std::string mode = argc > 1 ? argv[1] : "both";
  const std::string shape = argc > 2 ? argv[2] : "mixed";
  const int rounds = argc > 3 ? std::max(1, std::atoi(argv[3])) : 7;
  const std::string cipher = argc > 4 ? argv[4] : bench::kDefaultCipher;
  if (mode != "loopback" && mode != "latency" && mode != "both" && mode != "memory") die("unknown mode " + mode);
  if (shape != "mixed" && shape != "small") die("unknown tree " + shape);
  const bool mixed = shape == "mixed";
  const std::size_t small_files = mixed ? 2000 : 10000, folders = mixed ? 100 : 500, large_files = mixed ? 4 : 0;

  (void)testing::SshdFixture::user();
  const fs::path work = bench::disk_work_folder("tree-upload-bench");
  ::chmod(work.c_str(), 0755);
  fs::create_directories(work / "remote");
  give_to_test_user(work / "remote");
  fs::create_directories(work / "data");
  if (!sftp::load_transfer_journal_from(work / "data").usable) die("no transfer journal");
  g_ends = std::make_shared<bench::TransferEnds>();
  core::set_event_sink(g_ends);
  const fs::path tree = work / "tree";
  const std::uint64_t bytes = make_tree(tree, small_files, folders, large_files, 64);
  // The tree is readable by the server's user, so every peer can read what it uploads.
  for (const auto& e : fs::recursive_directory_iterator(tree)) give_to_test_user(e.path());
  give_to_test_user(tree);
  const std::size_t files = small_files + large_files;
  bench::BenchSshd sshd(cipher);
  std::printf("Tree upload, the %s tree (%zu small files in %zu folders, %zu x 64 MiB) to a loopback sshd "
              "(cipher %s) in %s, %d paired rounds; %s\n",
              shape.c_str(), small_files, folders, large_files, cipher.c_str(), work.c_str(), rounds,
              bench::run_stamp().c_str());
  std::fflush(stdout);
  if (mode == "memory") run_memory(sshd, work, tree, bytes, rounds);
  else if (mode != "latency") run(sshd, sshd.address(), sshd.port(), work, tree, bytes, files, rounds, "through loopback");
  if (mode == "latency" || mode == "both") {
    bench::DelayRelay relay(sshd.address(), sshd.port(), kOneWayDelay);
    run(sshd, relay.address(), relay.port(), work, tree, bytes, files, rounds, "through a 50 ms round-trip relay");
  }
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove_all(work);
  return 0;
}
