/*
 * Turns a host's monitor report into JSON and keeps its rolling history within a bound.
 * Serialization goes from the outside in: the report writes its entry, which writes the metrics
 * and the history. An absent entry or history becomes null under its own key, so the key is there
 * either way.
 */
#include "remote_tools/monitor/report.hpp"

#include "remote_tools/limits.hpp"

namespace pallex::remote_tools {

namespace {

template <class T>
core::Json optional_json(const std::optional<T>& value) {
  return value ? core::Json(*value) : core::Json(nullptr);
}

core::Json points(const std::vector<std::optional<double>>& values) {
  core::Json list = core::Json::array();
  for (const auto& v : values) list.push_back(json_number(v));
  return list;
}

void append(std::vector<std::optional<double>>& values, std::optional<double> v) {
  values.push_back(v);
  // Each call adds one value, so removing one restores the bound, and index 0 stays the oldest.
  if (values.size() > kMonitorHistoryPoints) values.erase(values.begin());
}

}  // namespace

core::Json MonitorMetrics::to_json() const {
  core::Json j = core::Json::object();
  j["status"] = status;
  j["platform"] = optional_json(platform);
  j["cpuPercent"] = json_number(cpu_percent);
  j["memory"] = memory.to_json();
  j["disk"] = disk.to_json();
  j["network"] = network.to_json();
  j["lastUpdatedAt"] = optional_json(last_updated_at);
  j["error"] = core::serialize_error_field(error);
  return j;
}

void MonitorHistory::push(const HistoryPoint& point) {
  // An empty reading is appended too, so one index means the same sample in all five arrays.
  // Skipping one array here would shift it against the others and make size(), which looks at cpu
  // alone, wrong for it.
  append(cpu, point.cpu);
  append(memory, point.memory);
  append(network, point.network);
  append(network_rx, point.network_rx);
  append(network_tx, point.network_tx);
}

core::Json MonitorHistory::to_json() const {
  core::Json j = core::Json::object();
  j["cpu"] = points(cpu);
  j["memory"] = points(memory);
  j["network"] = points(network);
  j["networkRx"] = points(network_rx);
  j["networkTx"] = points(network_tx);
  return j;
}

core::Json MonitorEntry::to_json() const {
  core::Json j = core::Json::object();
  j["metrics"] = metrics.to_json();
  j["activeSessionId"] = optional_json(active_session_id);
  j["history"] = history ? history->to_json() : core::Json(nullptr);
  return j;
}

core::Json MonitorReport::to_json() const {
  core::Json j = core::Json::object();
  j["hostId"] = host_id;
  j["generation"] = generation;
  j["revision"] = revision;
  j["entry"] = entry ? entry->to_json() : core::Json(nullptr);
  j["latencyMs"] = optional_json(latency_ms);
  return j;
}

}  // namespace pallex::remote_tools
