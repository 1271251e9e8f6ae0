// fs_list against `ls -la` on a folder of 100,000 entries, and
// fs_delete_with_progress against `rm -rf` on a tree of 100,000 files.
//
// Each round runs ours and the peer back to back on identical work, the order
// alternating; each pair gives one ratio (ours / peer, lower is better) and
// the verdict is the median of those ratios. Ours is measured as the page
// sees it: fs_list until its reply is JSON text, the delete with every
// progress event it lets through serialized as the page would receive it.
//
//   desktop_fs_bench [rounds (default 7)] [scratch folder (default $TMPDIR or /tmp)]

#include "bench_files.hpp"
#include "core/json.hpp"
#include "core/runtime.hpp"
#include "desktop/fs_jobs.hpp"
#include "desktop/local_fs.hpp"
#include "platform/launcher.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pallex;
using Clock = std::chrono::steady_clock;

constexpr int kEntries = 100000;
constexpr int kFoldersInTree = 100;  // the delete tree: 100 folders of 1,000 files

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

using bench::median;

void touch(const std::string& path) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) {
    std::perror(path.c_str());
    std::exit(2);
  }
  ::close(fd);
}

void make_flat(const fs::path& dir) {
  fs::create_directories(dir);
  for (int i = 0; i < kEntries; ++i) touch((dir / ("entry-" + std::to_string(i) + ".txt")).string());
}

void make_tree(const fs::path& root) {
  for (int f = 0; f < kFoldersInTree; ++f) {
    const auto dir = root / ("folder-" + std::to_string(f));
    fs::create_directories(dir);
    for (int i = 0; i < kEntries / kFoldersInTree; ++i) touch((dir / ("file-" + std::to_string(i))).string());
  }
}

double run_tool(std::vector<std::string> argv) {
  platform::Launcher cmd(argv[0]);
  cmd.args(std::vector<std::string>(argv.begin() + 1, argv.end()));  // output to /dev/null
  const auto start = Clock::now();
  auto child = cmd.spawn();
  const int status = child ? child->wait() : -1;
  const double s = seconds_since(start);
  if (status != 0) {
    std::fprintf(stderr, "%s failed\n", argv[0].c_str());
    std::exit(2);
  }
  return s;
}

double ours_list(const std::string& dir) {
  const auto start = Clock::now();
  auto entries = desktop::list_dir(dir);
  core::Json reply = core::Json::array();
  for (const auto& e : *entries) reply.push_back(core::write_file_entry(e));
  const auto text = core::dump_json(reply);
  const double s = seconds_since(start);
  if (entries->size() != static_cast<std::size_t>(kEntries) || text.empty()) std::exit(2);
  return s;
}

struct DeleteRun {
  double seconds = 0;
  std::size_t events = 0;
};

DeleteRun ours_delete(const std::string& root) {
  DeleteRun run;
  std::size_t bytes = 0;
  desktop::ProgressFn progress = [&](const desktop::FsProgress& p) {
    ++run.events;
    bytes += core::dump_json(p.to_json()).size();
  };
  const auto start = Clock::now();
  auto r = core::block_on(desktop::run_fs_job(desktop::FsJobKind::Delete, "bench", root, progress));
  run.seconds = seconds_since(start);
  if (!r || fs::exists(root) || bytes == 0) {
    std::fprintf(stderr, "our delete failed\n");
    std::exit(2);
  }
  return run;
}

struct Pairs : bench::PairedTimes {
  void report(const char* what, const char* peer_name, double target) const {
    std::printf("%s: ours %.1f ms, %s %.1f ms (medians); ratio %.2f median of %zu paired rounds (%.2f .. %.2f), target <= %.1f\n",
                what, median(ours) * 1e3, peer_name, median(peer) * 1e3, median(ratios), ratios.size(),
                lowest_ratio(), highest_ratio(),
                target);
  }
};

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path scratch = fs::path(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) / ("pallex-fs-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);

  // fs_list against ls -la, the page cache warm for both.
  const auto flat = scratch / "flat";
  make_flat(flat);
  ours_list(flat.string());
  run_tool({"ls", "-la", flat.string()});
  Pairs list;
  for (int r = 0; r < rounds; ++r) {
    double o, p;
    if (r % 2 == 0) {
      o = ours_list(flat.string());
      p = run_tool({"ls", "-la", flat.string()});
    } else {
      p = run_tool({"ls", "-la", flat.string()});
      o = ours_list(flat.string());
    }
    list.add(o, p);
    std::printf("list round %d: ours %.1f ms, ls -la %.1f ms, ratio %.2f\n", r + 1, o * 1e3, p * 1e3, o / p);
  }
  fs::remove_all(flat);

  // fs_delete_with_progress against rm -rf, each on a fresh tree of its own.
  Pairs del;
  std::vector<double> events;
  for (int r = 0; r < rounds; ++r) {
    const auto a = scratch / "tree-ours";
    const auto b = scratch / "tree-peer";
    make_tree(a);
    make_tree(b);
    DeleteRun o;
    double p;
    if (r % 2 == 0) {
      o = ours_delete(a.string());
      p = run_tool({"rm", "-rf", b.string()});
    } else {
      p = run_tool({"rm", "-rf", b.string()});
      o = ours_delete(a.string());
    }
    del.add(o.seconds, p);
    events.push_back(static_cast<double>(o.events));
    std::printf("delete round %d: ours %.1f ms (%zu events), rm -rf %.1f ms, ratio %.2f\n", r + 1, o.seconds * 1e3,
                o.events, p * 1e3, o.seconds / p);
  }
  fs::remove_all(scratch);

  list.report("fs_list, 100,000 entries", "ls -la", 1.0);
  del.report("fs_delete_with_progress, 100,000 files", "rm -rf", 1.5);
  std::printf("progress events per delete (median): %.0f\n", median(events));
  return 0;
}
