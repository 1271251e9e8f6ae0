#include "ssh/manager/supervisor.hpp"

#include "ssh/hosts/publish_state.hpp"
#include "ssh/limits.hpp"
#include "ssh/manager/reconcile.hpp"
#include "ssh/manager/session_cleanup.hpp"

#include <boost/asio/experimental/awaitable_operators.hpp>
#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <chrono>
#include <limits>
#include <random>

namespace pallex::ssh {
namespace {

namespace asio = boost::asio;
using Clock = std::chrono::steady_clock;
constexpr std::uint32_t kMaxBackoffDoublings = 4;

std::uint32_t saturating_next(std::uint32_t n) {
  return n == std::numeric_limits<std::uint32_t>::max() ? n : n + 1;
}

// The delay after a failed pass, given how many failed in a row before it.
Clock::duration retry_delay(std::uint32_t failed_before) {
  const auto& t = ssh_timing();
  const auto delay = t.retry_base * (1u << std::min(failed_before, kMaxBackoffDoublings));
  return std::min<Clock::duration>(delay, t.retry_cap);
}

// Marks panes whose shell ended while their session lives as exited. A channel
// of a closed session records -1 and is left to the cleanup.
void sweep_exits(HostConnectionState& state, const SessionLayer& layer) {
  for (auto& [id, pane] : state.panes) {
    if (!pane.backend_id || pane.status == "exited") continue;
    if (auto code = layer.exit_code(*pane.backend_id); code && *code >= 0) {
      pane.status = "exited";
      pane.exit_code = code;
    }
  }
}

connections::Snapshot unlisted_snapshot(const WantedHostState& wanted) {
  connections::Snapshot s;
  s.host_id = wanted.profile.id;
  s.generation = wanted.generation;
  s.request = wanted.request;
  s.terminal = connections::offline_session_state();
  s.file = connections::offline_session_state();
  s.settled = true;
  return s;
}

// The request counter a finished pass answers: that of its copy, or the
// entry's current one when nothing else changed while the pass ran. A command
// that only raised the counter meanwhile (asking again for what the pass was
// doing) is answered by the pass's outcome instead of starting another pass.
std::uint64_t answered_request(HostEntry& entry, const WantedHostState& copy) {
  std::lock_guard lock(entry.mutex);
  return same_wish(entry.wanted, copy) ? std::max(copy.request, entry.wanted.request) : copy.request;
}

// Whether the entry asks for something its last answered pass did not cover.
bool asks_anew(HostEntry& entry, std::uint64_t generation, std::uint64_t answered) {
  std::lock_guard lock(entry.mutex);
  return entry.wanted.generation != generation || entry.wanted.request > answered;
}

enum class Woken { Demand, Wake, Tick };

// The wake signal's wait, with the watch's result type so the two can share a branch.
core::Task<bool> wait_for_wake(HostEntry& entry) { co_return co_await entry.wake.wait(); }

// The first of: the generation changing, a wake, a tick. The first two are
// simple waits and the tick a timer, so losing the race cancels nothing but them.
core::Task<Woken> wait_for_news(HostEntry& entry, core::async::WatchReceiver<std::uint64_t>& demand, std::mt19937& rng) {
  using namespace asio::experimental::awaitable_operators;
  asio::steady_timer tick(co_await asio::this_coro::executor, ssh_timing().supervisor_tick);
  // Polled in a random order, so neither source can starve the other.
  // Each race is named before it is awaited: g++ 12 destroys a temporary made
  // inside a co_await expression twice.
  const bool demand_first = rng() & 1u;
  auto expiry = tick.async_wait(asio::use_awaitable);
  auto first = demand_first ? demand.changed() : wait_for_wake(entry);
  auto second = demand_first ? wait_for_wake(entry) : demand.changed();
  auto either = std::move(first) || std::move(second);
  auto race = std::move(either) || std::move(expiry);
  const auto r = co_await std::move(race);
  if (r.index() == 2) co_return Woken::Tick;
  co_return (r.index() == 0) == demand_first ? Woken::Demand : Woken::Wake;
}

}  // namespace

core::Task<void> run_session_cleanups(HostConnectionState& state) {
  std::vector<std::string> ids;
  for (const auto& [id, session] : state.sessions) ids.push_back(id);
  for (auto& id : ids) co_await cleanup_ended_session(state, std::move(id));
  state.terminal_session_id.reset();
  state.file_session_id.reset();
  state.pool.clear();
  state.learned_channel_limit.reset();
  std::erase_if(state.panes, [](const auto& kv) { return kv.second.status != "exited"; });
  state.running_forwards.clear();
  state.fresh_panes.clear();
  state.pane_failures.clear();
}

core::Task<void> run_host_supervisor(std::shared_ptr<HostEntry> entry) {
  const SessionLayer& layer = real_session_layer();
  HostConnectionState state;
  auto demand = entry->demand_watch.subscribe();
  std::mt19937 rng(std::random_device{}());
  Clock::time_point due = Clock::now();
  std::uint32_t attempt = 0;
  bool stopped = false;
  // The request counter the last published pass of this generation answered.
  std::uint64_t answered = 0;
  // The last pass failed: the next one waits for its back-off.
  bool backing_off = false;

  for (;;) {
    sweep_exits(state, layer);
    WantedHostState wanted = [&] {
      std::lock_guard lock(entry->mutex);
      return entry->wanted;
    }();

    // A new generation starts from no sessions at all.
    if (wanted.generation != state.generation) {
      co_await run_session_cleanups(state);
      state.generation = wanted.generation;
      state.automatic = false;
      stopped = false;
      attempt = 0;
      answered = 0;
      backing_off = false;
      due = Clock::now();
    }
    if (wanted.removed) {
      co_await run_session_cleanups(state);
      co_return;
    }
    if (wanted.unlisted) {
      co_await run_session_cleanups(state);
      publish_connection_state(*entry, wanted.generation, unlisted_snapshot(wanted));
      (void)co_await entry->wake.wait();
      continue;
    }
    // A session that ended lifts a stop and makes a pass due now, unless the
    // last pass failed: its back-off stands (a server that drops the
    // connection over what a pass asks of it is not asked again at once).
    for (const auto& [id, session] : state.sessions) {
      if (!layer.is_alive(id)) {
        stopped = false;
        if (!backing_off) due = std::min(due, Clock::now());
        break;
      }
    }

    if (!stopped && Clock::now() >= due) {
      // A generation raised after the copy: skip, the next turn adopts it.
      if (demand.borrow_and_mark() != wanted.generation) continue;
      const PassScope scope(entry, wanted.generation);
      auto snapshot = co_await reconcile_host_connection(scope, wanted, state, layer);
      if (!snapshot) continue;  // overtaken: the next turn tears the old connections down

      const auto& failures = snapshot->result.failures;
      stopped = std::any_of(failures.begin(), failures.end(), [](const auto& f) { return is_auth_failure(f.error); });
      snapshot->attempt = saturating_next(attempt);
      snapshot->request = answered = answered_request(*entry, wanted);
      const bool failed = !failures.empty();
      backing_off = failed;
      publish_connection_state(*entry, wanted.generation, std::move(*snapshot));
      if (!failed) {
        state.automatic = false;
        due = Clock::now() + ssh_timing().pass_interval;
        // A pane that has only just started may yet take its connection down
        // with it: until it settles, the back-off does not start over.
        if (state.fresh_panes.empty()) attempt = 0;
      } else {
        due = Clock::now() + retry_delay(attempt);
        attempt = saturating_next(attempt);
      }
    }

    // A wake asks for a pass now, also after a rejected login or within a
    // back-off; but the wake of a command whose request a pass has already
    // answered (a rejected login, a server that never answered) asks nothing.
    if (co_await wait_for_news(*entry, demand, rng) == Woken::Wake && asks_anew(*entry, state.generation, answered)) {
      stopped = false;
      due = Clock::now();
    }
  }
}

void start_host_supervisor(const std::shared_ptr<HostEntry>& entry) {
  core::spawn_task(run_host_supervisor(entry), "host supervisor");
}

}  // namespace pallex::ssh
