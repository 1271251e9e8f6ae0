#include "sftp/transfers/scheduler/transfer_scheduler.hpp"

#include "core/async/timeout.hpp"
#include "core/async/wake_signal.hpp"
#include "sftp/limits.hpp"
#include "ssh/hosts/host_registry.hpp"

#include <algorithm>
#include <list>
#include <map>
#include <mutex>
#include <set>

namespace pallex::sftp {
namespace {

using Clock = std::chrono::steady_clock;

// A phase waiting for a slot, in the order they came. A slot given back is
// handed at once to the first waiters it makes room for (granted, taken on
// their behalf, and woken), rather than found by the next poll. A waiter
// whose transfer is paused or cancelled is woken by the line's sweep (one
// task for the whole line, every admission poll), so thousands of waiting
// transfers do not each wake on a timer of their own, nor each hold one.
struct SlotWaiter {
  std::string host_key, target_key;
  bool preview = false;
  bool granted = false;  // the slot is taken for it: it owns it
  std::shared_ptr<TransferEntry> entry;
  core::async::WakeSignal wake;
};

// How long a waiter sleeps at most when nothing else wakes it (the hand-over
// and the sweep's stop checks do): the sweep wakes the whole line this often,
// only a net under them.
constexpr auto kWaiterNap = std::chrono::seconds(5);
// The sweep looks at the waiters' stop flags this often at most.
constexpr auto kSweepMaxInterval = std::chrono::seconds(1);

struct SchedulerState {
  std::mutex mutex;
  Limits limits;
  std::list<std::shared_ptr<SlotWaiter>> waiters;
  // The counted waiters of each host and the preview waiters in the line.
  std::map<std::string, std::uint64_t> waiting_hosts;
  std::uint64_t preview_waiters = 0;
  bool sweeping = false;  // the sweep's task runs
  std::map<std::string, std::uint64_t> host_counts;
  std::uint64_t counted = 0;  // the sum of host_counts
  std::set<std::string> active_keys;
  bool preview_busy = false;
  std::optional<Clock::time_point> global_next;
  std::map<std::string, Clock::time_point> host_next;
};

SchedulerState& scheduler() {
  static auto* state = new SchedulerState;  // never destroyed: tasks may use it while the process exits
  return *state;
}

Clock::duration seconds_for(std::uint64_t bytes, std::uint64_t rate) {
  return std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(double(bytes) / double(rate)));
}

// Under the lock: whether a slot for this phase is free now, and taking it.
bool slot_free(const SchedulerState& s, const std::string& host_key, const std::string& target_key, bool preview) {
  if (s.active_keys.count(target_key)) return false;
  if (preview) return !s.preview_busy;
  const auto host = s.host_counts.find(host_key);
  const std::uint64_t host_count = host == s.host_counts.end() ? 0 : host->second;
  return s.counted < s.limits.global_concurrency && host_count < s.limits.host_concurrency;
}

void take_slot(SchedulerState& s, const std::string& host_key, const std::string& target_key, bool preview) {
  if (preview) {
    s.preview_busy = true;
  } else {
    ++s.host_counts[host_key];
    ++s.counted;
  }
  s.active_keys.insert(target_key);
}

void give_back_slot(SchedulerState& s, const std::string& host_key, const std::string& target_key, bool preview) {
  if (preview) {
    s.preview_busy = false;
  } else {
    auto& count = s.host_counts[host_key];
    if (count > 0) --count, --s.counted;
  }
  s.active_keys.erase(target_key);
}

void join_line(SchedulerState& s, const std::shared_ptr<SlotWaiter>& w) {
  s.waiters.push_back(w);
  if (w->preview)
    ++s.preview_waiters;
  else
    ++s.waiting_hosts[w->host_key];
}

// Takes the waiter at `it` out of the line; the next one.
std::list<std::shared_ptr<SlotWaiter>>::iterator leave_line(SchedulerState& s,
                                                            std::list<std::shared_ptr<SlotWaiter>>::iterator it) {
  const SlotWaiter& w = **it;
  if (w.preview) {
    --s.preview_waiters;
  } else if (auto host = s.waiting_hosts.find(w.host_key); host != s.waiting_hosts.end() && --host->second == 0) {
    s.waiting_hosts.erase(host);
  }
  return s.waiters.erase(it);
}

// Under the lock: no waiter in the line can have a slot now, whatever its
// target (the line's counted hosts are all full, or every counted slot is
// taken, and no preview waiter can go).
bool line_stuck(const SchedulerState& s) {
  if (s.preview_waiters > 0 && !s.preview_busy) return false;
  if (s.counted >= s.limits.global_concurrency) return true;
  for (const auto& [host, waiting] : s.waiting_hosts) {
    const auto held = s.host_counts.find(host);
    if ((held == s.host_counts.end() ? 0 : held->second) < s.limits.host_concurrency) return false;
  }
  return true;
}

// Under the lock: hands the room there is now to the waiters, first come
// first; the ones to wake once the lock is let go.
std::vector<std::shared_ptr<SlotWaiter>> hand_out_slots(SchedulerState& s) {
  std::vector<std::shared_ptr<SlotWaiter>> woken;
  // A line of thousands behind a full host is not walked on every release.
  for (auto it = s.waiters.begin(); it != s.waiters.end() && !line_stuck(s);) {
    auto& w = **it;
    if (!slot_free(s, w.host_key, w.target_key, w.preview)) {
      ++it;
      continue;
    }
    take_slot(s, w.host_key, w.target_key, w.preview);
    w.granted = true;
    woken.push_back(*it);
    it = leave_line(s, it);
  }
  return woken;
}

void wake_all(const std::vector<std::shared_ptr<SlotWaiter>>& woken) {
  for (const auto& w : woken) w->wake.notify();
}

// Wakes the waiters whose transfers were paused or cancelled, while the line has any.
core::Task<void> sweep_line() {
  auto& s = scheduler();
  auto net = Clock::now() + kWaiterNap;
  for (;;) {
    co_await core::async::sleep_for(std::min<Clock::duration>(transfer_timing().admission_poll, kSweepMaxInterval));
    const bool everyone = Clock::now() >= net;
    if (everyone) net = Clock::now() + kWaiterNap;
    std::vector<std::shared_ptr<SlotWaiter>> woken;
    {
      std::lock_guard lock(s.mutex);
      if (s.waiters.empty()) {
        s.sweeping = false;
        co_return;
      }
      for (const auto& w : s.waiters)
        if (everyone || (w->entry && !check_stop_flags(*w->entry))) woken.push_back(w);
    }
    wake_all(woken);
  }
}

// Gives a slot back and hands what it frees to the waiters.
void release_slot(const std::string& host_key, const std::string& target_key, bool preview) {
  auto& s = scheduler();
  std::vector<std::shared_ptr<SlotWaiter>> woken;
  {
    std::lock_guard lock(s.mutex);
    give_back_slot(s, host_key, target_key, preview);
    woken = hand_out_slots(s);
  }
  wake_all(woken);
}

}  // namespace

void TransferSlot::release() {
  if (!std::exchange(held_, false)) return;
  release_slot(host_key_, target_key_, preview_);
}

void TargetClaim::release() {
  if (!std::exchange(held_, false)) return;
  auto& s = scheduler();
  std::vector<std::shared_ptr<SlotWaiter>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.active_keys.erase(target_key_);
    woken = hand_out_slots(s);
  }
  wake_all(woken);
}

std::string transfer_host_key(const TransferEntry& entry) {
  if (auto host = entry.presentation.with([](const Presentation& p) { return p.host_id; })) return *host;
  const auto session = entry.spec.with([](const std::optional<TransferSpec>& s) {
    return s ? std::optional<std::string>(s->session_id) : std::nullopt;
  });
  if (session)
    if (auto profile = ssh::find_host_profile_by_session(*session)) return profile->id;
  return {};
}

std::string transfer_target_key(const std::string& host_key, std::string_view path, bool remote) {
  return (remote ? host_key : std::string("local")) + ":" + std::string(path);
}

core::Task<core::Result<TransferSlot>> admit_transfer(std::shared_ptr<TransferEntry> entry, std::string path,
                                                      bool remote) {
  const std::string host_key = transfer_host_key(*entry);
  const bool preview =
      entry->presentation.with([](const Presentation& p) { return p.priority == TransferPriority::Preview; });
  const std::string target_key = transfer_target_key(host_key, path, remote);
  entry->queued = true;
  // However the wait ends (a slot, a stop, or the task torn down), the transfer is no longer queued.
  struct Unqueue {
    TransferEntry& e;
    ~Unqueue() { e.queued = false; }
  } unqueue{*entry};
  auto& s = scheduler();
  std::shared_ptr<SlotWaiter> waiter;
  // However the wait ends, the waiter leaves the line, and a slot granted to
  // it that it did not take goes back (to the next waiter).
  struct LeaveLine {
    std::shared_ptr<SlotWaiter>& w;
    bool taken = false;
    ~LeaveLine() {
      if (!w || taken) return;
      auto& s = scheduler();
      std::vector<std::shared_ptr<SlotWaiter>> woken;
      {
        std::lock_guard lock(s.mutex);
        if (w->granted) {
          give_back_slot(s, w->host_key, w->target_key, w->preview);
          woken = hand_out_slots(s);
        } else if (auto it = std::find(s.waiters.begin(), s.waiters.end(), w); it != s.waiters.end()) {
          leave_line(s, it);
        }
      }
      wake_all(woken);
    }
  } leave{waiter};
  for (;;) {
    if (auto stopped = check_stop_flags(*entry); !stopped) co_return std::move(stopped).error();
    {
      std::lock_guard lock(s.mutex);
      if (waiter && waiter->granted) {
        leave.taken = true;
        co_return TransferSlot(host_key, target_key, preview);
      }
      // Room that is free now has no waiter it fits (a release hands it out at once).
      if (!waiter && slot_free(s, host_key, target_key, preview)) {
        take_slot(s, host_key, target_key, preview);
        co_return TransferSlot(host_key, target_key, preview);
      }
      if (!waiter) {
        waiter = std::make_shared<SlotWaiter>();
        waiter->host_key = host_key;
        waiter->target_key = target_key;
        waiter->preview = preview;
        waiter->entry = entry;
        join_line(s, waiter);
        if (!std::exchange(s.sweeping, true)) core::spawn_task(sweep_line(), "transfer line sweep");
      }
    }
    // Woken when a slot is handed over, or by the sweep once a stop flag is set.
    if (!co_await waiter->wake.wait()) co_return cancelled_error();
  }
}

core::Task<core::Result<TargetClaim>> claim_transfer_target(std::shared_ptr<TransferEntry> entry,
                                                            const TransferSlot& slot, std::string path, bool remote) {
  std::string target_key = transfer_target_key(slot.host_key(), path, remote);
  auto& s = scheduler();
  for (;;) {
    if (auto stopped = check_stop_flags(*entry); !stopped) co_return std::move(stopped).error();
    {
      std::lock_guard lock(s.mutex);
      if (s.active_keys.insert(target_key).second) co_return TargetClaim(std::move(target_key));
    }
    co_await core::async::sleep_for(transfer_timing().admission_poll);
  }
}

ThrottleGrant throttle_pass(const std::string& host_key, std::uint64_t remaining, Clock::time_point now) {
  auto& s = scheduler();
  std::lock_guard lock(s.mutex);
  const std::uint64_t g = s.limits.bytes_per_second;
  const std::uint64_t h = s.limits.host_bytes_per_second;
  if (g == 0 && h == 0) return {remaining, now};
  // A next-send time in the past counts from where it is, up to kThrottleCatchUp back.
  const Clock::time_point earliest = now - kThrottleCatchUp;
  Clock::time_point global_start = g != 0 && s.global_next ? std::max(*s.global_next, earliest) : now;
  Clock::time_point host_start = now;
  if (h != 0)
    if (auto it = s.host_next.find(host_key); it != s.host_next.end()) host_start = std::max(it->second, earliest);
  if (g == 0) global_start = host_start;
  if (h == 0) host_start = global_start;
  const Clock::time_point start = std::max(global_start, host_start);
  if (start > now) return {0, start};

  const std::uint64_t rate = g == 0 ? h : h == 0 ? g : std::min(g, h);
  const std::uint64_t chunk = std::min(std::max<std::uint64_t>(rate / kThrottleGrantsPerSecond, 1), remaining);
  Clock::duration longest{0};
  if (g != 0) {
    const auto d = seconds_for(chunk, g);
    s.global_next = start + d;
    longest = std::max(longest, d);
  }
  if (h != 0) {
    const auto d = seconds_for(chunk, h);
    s.host_next[host_key] = start + d;
    longest = std::max(longest, d);
  }
  return {chunk, start + longest};
}

core::Task<core::Result<void>> throttle_transfer(std::shared_ptr<TransferEntry> entry, std::uint64_t bytes) {
  std::string host_key = transfer_host_key(*entry);
  auto throttling = throttle_transfer(std::move(entry), bytes, std::move(host_key));
  co_return co_await std::move(throttling);
}

core::Task<core::Result<void>> throttle_transfer(std::shared_ptr<TransferEntry> entry, std::uint64_t bytes,
                                                 std::string host_key) {
  std::uint64_t remaining = bytes;
  while (remaining > 0) {
    if (auto stopped = check_stop_flags(*entry); !stopped) co_return stopped;
    const auto grant = throttle_pass(host_key, remaining, Clock::now());
    remaining -= grant.bytes;
    for (auto now = Clock::now(); now < grant.wait_until; now = Clock::now()) {
      if (auto stopped = check_stop_flags(*entry); !stopped) co_return stopped;
      co_await core::async::sleep_for(
          std::min<Clock::duration>(grant.wait_until - now, transfer_timing().throttle_check));
    }
  }
  co_return core::Result<void>{};
}

core::Result<void> apply_transfer_limits(const Limits& limits) {
  if (limits.global_concurrency < kMinGlobalConcurrency || limits.global_concurrency > kMaxGlobalConcurrency ||
      limits.host_concurrency < kMinHostConcurrency || limits.host_concurrency > kMaxHostConcurrency)
    return core::app_error_from_message("concurrency limits must be global 1–32 and per host 1–16");
  if (limits.bytes_per_second > kMaxBytesPerSecond || limits.host_bytes_per_second > kMaxBytesPerSecond)
    return core::app_error_from_message("rate limit is too large");
  auto& s = scheduler();
  std::vector<std::shared_ptr<SlotWaiter>> woken;
  {
    std::lock_guard lock(s.mutex);
    s.limits = limits;
    s.global_next.reset();
    s.host_next.clear();
    woken = hand_out_slots(s);  // more room now, for the waiters first
  }
  wake_all(woken);
  return {};
}

Limits current_transfer_limits() {
  auto& s = scheduler();
  std::lock_guard lock(s.mutex);
  return s.limits;
}

SchedulerLoad scheduler_load() {
  auto& s = scheduler();
  std::lock_guard lock(s.mutex);
  SchedulerLoad load;
  for (const auto& [host, count] : s.host_counts) load.counted_slots += count;
  load.preview_busy = s.preview_busy;
  load.active_keys = s.active_keys.size();
  return load;
}

}  // namespace pallex::sftp
