#pragma once
// The figures the monitor shows, derived from two successive samples.

#include "core/json.hpp"
#include "remote_tools/metrics/sample.hpp"

#include <chrono>
#include <optional>

namespace pallex::remote_tools {

// Used and total bytes, and their share in percent (0 to 100).
struct Usage {
  std::optional<std::uint64_t> used;
  std::optional<std::uint64_t> total;
  std::optional<double> percent;

  core::Json to_json() const;
  bool operator==(const Usage&) const = default;
};

// Byte rates summed over every interface but lo.
struct Network {
  std::optional<double> rx_bytes_per_sec;
  std::optional<double> tx_bytes_per_sec;

  core::Json to_json() const;
  bool operator==(const Network&) const = default;
};

// One point of each history array.
struct HistoryPoint {
  std::optional<double> cpu;
  std::optional<double> memory;
  std::optional<double> network;  // rx + tx, a missing side counting as 0
  std::optional<double> network_rx;
  std::optional<double> network_tx;
};

struct DerivedMetrics {
  std::optional<double> cpu_percent;
  Usage memory;
  Usage disk;
  Network network;
  HistoryPoint point;
};

struct TimedSample {
  const RemoteMetricsSample& sample;
  std::chrono::steady_clock::time_point at;
};

// Without a previous sample the CPU share and the rates are null.
DerivedMetrics derive_monitor_metrics(const std::optional<TimedSample>& previous, const TimedSample& current);

Usage make_usage(std::optional<std::uint64_t> used, std::optional<std::uint64_t> total);
// (current - previous) / elapsed; null for a counter that went down, a missing
// counter, or an elapsed time that is not a positive finite number.
std::optional<double> counter_rate(std::optional<std::uint64_t> previous, std::optional<std::uint64_t> current,
                                   double elapsed_s);

// A number as JSON: null when absent or not finite.
core::Json json_number(std::optional<double> value);

}  // namespace pallex::remote_tools
