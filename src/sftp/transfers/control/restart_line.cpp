#include "sftp/transfers/control/restart_line.hpp"

#include "core/async/timeout.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/control/held_starts.hpp"
#include "sftp/transfers/worker/transfer_worker.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <deque>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>

namespace pallex::sftp {
namespace {

// A lane looks at the stop this often while its worker runs (the worker's
// end wakes it at once).
constexpr auto kLaneStopCheck = std::chrono::seconds(1);

// A session's ids in line, in order, and the lanes that take them: each lane
// spawns one worker at a time and takes the next id once it has ended. Each
// session has a line of its own, so one host's thousands never hold back
// another host's restarts.
struct SessionLine {
  std::deque<std::string> ids;
  std::size_t lanes = 0;
};

struct RestartLines {
  std::mutex mutex;
  std::unordered_map<std::string, SessionLine> sessions;
  std::atomic<bool> stopped{false};
};

RestartLines& restart_lines() {
  static auto* lines = new RestartLines;  // never destroyed: a lane may look at it at exit
  return *lines;
}

// The next id of a session's line, or nothing when it is empty or the lines
// are stopped (the lane then ends, and the last lane lets the line go).
std::optional<std::string> next_in_line(RestartLines& lines, const std::string& session) {
  std::lock_guard lock(lines.mutex);
  auto it = lines.sessions.find(session);
  if (it->second.ids.empty() || lines.stopped.load()) {
    if (--it->second.lanes == 0 && it->second.ids.empty()) lines.sessions.erase(it);
    return std::nullopt;
  }
  std::string id = std::move(it->second.ids.front());
  it->second.ids.pop_front();
  return id;
}

core::Task<void> run_lane(std::string session) {
  RestartLines& lines = restart_lines();
  while (auto id = next_in_line(lines, session)) {
    // A pause or a cancel that spawned it already took it out of the table.
    auto start = take_held_start(*id);
    if (!start) continue;
    std::shared_ptr<TransferEntry> entry = start->entry;
    // Subscribed before the worker starts, so its end cannot pass unseen.
    auto ends = entry->running_notice.subscribe();
    spawn_transfer_worker(TransferWorker{std::move(start->id), entry, std::move(start->session_id),
                                         std::move(start->job), true});
    while (entry->running.load() && !lines.stopped.load()) {
      auto ended = core::async::with_timeout(ends.changed(), kLaneStopCheck);
      (void)co_await std::move(ended);
    }
  }
}

}  // namespace

void start_in_line(std::vector<PendingStart> starts) {
  RestartLines& lines = restart_lines();
  // Grouped by session, each group in the order given.
  std::vector<std::pair<std::string, std::vector<std::string>>> groups;
  for (auto& start : starts) {
    const std::string session = start.session_id.value_or("");
    auto group = std::find_if(groups.begin(), groups.end(), [&](const auto& g) { return g.first == session; });
    if (group == groups.end()) group = groups.insert(groups.end(), {session, {}});
    group->second.push_back(start.id);
    hold_start(std::move(start), true);
  }
  std::vector<std::pair<std::string, std::size_t>> new_lanes;
  {
    std::lock_guard lock(lines.mutex);
    if (lines.stopped.load()) return;
    for (auto& [session, ids] : groups) {
      SessionLine& line = lines.sessions[session];
      line.ids.insert(line.ids.end(), std::make_move_iterator(ids.begin()), std::make_move_iterator(ids.end()));
      const std::size_t more = std::min(kMaxRestartWorkers - line.lanes, line.ids.size());
      line.lanes += more;
      new_lanes.emplace_back(session, more);
    }
  }
  for (const auto& [session, more] : new_lanes) {
    for (std::size_t n = 0; n < more; ++n) core::spawn_task(run_lane(session), "transfer restart lane");
  }
}

void stop_restart_line() {
  RestartLines& lines = restart_lines();
  std::lock_guard lock(lines.mutex);
  lines.stopped = true;
}

}  // namespace pallex::sftp
