/*
 * Works out pool choices from the entries, a channel-count callback and times given by the caller.
 * The idle scan only names sessions and moves their clocks; closing them and dropping their
 * entries is the caller's work. A limit stored by learn_channel_limit is what
 * new_pool_channel_limit later returns, so one refusal also shapes sessions not yet opened.
 */
#include "ssh/manager/pool_decisions.hpp"

#include <algorithm>

namespace pallex::ssh {

namespace {
constexpr std::uint64_t kPrimaryReserve = 2;
}

std::optional<std::string> choose_primary(const std::vector<PoolEntry>& pool, const ChannelsInUse& in_use) {
  const PoolEntry* best = nullptr;
  std::uint64_t best_used = 0;
  for (const auto& e : pool) {
    const auto used = in_use(e.session_id);
    if (used >= e.channel_limit) continue;
    if (!best || used < best_used) {
      best = &e;
      best_used = used;
    }
  }
  if (!best) return std::nullopt;
  return best->session_id;
}

std::vector<std::string> scan_idle_pool(std::vector<PoolEntry>& pool, const std::optional<std::string>& primary,
                                        const ChannelsInUse& in_use, std::chrono::steady_clock::time_point now,
                                        std::uint64_t idle_timeout_seconds, std::chrono::steady_clock::duration second) {
  std::vector<std::string> to_close;
  for (auto& e : pool) {
    if (in_use(e.session_id) > 0 || e.session_id == primary) {
      e.idle_since.reset();
      continue;
    }
    if (!e.idle_since) e.idle_since = now;
    // Part seconds are dropped: with a `second` of 1 s, 59.9 s idle counts as 59 and misses a
    // timeout of 60.
    const auto whole_seconds = static_cast<std::uint64_t>((now - *e.idle_since) / second);
    if (whole_seconds >= idle_timeout_seconds) to_close.push_back(e.session_id);
  }
  return to_close;
}

std::uint64_t pane_capacity(std::uint64_t channel_limit, bool primary) {
  if (!primary) return channel_limit;
  // Compared before subtracting, so the unsigned value cannot wrap: 10 gives 8, 4 gives 2, and 3
  // or less gives 1.
  return channel_limit > kPrimaryReserve + 1 ? channel_limit - kPrimaryReserve : 1;
}

std::uint64_t new_pool_channel_limit(const HostConnectionState& state, std::uint64_t channels_per_connection) {
  return state.learned_channel_limit.value_or(channels_per_connection);
}

void learn_channel_limit(HostConnectionState& state, std::uint64_t in_use, std::uint64_t channels_per_connection) {
  const std::uint64_t limit = std::max<std::uint64_t>(1, std::min(in_use, channels_per_connection));
  // With a setting of 10, a refusal at 4 learns 4, and a later one at 6 still leaves 4.
  state.learned_channel_limit = std::min(limit, state.learned_channel_limit.value_or(channels_per_connection));
  for (auto& e : state.pool) e.channel_limit = std::min(limit, e.channel_limit);
}

}  // namespace pallex::ssh
