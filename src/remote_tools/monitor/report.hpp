#pragma once
// What the page is shown of one host's figures: the `Report` sent on
// "monitor://changed", with its entry, metrics and rolling history.

#include "core/app_error.hpp"
#include "core/json.hpp"
#include "remote_tools/metrics/derive.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace pallex::remote_tools {

struct MonitorMetrics {
  // idle, loading, ready, unsupported, error or offline.
  std::string status = "idle";
  std::optional<std::string> platform;
  std::optional<double> cpu_percent;
  Usage memory;
  Usage disk;
  Network network;
  // Milliseconds since the Unix epoch of the last successful sample.
  std::optional<std::uint64_t> last_updated_at;
  std::optional<core::AppError> error;

  core::Json to_json() const;
};

// Five arrays of equal length, oldest point first, at most kMonitorHistoryPoints each.
struct MonitorHistory {
  std::vector<std::optional<double>> cpu;
  std::vector<std::optional<double>> memory;
  std::vector<std::optional<double>> network;
  std::vector<std::optional<double>> network_rx;
  std::vector<std::optional<double>> network_tx;

  // Appends one point to each array; an array past the bound loses its oldest.
  void push(const HistoryPoint& point);
  std::size_t size() const { return cpu.size(); }
  core::Json to_json() const;
};

struct MonitorEntry {
  MonitorMetrics metrics;
  std::optional<std::string> active_session_id;
  // Null only right after a failed sample.
  std::optional<MonitorHistory> history;

  core::Json to_json() const;
};

struct MonitorReport {
  std::string host_id;
  std::uint64_t generation = 0;
  std::uint64_t revision = 0;
  // Null when the host was removed or its monitor ended.
  std::optional<MonitorEntry> entry;
  std::optional<std::uint64_t> latency_ms;

  core::Json to_json() const;
};

}  // namespace pallex::remote_tools
