// A folder upload through the whole transfer queue against OpenSSH's
// `sftp -b` doing `put -r`, with `rsync -a -e ssh` beside it as a second
// anchor, all three to one loopback sshd that offers a single cipher.
//
// The tree: 2,000 small files (1 to 8 KiB) in 100 folders and four 64 MiB
// files, with names holding blanks, non-ASCII letters and a leading dot. Ours
// is timed from the start (upload_dir's domain call, journal save included)
// to the transfer's completed event, on an SSH session opened in the round;
// theirs is one process from start to exit. Each round uploads into a fresh
// remote folder; the first round's trees are compared file by file.
//
// Rounds are paired (ours, sftp, rsync back to back); each result gives the
// medians, the median of the per-round ratios and their range. Each round
// also shows the SFTP requests ours sent per file (the folders' mkdir and the
// conflict lstat of every file included).
//
// Usage: tree_upload_bench [loopback|latency|both] [rounds, default 7] [small files, default 2000]
//                          [large MiB, default 64] [cipher, default aes128-gcm@openssh.com]

#include "core/events.hpp"
#include "sftp/client.hpp"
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
constexpr std::size_t kFolders = 100;
constexpr std::size_t kLargeFiles = 4;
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
std::uint64_t make_tree(const fs::path& root, std::size_t small_files, std::size_t large_mib) {
  std::mt19937 rng(7);
  std::uint64_t bytes = 0;
  for (std::size_t i = 0; i < small_files; ++i) {
    const fs::path folder = root / (std::string(kNames[(i % kFolders) % 4]) + " " + std::to_string(i % kFolders));
    fs::create_directories(folder);
    std::string data(1024 + rng() % (7 * 1024), '\0');
    for (auto& c : data) c = char(rng());
    std::ofstream(folder / (std::string(kNames[i % 4]) + "-" + std::to_string(i)), std::ios::binary) << data;
    bytes += data.size();
  }
  fs::create_directories(root / "large");
  for (std::size_t i = 0; i < kLargeFiles; ++i) {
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
  return bench::measure_ours(sshd, bytes, [&] {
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
    bench::close_bench_session(std::move(session));
  });
}

bench::Run theirs(const bench::BenchSshd& sshd, std::uint64_t bytes, const std::string& program,
                  std::vector<std::string> args) {
  return bench::measure_openssh(sshd, bytes, [&] {
    auto out = platform::Launcher(program).args(args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
    if (!out || out->status != 0)
      die(program + " failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  });
}

void run(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port, const fs::path& work,
         const fs::path& tree, std::uint64_t bytes, std::size_t files, int rounds, const std::string& link) {
  bench::PairedRounds vs_sftp, vs_rsync;
  vs_sftp.relay_in_process = vs_rsync.relay_in_process = link != "through loopback";
  const fs::path remote = work / "remote";
  const fs::path batch = work / "batch";
  for (int round = 0; round < rounds; ++round) {
    const fs::path our_copy = remote / ("ours-" + std::to_string(round));
    const fs::path sftp_copy = remote / ("sftp-" + std::to_string(round));
    const fs::path rsync_copy = remote / ("rsync-" + std::to_string(round));
    const std::uint64_t requests_before = sftp::sftp_requests_sent();
    auto o = ours(sshd, host, port, tree, our_copy, bytes);
    const std::uint64_t requests = sftp::sftp_requests_sent() - requests_before;
    std::ofstream(batch) << "put -r \"" << tree.string() << "\" \"" << sftp_copy.string() << "\"\n";
    auto sftp_args = sshd.openssh_options(host, port);
    sftp_args.insert(sftp_args.end(), {"-q", "-b", batch.string(), host});
    auto s = theirs(sshd, bytes, "sftp", sftp_args);
    const std::string ssh_line = sshd.openssh_command_line("ssh", host, port);
    auto r = theirs(sshd, bytes, "rsync",
                    {"-a", "-e", ssh_line.substr(0, ssh_line.rfind(' ')), tree.string() + "/",
                     host + ":" + rsync_copy.string() + "/"});
    if (round == 0) {
      if (!same_trees(tree, our_copy)) die("our copy differs from the tree");
      if (!same_trees(tree, sftp_copy)) die("sftp's copy differs from the tree");
      if (!same_trees(tree, rsync_copy)) die("rsync's copy differs from the tree");
    }
    vs_sftp.add(o, s);
    vs_rsync.add(o, r);
    std::fprintf(stderr, "  round %d: ours %.1f, sftp -r %.1f, rsync %.1f MiB/s; our SFTP requests %.1f per file\n",
                 round + 1, o.figure, s.figure, r.figure, double(requests) / double(files));
    for (const auto& p : {our_copy, sftp_copy, rsync_copy}) fs::remove_all(p);
  }
  bench::report("tree upload " + link, "sftp -r", vs_sftp, "MiB/s", false);
  bench::report("tree upload " + link, "rsync -a", vs_rsync, "MiB/s", false);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "both";
  const int rounds = argc > 2 ? std::max(1, std::atoi(argv[2])) : 7;
  const std::size_t small_files = argc > 3 ? std::strtoul(argv[3], nullptr, 10) : 2000;
  const std::size_t large_mib = argc > 4 ? std::strtoul(argv[4], nullptr, 10) : 64;
  const std::string cipher = argc > 5 ? argv[5] : bench::kDefaultCipher;
  if (mode != "loopback" && mode != "latency" && mode != "both") die("unknown mode " + mode);

  (void)testing::SshdFixture::user();
  std::string tmpl = (fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path()) / "tree-upload-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  ::chmod(work.c_str(), 0755);
  fs::create_directories(work / "remote");
  give_to_test_user(work / "remote");
  fs::create_directories(work / "data");
  if (!sftp::load_transfer_journal_from(work / "data").usable) die("no transfer journal");
  g_ends = std::make_shared<bench::TransferEnds>();
  core::set_event_sink(g_ends);
  const fs::path tree = work / "tree";
  const std::uint64_t bytes = make_tree(tree, small_files, large_mib);
  const std::size_t files = small_files + kLargeFiles;
  bench::BenchSshd sshd(cipher);
  std::printf("Tree upload (%zu small files in %zu folders, %zu x %zu MiB) to a loopback sshd (cipher %s), "
              "%d paired rounds; %s\n",
              small_files, kFolders, kLargeFiles, large_mib, cipher.c_str(), rounds, bench::run_stamp().c_str());
  std::fflush(stdout);
  if (mode != "latency") run(sshd, sshd.address(), sshd.port(), work, tree, bytes, files, rounds, "through loopback");
  if (mode != "loopback") {
    bench::DelayRelay relay(sshd.address(), sshd.port(), kOneWayDelay);
    run(sshd, relay.address(), relay.port(), work, tree, bytes, files, rounds, "through a 50 ms round-trip relay");
  }
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove_all(work);
  return 0;
}
