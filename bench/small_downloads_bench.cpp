// 1,000 separate downloads of small files (3 KB each), one transfer each, as
// a page's multi-selection starts them (sftp_download for every file at once,
// its body in turn and the rest of each on the blocking pool, as the
// dispatcher runs it, on one SSH session; the queue's limits admit them), to the
// last transfer's completed event, against OpenSSH's `sftp -b` doing the same
// 1,000 gets in one batch on one connection, on a loopback sshd with one
// cipher. The files are on the machine's disk (/var/tmp). Nothing is
// forgotten between rounds (the queue keeps what a user's would).
//
// "restored" runs the same downloads (10,000 unless told) as a start-up finds
// them: left waiting in transfers.json by a lost connection, restored by
// loading the journal, and resumed by the journal flusher's pass once their
// host's file session is published online, to the last one's completed event;
// meanwhile transfers_snapshot is built and written as its reply's text every
// 50 ms, and its median and longest time printed.
//
// Rounds are paired (the order turning every round); the result gives both
// medians and the median of the per-round ratios with their range, and this
// process's peak resident set during its own runs.
//
// Usage: small_downloads_bench [rounds, default 7] [files, default 1,000] [loopback|latency|restored]

#include "bench_files.hpp"
#include "core/events.hpp"
#include "core/runtime.hpp"
#include "fixtures/online_host.hpp"
#include "platform/freed_memory.hpp"
#include "sftp/transfers/control/transfer_start.hpp"
#include "sftp/transfers/flusher/journal_flusher.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/registry/transfer_views.hpp"
#include "sftp/transfers/transfer_queue.hpp"
#include "ssh_bench_peers.hpp"
#include "transfer_ends.hpp"
#include "tree_peers.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <filesystem>
#include <future>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

using namespace pallex;
namespace fs = std::filesystem;
constexpr std::size_t kFileBytes = 3000;
constexpr auto kOneWayDelay = std::chrono::milliseconds(25);

[[noreturn]] void die(const std::string& why) {
  std::fprintf(stderr, "small_downloads_bench: %s\n", why.c_str());
  std::exit(1);
}

void give_to_test_user(const fs::path& p) {
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw || ::chown(p.c_str(), pw->pw_uid, pw->pw_gid) != 0) die("cannot hand " + p.string() + " to the test user");
}

std::string name_of(int i) { return "small-" + std::to_string(i) + ".txt"; }

std::shared_ptr<bench::TransferEnds> g_ends;

bench::Run ours(const bench::BenchSshd& sshd, const std::string& session_id, const fs::path& remote,
                const fs::path& local, int files) {
  return bench::measure_ours(sshd, std::uint64_t(files) * kFileBytes, [&] {
    // As the dispatcher runs sftp_download: the body here, the rest (the
    // journal save and the worker's start) on the blocking pool.
    std::vector<std::future<core::Result<std::string>>> starts;
    for (int i = 0; i < files; ++i) {
      auto begun = sftp::begin_sftp_download(session_id, (remote / name_of(i)).string(), (local / name_of(i)).string(), 0);
      if (!begun) die("start: " + core::fmt_app_error(begun.error()));
      auto finish = std::make_shared<std::promise<core::Result<std::string>>>();
      starts.push_back(finish->get_future());
      core::run_blocking([finish, pending = std::make_shared<sftp::PendingStart>(std::move(*begun))] {
        finish->set_value(sftp::finish_start(std::move(*pending)));
      });
    }
    std::vector<std::string> ids;
    for (auto& start : starts) {
      auto id = start.get();
      if (!id) die("start: " + core::fmt_app_error(id.error()));
      ids.push_back(std::move(*id));
    }
    for (const auto& id : ids) {
      const core::Json end = g_ends->wait(id);
      if (!end.value("done", false) || end.contains("error")) die("download ended " + end.dump());
    }
  });
}

// The longest transfers_snapshot (built and written as text) while the restored downloads drain.
double g_longest_snapshot_ms = 0;

// `files` downloads into `local`, left waiting for a host's connection in the
// journal of `data`, restored from it, resumed once the host (a new one each
// round, so nothing resumes before it is published) is online.
bench::Run restored(const bench::BenchSshd& sshd, const std::string& session_id, const fs::path& data,
                    const fs::path& remote, const fs::path& local, int files, int round) {
  for (const auto& [id, entry] : sftp::snapshot_transfer_registry()) (void)sftp::remove_transfer(id);
  // Written in a folder of its own, so that no save of the flusher's lands between the write and the load.
  const fs::path written = data / ("written-" + std::to_string(round)), restore_dir = data / ("restored-" + std::to_string(round));
  fs::create_directories(written);
  fs::create_directories(restore_dir);
  if (!sftp::load_transfer_journal_from(written).usable) die("no journal in " + written.string());
  const std::string host_id = "bench-host-" + std::to_string(round);
  std::vector<std::string> ids;
  for (int i = 0; i < files; ++i) {
    auto [id, entry] = sftp::register_new_transfer();
    sftp::TransferSpec spec;
    spec.direction = sftp::TransferDirection::Download;
    spec.session_id = "a-session-that-ended";
    spec.local_path = (local / name_of(i)).string();
    spec.remote_path = (remote / name_of(i)).string();
    entry->spec.set(spec);
    entry->presentation.with([&](sftp::Presentation& p) { p.host_id = host_id; });
    entry->managed = true;
    entry->waiting_for_connection = true;
    ids.push_back(id);
  }
  if (auto saved = sftp::save_transfer_journal(); !saved) die("save: " + core::fmt_app_error(saved.error()));
  fs::copy_file(written / "transfers.json", restore_dir / "transfers.json");
  // A pass of the flusher's that came while they were registered leaves the rest as changes beside it.
  if (fs::exists(written / "transfers.json.changes"))
    fs::copy_file(written / "transfers.json.changes", restore_dir / "transfers.json.changes");
  for (const auto& id : ids) (void)sftp::remove_transfer(id);
  const auto load = sftp::load_transfer_journal_from(restore_dir);
  if (!load.usable || load.restored != std::size_t(files)) die("restored " + std::to_string(load.restored));
  std::atomic<bool> drained{false};
  std::vector<double> times;
  std::thread watcher([&] {
    while (!drained.load()) {
      const auto t0 = std::chrono::steady_clock::now();
      const std::string text = sftp::transfers_snapshot_text().text;
      times.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
  });
  bench::Run run = bench::measure_ours(sshd, std::uint64_t(files) * kFileBytes, [&] {
    if (!testing::publish_file_session(host_id, session_id)) die("cannot publish the host online");
    for (const auto& id : ids) {
      const core::Json end = g_ends->wait(id);
      if (!end.value("done", false) || end.contains("error")) die("download ended " + end.dump());
    }
  });
  drained = true;
  watcher.join();
  std::sort(times.begin(), times.end());
  const double longest = times.empty() ? 0 : times.back(), median = times.empty() ? 0 : times[times.size() / 2];
  g_longest_snapshot_ms = std::max(g_longest_snapshot_ms, longest);
  std::fprintf(stderr, "  transfers_snapshot while they drained: %zu taken, median %.1f ms, longest %.1f ms\n",
               times.size(), median, longest);
  return run;
}

bench::Run openssh_sftp(const bench::BenchSshd& sshd, const std::string& host, std::uint16_t port,
                        const fs::path& work, const fs::path& remote, const fs::path& local, int files) {
  const fs::path batch = work / "batch";
  {
    std::ofstream out(batch);
    for (int i = 0; i < files; ++i)
      out << "get \"" << (remote / name_of(i)).string() << "\" \"" << (local / name_of(i)).string() << "\"\n";
  }
  auto args = sshd.openssh_options(host, port);
  args.insert(args.end(), {"-q", "-b", batch.string(), host});
  return bench::measure_openssh(sshd, std::uint64_t(files) * kFileBytes, [&] { bench::run_peer_or_die("sftp", args); });
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const std::string mode = argc > 3 ? argv[3] : "loopback";
  const int files = argc > 2 ? std::max(1, std::atoi(argv[2])) : mode == "restored" ? 10000 : 1000;
  if (mode != "loopback" && mode != "latency" && mode != "restored") die("unknown mode " + mode);
  platform::set_up_heaps();  // as the program's start-up does
  (void)testing::SshdFixture::user();
  const fs::path work = bench::disk_work_folder("small-downloads-bench");
  give_to_test_user(work);
  fs::create_directories(work / "data");
  if (!sftp::load_transfer_journal_from(work / "data").usable) die("no transfer journal");
  g_ends = std::make_shared<bench::TransferEnds>();
  core::set_event_sink(g_ends);
  const fs::path remote = work / "remote";
  fs::create_directories(remote);
  const std::string bytes(kFileBytes, 's');
  for (int i = 0; i < files; ++i) {
    std::ofstream(remote / name_of(i), std::ios::binary) << bytes;
    give_to_test_user(remote / name_of(i));
  }
  give_to_test_user(remote);
  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::optional<bench::DelayRelay> relay;
  if (mode == "latency") relay.emplace(sshd.address(), sshd.port(), kOneWayDelay);
  const std::string host = relay ? relay->address() : sshd.address();
  const std::uint16_t port = relay ? relay->port() : sshd.port();
  const std::string link = std::string(relay ? "through a 50 ms round-trip relay" : "through loopback") +
                           (mode == "restored" ? ", restored waiting from the journal" : "");
  if (mode == "restored") {
    sftp::set_transfer_restarter(sftp::restart_transfers);
    sftp::start_journal_flusher();
  }
  std::printf("%d separate downloads of %zu-byte files, one transfer each, %s (cipher %s), in %s; %s\n", files,
              kFileBytes, link.c_str(), bench::kDefaultCipher, work.c_str(), bench::run_stamp().c_str());
  std::fflush(stdout);
  auto session = bench::open_bench_session(sshd, host, port);
  bench::PairedRounds r;
  r.relay_in_process = relay.has_value();
  for (int round = 0; round < rounds; ++round) {
    const fs::path mine = work / ("ours-" + std::to_string(round)), theirs = work / ("sftp-" + std::to_string(round));
    fs::create_directories(mine);
    fs::create_directories(theirs);
    bench::Run o, t;
    const sftp::JournalWrites written = sftp::transfer_journal_writes();
    const auto run_ours = [&] {
      o = mode == "restored" ? restored(sshd, session->id(), work / "data", remote, mine, files, round)
                             : ours(sshd, session->id(), remote, mine, files);
    };
    const auto run_theirs = [&] { t = openssh_sftp(sshd, host, port, work, remote, theirs, files); };
    if (round % 2 == 0) run_ours(), run_theirs();
    else run_theirs(), run_ours();
    if (round == 0)
      for (int i = 0; i < files; ++i)
        if (!bench::same_files(remote / name_of(i), mine / name_of(i))) die("our copy of " + name_of(i) + " differs");
    // As times: seconds for the whole batch.
    o.figure = double(files) * kFileBytes / (1024.0 * 1024.0) / o.figure;
    t.figure = double(files) * kFileBytes / (1024.0 * 1024.0) / t.figure;
    r.add(o, t);
    const sftp::JournalWrites now = sftp::transfer_journal_writes();
    std::fprintf(stderr,
                 "  round %d: ours %.3f s, sftp -b %.3f s; %zu transfers in the queue; transfers.json written %.2f "
                 "times a file (%.1f KiB a file)\n",
                 round + 1, o.figure, t.figure, sftp::snapshot_transfer_registry().size(),
                 double(now.documents - written.documents) / files, double(now.bytes - written.bytes) / 1024.0 / files);
    fs::remove_all(mine);
    fs::remove_all(theirs);
  }
  bench::close_bench_session(std::move(session));
  bench::report(std::to_string(files) + " separate small downloads, " + link + " (time)", "sftp -b", r, "s", true);
  if (mode == "restored") std::printf("  the longest transfers_snapshot meanwhile: %.1f ms\n", g_longest_snapshot_ms);
  if (mode == "restored") sftp::stop_transfer_queue();
  std::printf("finished %s\n", bench::run_stamp().c_str());
  fs::remove_all(work);
  return 0;
}
