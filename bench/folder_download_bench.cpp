// A folder tree downloaded through the whole transfer queue (sftp_download_dir's
// domain call to the transfer's completed event, on an SSH session opened in
// the round) against OpenSSH's `sftp -r` (a batch `get -r`) on the same loopback
// sshd with one cipher, directly and through a relay that holds every byte
// 25 ms each way (a 50 ms round trip). `rsync -a -e ssh` runs the same tree in
// each round too, printed beside as a second anchor.
//
// Rounds are paired (ours, then sftp's, then rsync's, back to back); each
// result gives the medians, the median of the per-round ratios and their
// range, and this process's peak resident set during its own runs.
//
// Usage: folder_download_bench [loopback|latency|all] [folders, default 100] [files per folder, default 20]
//                              [big files, default 4] [big MiB, default 64] [rounds, default 7] [files at once, default 4]

#include "core/events.hpp"
#include "platform/launcher.hpp"
#include "sftp/transfers/control/transfer_control.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "bench_files.hpp"
#include "ssh_bench_peers.hpp"
#include "transfer_ends.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <unistd.h>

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

// The tree: `folders` folders of `per_folder` small files (names with blanks,
// non-ASCII letters and a leading dot), and `big` files of `big_mib` MiB.
std::uint64_t make_tree(const fs::path& root, int folders, int per_folder, int big, std::size_t big_mib) {
  std::mt19937 rng(5);
  std::uint64_t bytes = 0;
  for (int d = 0; d < folders; ++d) {
    const fs::path dir = root / (d % 3 == 0 ? "folder " + std::to_string(d) : d % 3 == 1 ? "dossier-é-" + std::to_string(d)
                                                                                         : ".dot" + std::to_string(d));
    fs::create_directories(dir);
    for (int f = 0; f < per_folder; ++f) {
      const std::string name = f == 0 ? ".hidden" : f == 1 ? "with space.txt" : f == 2 ? "ünïcødé ✓.dat" : "f" + std::to_string(f);
      std::string content(1000 + rng() % 15000, '\0');
      for (auto& c : content) c = char(rng());
      std::ofstream(dir / name, std::ios::binary) << content;
      bytes += content.size();
    }
  }
  fs::create_directories(root / "big");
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
  return bench::measure_ours(sshd, bytes, [&] {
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
}

bench::Run openssh_sftp(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& work,
                        const fs::path& remote, const fs::path& local, std::uint64_t bytes) {
  const fs::path batch = work / "batch";
  std::ofstream(batch) << "get -r \"" << remote.string() << "\" \"" << local.string() << "\"\n";
  auto args = sshd.openssh_options(host, port);
  args.insert(args.end(), {"-q", "-b", batch.string(), host});
  return bench::measure_openssh(sshd, bytes, [&] {
    auto out = platform::Launcher("sftp").args(args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
    if (!out || out->status != 0) die("sftp failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  });
}

bench::Run rsync(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& remote,
                 const fs::path& local, std::uint64_t bytes) {
  std::string ssh = "ssh";  // rsync adds the host itself
  for (const auto& o : sshd.openssh_options(host, port)) ssh += " '" + o + "'";
  return bench::measure_openssh(sshd, bytes, [&] {
    auto out = platform::Launcher("rsync")
                   .args({"-a", "-e", ssh, host + ":" + remote.string() + "/", local.string() + "/"})
                   .stdout_mode(platform::Stdio::Pipe)
                   .stderr_mode(platform::Stdio::Pipe)
                   .output();
    if (!out || out->status != 0) die("rsync failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  });
}

void run_rounds(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& work,
                const fs::path& tree, std::uint64_t bytes, int rounds, std::uint32_t at_once, const std::string& link,
                bool relayed) {
  bench::PairedRounds vs_sftp, vs_rsync;
  vs_sftp.relay_in_process = vs_rsync.relay_in_process = relayed;
  for (int round = 0; round < rounds; ++round) {
    const fs::path mine = work / "ours", theirs = work / "sftp", synced = work / "rsync";
    auto o = ours(sshd, host, port, tree, mine, bytes, at_once);
    if (round == 0 && !same_trees(tree, mine)) die("our copy differs from the tree");
    fs::remove_all(mine);
    auto s = openssh_sftp(sshd, host, port, work, tree, theirs, bytes);
    if (round == 0 && !same_trees(tree, theirs)) die("sftp's copy differs from the tree");
    fs::remove_all(theirs);
    auto r = rsync(sshd, host, port, tree, synced, bytes);
    if (round == 0 && !same_trees(tree, synced)) die("rsync's copy differs from the tree");
    fs::remove_all(synced);
    vs_sftp.add(o, s);
    vs_rsync.add(o, r);
    std::fprintf(stderr, "  round %d: ours %.1f, sftp -r %.1f, rsync %.1f MiB/s\n", round + 1, o.figure, s.figure,
                 r.figure);
  }
  bench::report("folder download, " + link, "sftp -r", vs_sftp, "MiB/s", false);
  bench::report("folder download, " + link, "rsync -a", vs_rsync, "MiB/s", false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "all";
  const int folders = argc > 2 ? std::atoi(argv[2]) : 100;
  const int per_folder = argc > 3 ? std::atoi(argv[3]) : 20;
  const int big = argc > 4 ? std::atoi(argv[4]) : 4;
  const std::size_t big_mib = argc > 5 ? std::strtoul(argv[5], nullptr, 10) : 64;
  const int rounds = argc > 6 ? std::max(1, std::atoi(argv[6])) : 7;
  const auto at_once = std::uint32_t(argc > 7 ? std::atoi(argv[7]) : 4);
  if (mode != "loopback" && mode != "latency" && mode != "all") die("unknown mode " + mode);

  (void)testing::SshdFixture::user();
  std::string tmpl = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "folder-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  give_to_test_user(work);
  fs::create_directories(work / "data");
  if (!sftp::load_transfer_journal_from(work / "data").usable) die("no transfer journal");
  g_ends = std::make_shared<bench::TransferEnds>();
  core::set_event_sink(g_ends);
  const fs::path tree = work / "tree";
  const std::uint64_t bytes = make_tree(tree, folders, per_folder, big, big_mib);
  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::printf("folder download over SSH to a loopback sshd (cipher %s): %d folders x %d files + %d x %zu MiB "
              "(%.1f MiB), %u files at once, %d paired rounds; %s\n",
              bench::kDefaultCipher, folders, per_folder, big, big_mib, double(bytes) / kMiB, at_once, rounds,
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
