#include "remote_tools/monitor/host_monitor.hpp"

#include "core/async/oneshot.hpp"
#include "core/async/timeout.hpp"
#include "remote_tools/limits.hpp"
#include "remote_tools/metrics/fetch.hpp"
#include "remote_tools/monitor/report_store.hpp"
#include "core/text.hpp"

#include <boost/asio/steady_timer.hpp>

#include <chrono>
#include <mutex>

namespace pallex::remote_tools {

namespace {

using Clock = std::chrono::steady_clock;

// The state of one monitor task, shared by its branches; one mutex guards it
// all, and every report is published with it held.
struct MonitorState {
  std::mutex mutex;
  MonitorEntry entry;
  std::optional<std::uint64_t> latency_ms;
  std::optional<RemoteMetricsSample> previous_sample;
  Clock::time_point previous_sample_time;
};

struct MonitorContext {
  std::string host_id;
  std::shared_ptr<HostStateSource> source;
  SessionRunners runners;
  MonitorState state;

  // Publishes the entry as it stands; the caller holds the state lock.
  void publish_locked(const MonitorConnectionView& view, bool removed) {
    monitor_reports().publish(host_id, view.generation, removed, state.entry, state.latency_ms);
  }
};

std::uint64_t wall_clock_ms() {
  const auto since_epoch = std::chrono::system_clock::now().time_since_epoch();
  if (since_epoch.count() < 0) return 0;
  return static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(since_epoch).count());
}

template <class T>
core::Task<void> deliver(core::Task<T> task, core::async::OneshotSender<T> reply) {
  reply.send(co_await std::move(task));
}

// Runs `task` as a task of its own and waits for its value. When the monitor
// restarts, only this wait is cancelled: the remote command in flight is
// abandoned and ends by itself within its own time limit, never cancelled
// from outside.
template <class T>
core::Task<std::optional<T>> run_detached(core::Task<T> task) {
  auto [reply, answer] = core::async::make_oneshot<T>();
  core::spawn_task(deliver(std::move(task), std::move(reply)), "monitor exec");
  auto wait = answer.receive();
  co_return co_await std::move(wait);
}

// Waits until cancelled: the branch of a race that must never win by itself.
core::Task<void> wait_forever() {
  boost::asio::steady_timer timer(co_await boost::asio::this_coro::executor, Clock::time_point::max());
  co_await timer.async_wait(boost::asio::as_tuple(boost::asio::use_awaitable));
}

// Sleeps until `pace` has passed since `start` (not at all when it has).
core::Task<void> sleep_until_paced(Clock::time_point start, Clock::duration pace) {
  const auto spent = Clock::now() - start;
  if (spent < pace) co_await core::async::sleep_for(pace - spent);
}

// True when the view differs from `started` and so a branch must stop.
bool view_moved(MonitorContext& ctx, const MonitorConnectionView& started) { return ctx.source->read() != started; }

// A change of the view (true), or the entry gone (false).
core::Task<bool> wait_for_view_change(MonitorContext& ctx, MonitorConnectionView view) {
  for (;;) {
    if (ctx.source->read() != view) co_return true;
    const bool changed = co_await ctx.source->changed();
    if (!changed) co_return false;
  }
}

core::Task<void> sample_remote_metrics(MonitorContext& ctx, MonitorConnectionView view) {
  // Quick-connect hosts are only timed, never sampled.
  if (core::starts_with(ctx.host_id, "quick-")) co_await wait_forever();
  const ToolRunner run = ctx.runners(*view.session_id);
  for (;;) {
    const auto t0 = Clock::now();
    {
      std::lock_guard lock(ctx.state.mutex);
      if (view_moved(ctx, view)) co_return;
      auto& metrics = ctx.state.entry.metrics;
      // A failure stays shown, with its error, while the next try runs: a
      // host that keeps failing (or whose next try waits long) never reads
      // as merely loading.
      if (metrics.status != "ready" && metrics.status != "unsupported" && metrics.status != "error")
        metrics.status = "loading";
      if (metrics.status != "error") metrics.error.reset();
      if (!ctx.state.entry.history) ctx.state.entry.history.emplace();
      ctx.publish_locked(view, view.removed);
    }
    auto fetch = run_detached(fetch_remote_metrics_sample(run));
    auto fetched = co_await std::move(fetch);
    core::Result<RemoteMetricsSample> sample =
        fetched ? std::move(*fetched) : core::Result<RemoteMetricsSample>(core::AppError(core::AppErrorCode::SshConnectFailedOrTimeout));
    bool unsupported = false;
    {
      std::lock_guard lock(ctx.state.mutex);
      if (view_moved(ctx, view)) co_return;
      auto& entry = ctx.state.entry;
      if (!sample) {
        entry.metrics.status = "error";
        entry.metrics.error = sample.error();
        entry.history.reset();
      } else {
        const auto t1 = Clock::now();
        MonitorMetrics metrics;
        metrics.status = sample->supported ? "ready" : "unsupported";
        metrics.platform = sample->platform;
        metrics.last_updated_at = wall_clock_ms();
        HistoryPoint point;
        if (sample->supported) {
          std::optional<TimedSample> previous;
          if (ctx.state.previous_sample) previous.emplace(TimedSample{*ctx.state.previous_sample, ctx.state.previous_sample_time});
          const DerivedMetrics derived = derive_monitor_metrics(previous, TimedSample{*sample, t1});
          metrics.cpu_percent = derived.cpu_percent;
          metrics.memory = derived.memory;
          metrics.disk = derived.disk;
          metrics.network = derived.network;
          point = derived.point;
        }
        if (!entry.history) entry.history.emplace();
        entry.history->push(point);
        entry.metrics = std::move(metrics);
        unsupported = !sample->supported;
        ctx.state.previous_sample = std::move(*sample);
        ctx.state.previous_sample_time = t1;
      }
      ctx.publish_locked(view, view.removed);
    }
    // Nothing more is run on a host without support until the view changes.
    if (unsupported) co_await wait_forever();
    auto pace = sleep_until_paced(t0, remote_tools_timing().sample_pace);
    co_await std::move(pace);
  }
}

core::Task<void> run_latency_probe(MonitorContext& ctx, MonitorConnectionView view) {
  const ToolRunner run = ctx.runners(*view.session_id);
  auto first = core::async::sleep_for(remote_tools_timing().latency_first_delay);
  co_await std::move(first);
  for (;;) {
    const auto t0 = Clock::now();
    auto probe = run({":", kLatencyExecLimitS, std::nullopt});
    auto bounded = run_detached(core::async::with_timeout(std::move(probe), remote_tools_timing().latency_limit));
    auto outcome = co_await std::move(bounded);
    const bool answered = outcome && *outcome && **outcome;
    const auto elapsed = Clock::now() - t0;
    {
      std::lock_guard lock(ctx.state.mutex);
      if (view_moved(ctx, view)) co_return;
      if (answered)
        ctx.state.latency_ms =
            static_cast<std::uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count());
      else
        ctx.state.latency_ms.reset();
      ctx.publish_locked(view, view.removed);
    }
    auto pause = core::async::sleep_for(remote_tools_timing().latency_interval);
    co_await std::move(pause);
  }
}

core::Task<void> run_work(MonitorContext& ctx, MonitorConnectionView view) {
  using namespace boost::asio::experimental::awaitable_operators;
  if (!view.session_id || view.removed) co_await wait_forever();
  auto sampling = sample_remote_metrics(ctx, view);
  auto latency = run_latency_probe(ctx, view);
  co_await (std::move(sampling) && std::move(latency));
}

}  // namespace

MonitorConnectionView monitor_connection_view(std::uint64_t current_generation, const PublishedTerminal& published) {
  MonitorConnectionView view;
  view.generation = current_generation;
  if (published.generation != current_generation) {
    view.status = "connecting";
    return view;
  }
  view.status = published.status;
  if (published.status == "online" && published.session_id && !published.session_id->empty())
    view.session_id = published.session_id;
  view.removed = published.removed;
  return view;
}

core::Task<void> run_host_monitor(std::string host_id, std::shared_ptr<HostStateSource> source, SessionRunners runners) {
  using namespace boost::asio::experimental::awaitable_operators;
  MonitorContext ctx{std::move(host_id), std::move(source), std::move(runners), {}};
  for (;;) {
    const MonitorConnectionView view = ctx.source->read();
    {
      std::lock_guard lock(ctx.state.mutex);
      ctx.state.previous_sample.reset();
      ctx.state.latency_ms.reset();
      auto& entry = ctx.state.entry;
      entry.active_session_id = view.session_id;
      entry.history.emplace();
      if (view.status == "offline") {
        entry.metrics.status = "offline";
      } else {
        if (entry.metrics.status == "offline" || entry.metrics.status == "error") entry.metrics = MonitorMetrics{};
        entry.metrics.status = "loading";
        entry.metrics.error.reset();
      }
      ctx.publish_locked(view, view.removed);
    }
    auto watcher = wait_for_view_change(ctx, view);
    auto work = run_work(ctx, view);
    const auto outcome = co_await (std::move(watcher) || std::move(work));
    if (outcome.index() == 0 && !std::get<0>(outcome)) {
      std::lock_guard lock(ctx.state.mutex);
      ctx.publish_locked(view, true);
      co_return;
    }
  }
}

void spawn_host_monitor(std::string host_id, std::shared_ptr<HostStateSource> source, SessionRunners runners) {
  core::spawn_task(run_host_monitor(std::move(host_id), std::move(source), std::move(runners)), "host monitor");
}

}  // namespace pallex::remote_tools
