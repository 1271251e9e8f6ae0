// The transfer journal with 10,000 transfers in it.
//
// Each round runs ours and the peer back to back on the same work, the order
// alternating; each pair gives one ratio (ours / peer, lower is better) and the
// verdict is the median of those ratios. The peer is Python's json module on
// the same document (CPython's encoder is written in C):
//   save      ours: save_transfer_journal after one transfer moved (build the
//             document from the registry, write a temporary file, fsync,
//             rename, fsync the folder); peer: json.dumps of the parsed
//             document and the same file steps.
//   snapshot  ours: transfers_snapshot as the reply's JSON text; peer: the same
//             10,000 summaries built from the document and json.dumps.
//   status    ours: transfer_status of one transfer as JSON text; peer: a dict
//             look-up and json.dumps.
// Then the main thread's calls as the dispatcher runs them, while one and
// then four other threads save without pause, against the same calls with no
// other saves (99th percentile and longest): transfer_status, and
// transfer_limits, whose journal save runs off the main thread (its part on
// the main thread, and the time until its reply); and how long a save holds
// the registry lock, the one lock it shares with the main thread's views.
//
//   transfer_journal_bench [rounds (default 7)] [scratch folder (default $TMPDIR or /tmp)]

#include "bench_files.hpp"
#include "core/json.hpp"
#include "core/clock.hpp"
#include "core/commands.hpp"
#include "platform/launcher.hpp"
#include "sftp/commands.hpp"
#include "sftp/transfers/journal/journal_load.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "sftp/transfers/registry/transfer_views.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

namespace {

namespace fs = std::filesystem;
using namespace pallex;
using Clock = std::chrono::steady_clock;

constexpr int kTransfers = 10000;
constexpr int kLatencyCalls = 400;

double seconds_since(Clock::time_point start) { return std::chrono::duration<double>(Clock::now() - start).count(); }

// The peer: one round of each piece of work, timed inside the interpreter.
constexpr const char* kPeer = R"PY(
import json, os, sys, time
path, status_id = sys.argv[1], sys.argv[2]
doc = json.load(open(path))
def save():
    t = time.perf_counter()
    text = json.dumps(doc, separators=(",", ":"), ensure_ascii=False).encode()
    tmp = path + ".peer-tmp"
    fd = os.open(tmp, os.O_WRONLY | os.O_CREAT | os.O_EXCL, 0o600)
    os.write(fd, text); os.fsync(fd); os.close(fd)
    os.replace(tmp, path + ".peer")
    d = os.open(os.path.dirname(path), os.O_RDONLY); os.fsync(d); os.close(d)
    return time.perf_counter() - t
def summary(t):
    s, p = t["spec"], t["presentation"]
    src = s["local_path"] if s["direction"] == "upload" else s["remote_path"]
    return {"bytesPerSecond": 0.0, "conflictGroup": p["conflictGroup"], "conflictRequest": 0, "detailCount": len(t["details"]),
            "direction": s["direction"], "done": t["done"], "error": t["error"], "fileName": src.rsplit("/", 1)[-1],
            "hostId": p["hostId"], "hostName": p["hostName"] or "", "id": t["id"], "kind": s["kind"],
            "localPath": s["local_path"], "managed": True, "parentId": p["parentId"], "paused": t["paused"],
            "priority": p["priority"] or "normal", "queued": False, "remotePath": s["remote_path"], "revision": 0,
            "running": False, "sessionId": s["session_id"], "skippedSymlinks": 0, "taskId": p["taskId"] or t["id"],
            "total": t["total"], "transferred": t["transferred"], "waitingForConnection": t["waiting"]}
def snapshot():
    t = time.perf_counter()
    json.dumps([summary(x) for x in doc["tasks"]], separators=(",", ":"), ensure_ascii=False)
    return time.perf_counter() - t
by_id = {x["id"]: x for x in doc["tasks"]}
def status():
    t = time.perf_counter()
    x = by_id[status_id]
    json.dumps({"transferred": x["transferred"], "total": x["total"], "done": x["done"], "paused": x["paused"],
                "error": x["error"]}, separators=(",", ":"))
    return time.perf_counter() - t
print(save(), snapshot(), status())
)PY";

struct PeerRound {
  double save = 0, snapshot = 0, status = 0;
};

PeerRound run_peer(const fs::path& journal, const std::string& status_id) {
  platform::Launcher py("python3");
  py.args({"-c", kPeer, journal.string(), status_id});
  auto out = py.output(std::chrono::seconds(120));
  PeerRound r;
  if (!out || out->status != 0) {
    std::fprintf(stderr, "peer failed: %s\n", out ? out->stderr_text.c_str() : core::fmt_app_error(out.error()).c_str());
    std::exit(2);
  }
  std::istringstream(out->stdout_text) >> r.save >> r.snapshot >> r.status;
  fs::remove(journal.string() + ".peer");
  return r;
}

struct Pairs : bench::PairedTimes {
  void report(const char* what, double scale, const char* unit) const {
    std::printf("%-9s ours %9.3f %s, python %9.3f %s (medians); ratio %.2f median of %zu paired rounds (%.2f .. %.2f)\n",
                what, bench::median(ours) * scale, unit, bench::median(peer) * scale, unit, bench::median(ratios),
                ratios.size(), lowest_ratio(), highest_ratio());
  }
};

void fill_registry() {
  for (int i = 0; i < kTransfers; ++i) {
    auto [id, entry] = sftp::register_new_transfer();
    sftp::TransferSpec spec;
    spec.direction = i % 2 ? sftp::TransferDirection::Upload : sftp::TransferDirection::Download;
    spec.session_id = "9b2f7c1e-4d3a-4b8e-9f10-" + std::to_string(100000000000 + i % 7);
    spec.local_path = "/home/user/projects/site/assets/images/photo-" + std::to_string(i) + ".jpg";
    spec.remote_path = "/srv/www/site/assets/images/photo-" + std::to_string(i) + ".jpg";
    spec.source = sftp::SourceIdentity{std::uint64_t(i) * 1000, 1700000000000000000ull + i, 1700000000ull + i};
    entry->spec.set(spec);
    entry->presentation.with([&](sftp::Presentation& p) {
      p.host_id = "host-" + std::to_string(i % 5);
      p.host_name = "web server " + std::to_string(i % 5);
      p.task_id = "task-" + std::to_string(i / 10);
    });
    entry->total = std::uint64_t(i) * 1000;
    entry->transferred = std::uint64_t(i) * 500;
    entry->done = i % 3 == 0;
    if (i % 3 == 0)
      entry->details.set({{spec.remote_path, spec.local_path, sftp::PathOutcome::Completed, std::nullopt}});
  }
}

// The 99th percentile and the largest of a list of waits, in milliseconds.
std::pair<double, double> tail_ms(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return {v[v.size() * 99 / 100] * 1e3, v.back() * 1e3};
}

struct Waits {
  std::vector<double> status;       // a transfer_status call, on the main thread
  std::vector<double> limits_main;  // transfer_limits (which saves): the main thread's part
  std::vector<double> limits_reply; // ... and until its reply, after the save
};

const core::Command& command_named(const core::Commands& all, std::string_view name) {
  for (const auto& c : all)
    if (c.name == name) return c;
  std::fprintf(stderr, "no command %s\n", std::string(name).c_str());
  std::exit(2);
}

// The commands as the dispatcher runs them on the main thread (this thread).
Waits main_thread_waits(const std::string& status_id) {
  static const core::Commands commands = sftp::transfer_commands();
  const auto& status = command_named(commands, "transfer_status");
  const auto& limits = command_named(commands, "transfer_limits");
  Waits w;
  for (int i = 0; i < kLatencyCalls; ++i) {
    std::atomic<bool> replied{false};
    auto t = Clock::now();
    core::run_command(status, {"transfer_status", core::Json{{"transferId", status_id}}, [&](core::Reply r) {
                                 if (r.kind != core::Reply::Kind::Ok) std::exit(2);
                                 replied = true;
                               }});
    w.status.push_back(seconds_since(t));
    if (i % 20 == 0) {
      replied = false;
      const core::Json args{{"limits", {{"globalConcurrency", 8 + i % 2}}}};  // a change: the journal is written
      t = Clock::now();
      core::run_command(limits, {"transfer_limits", args, [&](core::Reply r) {
                                   if (r.kind != core::Reply::Kind::Ok) std::exit(2);
                                   replied = true;
                                 }});
      w.limits_main.push_back(seconds_since(t));
      while (!replied) std::this_thread::yield();
      w.limits_reply.push_back(seconds_since(t));
    }
    std::this_thread::sleep_for(std::chrono::microseconds(500));
  }
  return w;
}

}  // namespace

int main(int argc, char** argv) {
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 7;
  const char* tmp = std::getenv("TMPDIR");
  const fs::path scratch =
      fs::path(argc > 2 ? argv[2] : (tmp ? tmp : "/tmp")) / ("pallex-journal-bench-" + std::to_string(::getpid()));
  fs::create_directories(scratch);
  if (!sftp::load_transfer_journal_from(scratch).usable) return 2;
  fill_registry();
  const auto pairs = sftp::snapshot_transfer_registry();
  const auto& [status_id, moving] = pairs.front();
  if (!sftp::save_transfer_journal().ok()) return 2;
  const fs::path journal = scratch / "transfers.json";
  double load[3] = {0, 0, 0};
  ::getloadavg(load, 3);
  std::printf("%s, load %.2f %.2f %.2f; %d transfers, transfers.json %.2f MB\n", core::utc_timestamp_compact().c_str(),
              load[0], load[1], load[2], kTransfers, double(fs::file_size(journal)) / 1e6);

  Pairs save, snapshot, status;
  std::size_t snapshot_bytes = 0;
  for (int r = 0; r < rounds; ++r) {
    const auto ours = [&] {
      moving->transferred += 1;  // one transfer moved: the document changed
      auto t = Clock::now();
      if (!sftp::save_transfer_journal().ok()) std::exit(2);
      const double s = seconds_since(t);
      t = Clock::now();
      snapshot_bytes = sftp::transfers_snapshot_text().text.size();
      const double l = seconds_since(t);
      t = Clock::now();
      const auto one = core::dump_json(*sftp::transfer_status(status_id));
      const double st = seconds_since(t);
      if (one.empty()) std::exit(2);
      return PeerRound{s, l, st};
    };
    PeerRound o, p;
    if (r % 2 == 0) {
      o = ours();
      p = run_peer(journal, status_id);
    } else {
      p = run_peer(journal, status_id);
      o = ours();
    }
    save.add(o.save, p.save);
    snapshot.add(o.snapshot, p.snapshot);
    status.add(o.status, p.status);
  }
  std::printf("bytes written per save: %zu; snapshot reply: %zu bytes\n", std::size_t(fs::file_size(journal)),
              snapshot_bytes);
  save.report("save", 1e3, "ms");
  snapshot.report("snapshot", 1e3, "ms");
  status.report("status", 1e6, "us");

  // The one lock a save shares with the main thread's views for more than a
  // copy of one field: the registry's, held while the pairs are copied.
  std::vector<double> copies;
  for (int i = 0; i < 50; ++i) {
    std::vector<std::shared_ptr<sftp::TransferEntry>> copied;
    const auto t = Clock::now();
    sftp::transfer_registry().with_lock([&](const auto& map) {  // what snapshot_transfer_registry holds it for
      copied.reserve(map.size());
      for (const auto& [id, entry] : map) copied.push_back(entry);
    });
    copies.push_back(seconds_since(t));
    if (copied.size() != pairs.size()) return 2;
  }
  std::printf("registry lock held by a save to copy the pairs: median %.3f ms, max %.3f ms\n",
              bench::median(copies) * 1e3, *std::max_element(copies.begin(), copies.end()) * 1e3);

  // The main thread's calls, alone and while other threads save without pause.
  const Waits alone = main_thread_waits(status_id);
  const auto print = [](const char* what, const std::vector<double>& a, const std::vector<double>& b, int savers) {
    const auto [a99, amax] = tail_ms(a);
    const auto [b99, bmax] = tail_ms(b);
    std::printf("main thread, %-27s p99 %7.3f ms, max %7.3f ms alone; p99 %7.3f ms, max %7.3f ms beside %d saving\n",
                what, a99, amax, b99, bmax, savers);
  };
  for (int saving : {1, 4}) {
    std::atomic<bool> busy{true};
    std::atomic<long> background_saves{0};
    std::vector<std::thread> savers;
    for (int i = 0; i < saving; ++i)
      savers.emplace_back([&, i] {
        const auto& entry = pairs[std::size_t(i + 1)].second;
        while (busy) {
          entry->transferred += 1;
          if (sftp::save_transfer_journal().ok()) ++background_saves;
        }
      });
    const Waits loaded = main_thread_waits(status_id);
    busy = false;
    for (auto& t : savers) t.join();
    print("transfer_status:", alone.status, loaded.status, saving);
    print("transfer_limits, its part:", alone.limits_main, loaded.limits_main, saving);
    print("transfer_limits, to reply:", alone.limits_reply, loaded.limits_reply, saving);
    std::printf("(%ld saves of the other threads meanwhile)\n", background_saves.load());
  }
  fs::remove_all(scratch);
  return 0;
}
