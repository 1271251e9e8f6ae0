#include "sftp/transfers/flusher/journal_flusher.hpp"

#include "core/async/timeout.hpp"
#include "core/async/wake_signal.hpp"
#include "core/hook_slot.hpp"
#include "platform/freed_memory.hpp"
#include "sftp/limits.hpp"
#include "sftp/transfers/control/partial_cleanup.hpp"
#include "sftp/transfers/guard/sync_guard.hpp"
#include "sftp/transfers/journal/journal_save.hpp"
#include "sftp/transfers/registry/transfer_events.hpp"
#include "sftp/transfers/registry/transfer_registry.hpp"
#include "ssh/hosts/publish_state.hpp"

#include <algorithm>
#include <future>
#include <mutex>

namespace pallex::sftp {
namespace {

// At exit, how long stopping waits for a pass that is under way.
constexpr auto kStopWait = std::chrono::seconds(10);

core::HookSlot<TransferRestarter>& restarter_slot() {
  static auto* slot = new core::HookSlot<TransferRestarter>;  // never destroyed: the flusher may read it at exit
  return *slot;
}

struct FlusherTask {
  std::mutex mutex;
  bool started = false;
  bool stopped = false;
  std::atomic<bool> stop{false};
  core::async::WakeSignal wake;
  std::promise<void> ended;
};

FlusherTask& flusher_task() {
  static auto* task = new FlusherTask;
  return *task;
}

void report_save(FlusherMemory& memory, const core::Result<void>& saved) {
  if (saved) {
    memory.reported_failure.reset();
    return;
  }
  const std::string text = core::fmt_app_error(saved.error());
  if (memory.reported_failure == text) return;
  memory.reported_failure = text;
  emit_persistence_error(text);
}

// A transfer that waits for its connection goes on when its host's file
// session is online: restarted when its owner is active (true: moved onto
// that session for the caller to restart), paused when not.
bool resume_if_online(const std::string& id, TransferEntry& e) {
  if (!e.waiting_for_connection.load() || e.done.load() || e.paused() || e.cancelled() || e.running.load()) return false;
  const Presentation p = e.presentation.copy();
  if (!p.host_id) return false;
  const auto session = ssh::find_online_session(*p.host_id);
  // A link that went dark under the transfer is waited out: the session
  // shows online until the SSH side gives it up, or its server is heard again.
  if (!session || still_dark(e.dark_link.copy(), *session)) return false;
  if (!is_sync_owner_active(p.task_id)) {
    e.pause->store(true);
    e.waiting_for_connection = false;
    emit_transfers_changed(id, e);
    return false;
  }
  e.spec.with([&](std::optional<TransferSpec>& s) {
    if (s) s->session_id = *session;
  });
  e.waiting_for_connection = false;
  e.dark_link.set(std::nullopt);
  return true;
}

core::Task<void> run_journal_flusher() {
  auto& task = flusher_task();
  FlusherMemory memory;
  while (!task.stop.load()) {
    (void)co_await core::async::with_timeout(task.wake.wait(), transfer_timing().flush_interval);
    if (task.stop.load()) break;
    co_await run_flusher_pass(memory);
  }
  task.ended.set_value();
}

}  // namespace

void set_transfer_restarter(TransferRestarter restarter) { restarter_slot().set(std::move(restarter)); }

void sample_transfer_speed(TransferEntry& e, std::chrono::steady_clock::time_point now) {
  const std::uint64_t transferred = e.transferred.load();
  const bool moving = e.running.load() && !e.paused();
  e.rate.with([&](RateSample& r) {
    if (now - r.at < kSpeedSampleMinInterval) return;
    const double seconds = std::chrono::duration<double>(now - r.at).count();
    const double delta = transferred > r.bytes ? double(transferred - r.bytes) : 0.0;
    r.bytes_per_second =
        moving ? (1.0 - kSpeedNewWeight) * r.bytes_per_second + kSpeedNewWeight * delta / seconds : 0.0;
    r.at = now;
    r.bytes = transferred;
  });
}

core::Task<void> run_flusher_pass(FlusherMemory& memory) {
  report_save(memory, co_await save_transfer_journal_off_thread());
  const auto restart = restarter_slot().get();
  const auto now = std::chrono::steady_clock::now();
  TransferPairs resumed;
  std::vector<std::string> ids;
  std::size_t running = 0;
  for (const auto& entry : snapshot_transfer_entries()) {
    const std::string& id = entry->id;
    if (entry->running.load()) ++running;
    const double speed = entry->rate.copy().bytes_per_second;
    sample_transfer_speed(*entry, now);
    // A running transfer's summary goes out with its speed; one that waits in
    // the line for a slot shows nothing new (thousands restored at start-up
    // would send thousands of summaries a pass).
    if (entry->running.load() && (!entry->queued.load() || entry->rate.copy().bytes_per_second != speed))
      emit_transfers_changed(id, *entry);
    if (restart && resume_if_online(id, *entry)) resumed.emplace_back(id, entry), ids.push_back(id);
  }
  if (!resumed.empty()) {
    // All at once: one journal save carries every one of them.
    auto results = restart(ids);
    for (std::size_t i = 0; i < resumed.size(); ++i) {
      auto& [id, entry] = resumed[i];
      if (i < results.size() && !results[i]) entry->error.set(core::fmt_app_error(results[i].error()));
      emit_transfers_changed(id, *entry);
    }
  }
  start_owed_partial_removals();
  // Thousands of transfers restored at once hold their workers' state while
  // they wait in the line; as they end, what they held is given back, not
  // kept by the heaps for the process's life. Not on every pass: looking at
  // what the heaps hold walks each of their free blocks under its heap's lock.
  memory.running_high = std::max(memory.running_high, running);
  if (memory.running_high > 0 && 2 * running <= memory.running_high) {
    platform::return_freed_memory();
    memory.running_high = running;
  }
}

void start_journal_flusher() {
  auto& task = flusher_task();
  {
    std::lock_guard lock(task.mutex);
    if (task.started) return;
    task.started = true;
  }
  core::spawn_task(run_journal_flusher(), "transfer journal flusher");
}

void stop_journal_flusher() {
  auto& task = flusher_task();
  bool wait = false;
  {
    std::lock_guard lock(task.mutex);
    wait = task.started && !task.stopped;
    task.stopped = true;
  }
  if (wait) {
    task.stop = true;
    task.wake.notify();
    task.ended.get_future().wait_for(kStopWait);
  }
  (void)save_transfer_journal();
}

}  // namespace pallex::sftp
