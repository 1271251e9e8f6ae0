#pragma once
// Time limits, intervals and sizes of the remote host tools, in one place.

#include <chrono>
#include <cstddef>
#include <cstdint>

namespace pallex::remote_tools {

// ---- time limits of the remote commands, in whole seconds ----
inline constexpr std::uint64_t kInitProbeLimitS = 10;
inline constexpr std::uint64_t kProcessListLimitS = 15;
inline constexpr std::uint64_t kKillStepLimitS = 5;
// The wait between TERM and KILL is limited to grace / 1000 plus this.
inline constexpr std::uint64_t kKillWaitExtraS = 2;
inline constexpr std::uint64_t kServiceListLimitS = 20;
inline constexpr std::uint64_t kServiceActionLimitS = 30;
inline constexpr std::uint64_t kCronListLimitS = 20;
inline constexpr std::uint64_t kCronProbeLimitS = 10;
inline constexpr std::uint64_t kCronSaveLimitS = 15;

// ---- processes ----
// The grace between TERM and KILL: the default, and the least a caller may ask for.
inline constexpr std::uint64_t kKillDefaultGraceMs = 1500;
inline constexpr std::uint64_t kKillMinGraceMs = 100;
// The largest pid any Linux kernel hands out (PID_MAX_LIMIT on 64-bit).
// Anything beyond is refused before a command is built: a value such as
// 4294967295 would otherwise reach kill as -1, every process of the user.
inline constexpr std::uint32_t kMaxPid = 4194304;

// ---- services ----
// A service name longer than this is refused.
inline constexpr std::size_t kServiceNameMaxBytes = 256;

// ---- monitor ----
// Each history array keeps at most this many points (about three minutes).
inline constexpr std::size_t kMonitorHistoryPoints = 120;
// The metrics script's own limit, and the bound around the whole fetch.
inline constexpr std::uint64_t kMetricsExecLimitS = 15;
// The latency probe's exec limit.
inline constexpr std::uint64_t kLatencyExecLimitS = 5;

// Intervals of the monitor. Tests may shorten them through `remote_tools_timing()`
// before they start the work that reads them.
struct RemoteToolsTiming {
  // Sampling cycles start at least this far apart.
  std::chrono::milliseconds sample_pace{1500};
  // The whole metrics fetch is given up after this.
  std::chrono::milliseconds sample_limit{15000};
  // The first latency probe waits this long after the work starts.
  std::chrono::milliseconds latency_first_delay{500};
  // Pause between two latency probes.
  std::chrono::milliseconds latency_interval{5000};
  // Bound around one latency probe.
  std::chrono::milliseconds latency_limit{5000};
};
RemoteToolsTiming& remote_tools_timing();

}  // namespace pallex::remote_tools
