#pragma once
// The decisions a pass makes about the terminal pool, free of any network:
// which pool session becomes the primary, which idle sessions close, how many
// panes a session may take, and how a capacity refusal lowers the limits.

#include "ssh/manager/host_connection_state.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace pallex::ssh {

using ChannelsInUse = std::function<std::uint64_t(const std::string& session_id)>;

// The pool session that becomes the primary when the terminal slot is empty:
// of those with a free channel, the one with the fewest channels in use, the
// earliest on a tie; none when no session has room.
std::optional<std::string> choose_primary(const std::vector<PoolEntry>& pool, const ChannelsInUse& in_use);

// Runs the pool's idle clocks and returns the sessions idle for at least
// `idle_timeout_seconds` whole seconds (each `second` long), in pool order. A
// session in use, or the primary, has its clock stopped.
std::vector<std::string> scan_idle_pool(std::vector<PoolEntry>& pool, const std::optional<std::string>& primary,
                                        const ChannelsInUse& in_use, std::chrono::steady_clock::time_point now,
                                        std::uint64_t idle_timeout_seconds, std::chrono::steady_clock::duration second);

// Panes a session may carry: its limit, less a reserve of 2 on the primary
// (at least 1).
std::uint64_t pane_capacity(std::uint64_t channel_limit, bool primary);

// The channel limit of a new pool entry: the learned one, else the clamped setting.
std::uint64_t new_pool_channel_limit(const HostConnectionState& state, std::uint64_t channels_per_connection);

// The server refused a channel on a session carrying `in_use` (at least 1):
// the host learns min(in_use, channels_per_connection) as its limit, and every
// pool entry's limit goes down to it. Limits only ever go down.
void learn_channel_limit(HostConnectionState& state, std::uint64_t in_use, std::uint64_t channels_per_connection);

}  // namespace pallex::ssh
