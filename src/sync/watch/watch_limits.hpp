#pragma once
// Sizes and time limits of change watching, local and remote, in one place.
// The remote agent's own budgets are written into its program from these.

#include <chrono>
#include <cstddef>

namespace pallex::sync {

// ---- the remote watch agent ----
// The longest start request line and poll line the agent reads, newline included.
inline constexpr std::size_t kAgentStartLineMaxBytes = 65536;
inline constexpr std::size_t kAgentPollLineMaxBytes = 16;
// Directories the agent watches at most, the root included.
inline constexpr std::size_t kAgentMaxDirectories = 32768;
// What the agent collects between two polls before it gives up with a reset:
// changed paths, directories whose shape changed, and the bytes of the paths.
inline constexpr std::size_t kAgentMaxChangedPaths = 4096;
inline constexpr std::size_t kAgentMaxTopologyDirectories = 4096;
inline constexpr std::size_t kAgentMaxPathBytes = 131072;
// Reads of the kernel's event queue per wakeup, and the size of each.
inline constexpr std::size_t kAgentReadsPerWakeup = 64;
inline constexpr std::size_t kAgentReadBytes = 65536;
// Channel data held while no whole reply line has arrived.
inline constexpr std::size_t kWatchReplyBufferMaxBytes = 1048576;
// A start needs this many free channel slots of its session; the agent keeps one.
inline constexpr std::size_t kAgentStartFreeChannels = 3;
// A poll's reply may name at most this many paths together with the rule's
// own remote writes since the previous poll; more and the agent is dropped.
inline constexpr std::size_t kRemoteOwnWritesMaxPaths = 4096;

// ---- local watching ----
// A rule's local dirty set is dropped (the next run scans everything) beyond this.
inline constexpr std::size_t kLocalDirtyMaxPaths = 4096;

// Intervals that tests may shorten through `watch_timing()` before they start
// the work that reads them.
struct WatchTiming {
  // An agent ends itself after this long without a poll it answered with changes.
  std::chrono::seconds agent_idle{7200};
  // A poll and its reply, and an agent's start (canonical root, channel, exec
  // and the ready reply), each end within this, or the agent is dropped.
  std::chrono::milliseconds agent_exchange_limit{10000};
  // After a failed start or a failed poll, no agent is started for this long.
  std::chrono::milliseconds agent_restart_backoff{60000};
  // While an agent runs, its cached tree is replaced by a full scan this often.
  std::chrono::milliseconds remote_reconciliation{900000};
  // A rule's local watcher serves incremental scans for this long after the
  // full scan it was made for; then the run scans the whole tree again.
  std::chrono::milliseconds local_reconciliation{900000};
};
WatchTiming& watch_timing();

}  // namespace pallex::sync
