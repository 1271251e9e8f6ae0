// Saving sync-rules.json when one rule's baseline holds 200,000 paths:
// sync_rule_save (validation, serialising from a snapshot of the records,
// temporary file, fsync, rename, folder fsync) against python3 writing the
// same document (json.dumps, the same file steps), which must come out byte
// for byte the same. Each round runs both back to back, the order
// alternating; the verdict is the median of the paired ratios (ours / peer,
// lower is better).
//
// While each of our saves runs, another thread keeps listing the rules and
// asking the owner test: their longest wait shows whether the save holds the
// manager's lock while it serialises and writes.
//
//   sync_journal_bench [rounds (default 7)] [scratch folder (default $TMPDIR or /tmp)]

#include "platform/launcher.hpp"
#include "sync/rules/manager.hpp"
#include "sync/rules/startup.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pallex;
using Clock = std::chrono::steady_clock;

constexpr int kBaselineEntries = 200000;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  const auto n = v.size();
  return n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
}

sync::Rule big_rule() {
  sync::Rule r;
  r.id = "big";
  r.name = "project tree";
  r.host_id = "host-1";
  r.host_name = "build server";
  r.local_path = "/home/user/projects/tree";
  r.remote_path = "/srv/projects/tree";
  r.mode = "both";
  r.excludes = {"*.o", "build/", "!keep.o", "node_modules/", "**/.cache"};
  r.interval_seconds = 60;
  r.enabled = true;
  r.conflict_policy = "manual";
  return r;
}

// Paths as a source tree has them, with both sides' identities (local times to the nanosecond).
sync::BaselineMap big_baseline() {
  sync::BaselineMap b;
  for (int i = 0; i < kBaselineEntries; ++i) {
    const std::string path = "src/module-" + std::to_string(i / 1000) + "/component-" + std::to_string(i / 50) +
                             "/file-" + std::to_string(i) + ".cpp";
    const std::uint64_t mtime = 1700000000 + static_cast<std::uint64_t>(i);
    sftp::Identity local{"file", static_cast<std::uint64_t>(1000 + i * 7), mtime, mtime * 1000000000 + 123456789};
    sftp::Identity remote{"file", local.size, mtime, std::nullopt};
    b.emplace(path, sync::Baseline{local, remote});
  }
  return b;
}

constexpr const char* kPeerScript = R"(import json, os, sys, time
src, dst = sys.argv[1], sys.argv[2]
with open(src, "rb") as f:
    text = f.read()
doc = json.loads(text)
start = time.perf_counter()
out = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
tmp = dst + ".tmp-peer"
fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
view = memoryview(out)
while view:
    view = view[os.write(fd, view):]
os.fsync(fd)
os.close(fd)
os.rename(tmp, dst)
dfd = os.open(os.path.dirname(dst), os.O_RDONLY)
os.fsync(dfd)
os.close(dfd)
print(time.perf_counter() - start, len(out), int(out == text))
)";

struct PeerRun {
  double seconds = 0;
  std::uintmax_t bytes = 0;
  bool same = false;
};

PeerRun run_peer(const fs::path& script, const fs::path& journal, const fs::path& copy) {
  auto out = platform::Launcher("python3").arg(script.string()).arg(journal.string()).arg(copy.string())
                 .stdout_mode(platform::Stdio::Pipe).stderr_mode(platform::Stdio::Pipe).output();
  if (!out || out->status != 0) {
    std::fprintf(stderr, "python3 failed: %s\n", out ? out->stderr_text.c_str() : core::fmt_app_error(out.error()).c_str());
    std::exit(2);
  }
  PeerRun r;
  int same = 0;
  std::sscanf(out->stdout_text.c_str(), "%lf %ju %d", &r.seconds, &r.bytes, &same);
  r.same = same == 1;
  return r;
}

struct Waits {
  long lists = 0, owners = 0;
  double longest_list = 0, longest_owner = 0;
};

// Our save, with a reader thread listing and asking the owner test throughout.
double run_ours(sync::SyncRuleManager& m, const sync::Rule& rule, Waits& waits) {
  std::atomic<bool> saving{true};
  std::thread reader([&] {
    while (saving.load()) {
      auto t = Clock::now();
      if (!m.list_snapshots()) std::exit(3);
      waits.longest_list = std::max(waits.longest_list, seconds_since(t));
      ++waits.lists;
      t = Clock::now();
      if (!m.is_owner_active("sync-rule:big")) std::exit(3);
      waits.longest_owner = std::max(waits.longest_owner, seconds_since(t));
      ++waits.owners;
    }
  });
  const auto start = Clock::now();
  auto saved = m.save_rule(rule);
  const double s = seconds_since(start);
  saving = false;
  reader.join();
  if (!saved) {
    std::fprintf(stderr, "save failed: %s\n", core::fmt_app_error(saved.error()).c_str());
    std::exit(2);
  }
  return s;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path scratch = fs::path(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) / ("sync-journal-bench-" + std::to_string(::getpid()));
  const fs::path data = scratch / "data";
  fs::create_directories(data);
  const fs::path script = scratch / "peer.py";
  std::ofstream(script) << kPeerScript;

  sync::SyncRuleManager m;
  if (!sync::load_sync_rule_journal(m, data)) return 2;
  sync::Rule rule = big_rule();
  if (!m.save_rule(rule) || !m.commit_run_baseline("big", big_baseline())) return 2;
  const fs::path journal = data / "sync-rules.json";
  std::printf("journal: 1 rule, %d baseline entries, %ju bytes\n", kBaselineEntries, fs::file_size(journal));

  std::vector<double> ours, peer, ratios;
  Waits waits;
  for (int round = 0; round < rounds; ++round) {
    rule.interval_seconds = 60 + static_cast<std::uint64_t>(round) % 2;  // a change that keeps the baseline
    double a = 0;
    PeerRun b;
    auto ours_run = [&] { a = run_ours(m, rule, waits); };
    auto peer_run = [&] { b = run_peer(script, journal, scratch / "peer-copy.json"); };
    if (round % 2 == 0) {
      ours_run();
      peer_run();
    } else {
      peer_run();
      ours_run();
    }
    if (!b.same) {
      std::fprintf(stderr, "python3 wrote other bytes than the journal holds\n");
      return 2;
    }
    ours.push_back(a);
    peer.push_back(b.seconds);
    ratios.push_back(a / b.seconds);
    std::printf("round %d: sync_rule_save %.1f ms, python3 %.1f ms (%ju bytes), ratio %.2f\n", round + 1, a * 1e3,
                b.seconds * 1e3, b.bytes, a / b.seconds);
  }
  const auto [lo, hi] = std::minmax_element(ratios.begin(), ratios.end());
  std::printf("median: sync_rule_save %.1f ms, python3 %.1f ms; median ratio %.2f (range %.2f-%.2f)\n",
              median(ours) * 1e3, median(peer) * 1e3, median(ratios), *lo, *hi);
  std::printf("during the saves: %ld sync_rules_list calls, longest %.3f ms; %ld owner tests, longest %.3f ms\n",
              waits.lists, waits.longest_list * 1e3, waits.owners, waits.longest_owner * 1e3);
  std::error_code ec;
  fs::remove_all(scratch, ec);
  return 0;
}
