// Applying a compare's plan of 2,000 new small files (1 to 8 KiB each, in 20
// folders) to an empty remote folder over SSH, against `rsync -a -e ssh` of
// the same tree to an empty folder.
//
//   ours   compare_folders and then apply_sync_plan with every change
//          selected, on an SSH session already open: the apply claims both
//          roots, rescans both trees, creates the 20 folders and copies each
//          file as a transfer of the durable queue (registered, saved to
//          transfers.json, its worker started, its partial file written and
//          renamed in place, its times kept, the journal saved again), one
//          file at a time, then gives the folders their times;
//   rsync  the whole process from start to exit, its own SSH connection and
//          login included.
//
// The remote folder is emptied and the queue's finished transfers forgotten
// between rounds, so every round starts from the same state. Rounds are
// paired back to back, the order alternating; the result gives both medians
// and the median of the per-round ratios with their range, and the apply
// alone (without its compare) beside it.
//
// Usage: sync_apply_bench [rounds, default 7] [files, default 2,000]

#include "bench_files.hpp"
#include "core/events.hpp"
#include "platform/launcher.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/transfer_queue.hpp"
#include "ssh_bench_peers.hpp"
#include "sync/apply/apply_plan.hpp"
#include "sync/apply/guard_paths.hpp"
#include "sync/compare/compare_folders.hpp"

#include <pwd.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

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
int kFiles = 2'000;  // a second argument changes it (for a quick look)
constexpr const char* kTask = "bench-apply";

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
  bench::Run run;
  double apply_seconds = 0;
};

OurRun ours(const std::string& session_id, const fs::path& local, const fs::path& remote) {
  sync::CompareRequest request;
  request.op_id = "bench-compare";
  request.session_id = session_id;
  request.local_path = local.string();
  request.remote_path = remote.string();
  request.direction = sync::CompareDirection::Upload;
  request.mirror = false;
  request.presentation = core::Json{{"taskId", kTask}, {"options", {{"preserveModified", true}}}};
  request.presentation_task_id = kTask;
  OurRun r;
  const auto t0 = Clock::now();
  auto compared = core::block_on(sync::compare_folders(std::move(request), std::nullopt));
  if (!compared) die("compare: " + core::fmt_app_error(compared.error()));
  sync::ApplyRequest apply{"bench-apply", compared->plan_id, {}, false};
  for (const auto& c : *compared->changes) apply.selected.push_back(c.path);
  const auto t1 = Clock::now();
  auto applied = core::block_on(sync::apply_sync_plan(std::move(apply)));
  r.run.figure = seconds_since(t0);
  r.apply_seconds = seconds_since(t1);
  if (!applied) die("apply: " + core::fmt_app_error(applied.error()));
  if (applied->size() != std::size_t(kFiles + kFolders)) die("the apply handled " + std::to_string(applied->size()));
  for (const auto& p : *applied)
    if (p.outcome != core::PathOutcome::Completed) die("not completed: " + p.path + ": " + p.message.value_or(""));
  // Finished transfers stay in the queue (and its journal) until forgotten: each round starts empty.
  for (const auto& [id, entry] : sftp::snapshot_transfer_registry()) (void)sftp::remove_transfer(id);
  return r;
}

std::string ssh_command(const bench::BenchSshd& sshd) {
  std::string line = "ssh";
  for (const auto& o : sshd.openssh_options(sshd.address(), sshd.port())) line += " '" + o + "'";
  return line;
}

bench::Run rsync(const bench::BenchSshd& sshd, const fs::path& local, const fs::path& remote) {
  const std::vector<std::string> args = {"-a", "-e", ssh_command(sshd), local.string() + "/",
                                         sshd.address() + ":" + remote.string() + "/"};
  const auto t0 = Clock::now();
  auto out = platform::Launcher("rsync").args(args).stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
  bench::Run r;
  r.figure = seconds_since(t0);
  if (!out || out->status != 0) die("rsync failed: " + (out ? out->stderr_text : core::fmt_app_error(out.error())));
  return r;
}

void check_copy(const fs::path& local, const fs::path& remote) {
  auto out = platform::Launcher("rsync")
                 .args({"-rnci", local.string() + "/", remote.string() + "/"})
                 .stdout_mode(platform::Stdio::Pipe)
                 .output();
  if (!out || out->status != 0 || !out->stdout_text.empty())
    die("the copy differs: " + (out ? out->stdout_text.substr(0, 200) : std::string("rsync did not start")));
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  if (argc > 2) kFiles = std::max(1, std::atoi(argv[2]));
  const passwd* pw = ::getpwnam(testing::SshdFixture::user().c_str());
  if (!pw) die("no test user");
  std::string tmpl = fs::temp_directory_path() / "sync-apply-bench-XXXXXX";
  if (!::mkdtemp(tmpl.data())) die("mkdtemp failed");
  const fs::path work = tmpl;
  hand_over(work, pw);
  // The transfer journal of this process lives in the work folder (on the same disk as the trees).
  ::setenv("XDG_DATA_HOME", (work / "data").c_str(), 1);
  (void)sftp::start_transfer_queue();
  sftp::set_sync_guard_check(sync::verify_transfer_guard);
  const fs::path local = work / "local", remote = work / "remote";
  build_tree(local, pw);
  bench::BenchSshd sshd(bench::kDefaultCipher);
  std::printf("Apply of %d new files (1-8 KiB, %d folders) over SSH to a loopback sshd (cipher %s), in %s; %s\n",
              kFiles, kFolders, bench::kDefaultCipher, work.c_str(), bench::run_stamp().c_str());
  std::fflush(stdout);
  auto session = bench::open_bench_session(sshd, sshd.address(), sshd.port());
  // One of each first: the server's caches and ours settle.
  empty_remote(remote, pw);
  (void)ours(session->id(), local, remote);
  check_copy(local, remote);
  empty_remote(remote, pw);
  (void)rsync(sshd, local, remote);
  bench::PairedRounds r;
  std::vector<double> applies;
  for (int round = 0; round < rounds; ++round) {
    OurRun o;
    bench::Run theirs;
    const auto mine = [&] {
      empty_remote(remote, pw);
      o = ours(session->id(), local, remote);
    };
    const auto rsyncs = [&] {
      empty_remote(remote, pw);
      theirs = rsync(sshd, local, remote);
    };
    if (round % 2 == 0) {
      mine();
      rsyncs();
    } else {
      rsyncs();
      mine();
    }
    r.add(o.run, theirs);
    applies.push_back(o.apply_seconds);
    std::fprintf(stderr, "  round %d: ours %.3f s (apply alone %.3f s), rsync %.3f s\n", round + 1, o.run.figure,
                 o.apply_seconds, theirs.figure);
  }
  bench::close_bench_session(std::move(session));
  bench::report("compare and apply of " + std::to_string(kFiles) + " new small files (time)", "rsync -a", r, "s", true);
  std::printf("  the apply alone (its claim, rescan, folders, the queued transfers, folder times): median %.3f s\n",
              bench::median(applies));
  std::printf("finished %s\n", bench::run_stamp().c_str());
  sftp::stop_transfer_queue();
  fs::remove_all(work);
  return 0;
}
