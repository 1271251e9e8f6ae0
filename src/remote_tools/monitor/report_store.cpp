/*
 * Builds, stores and announces monitor reports. A publish numbers the report, updates the map
 * under the mutex, then emits the same report as an event. Readers get copies taken under that
 * mutex, so they can serialize them without holding it.
 */
#include "remote_tools/monitor/report_store.hpp"

#include "core/events.hpp"

namespace pallex::remote_tools {

MonitorReport MonitorReportStore::publish(const std::string& host_id, std::uint64_t generation, bool removed,
                                          const MonitorEntry& entry, std::optional<std::uint64_t> latency_ms) {
  MonitorReport report;
  report.host_id = host_id;
  report.generation = generation;
  // fetch_add returns the old value, so the first revision is 1; the counter is shared by all
  // hosts.
  report.revision = revision_.fetch_add(1) + 1;
  if (!removed) report.entry = entry;
  report.latency_ms = latency_ms;
  {
    std::lock_guard lock(mutex_);
    if (removed)
      reports_.erase(host_id);
    else
      reports_[host_id] = report;
  }
  // Emitted after the lock's scope ends: the mutex is not recursive, so a listener calling list()
  // on this thread would otherwise block.
  core::emit_event("monitor://changed", report.to_json());
  return report;
}

std::vector<MonitorReport> MonitorReportStore::list() const {
  std::lock_guard lock(mutex_);
  std::vector<MonitorReport> out;
  out.reserve(reports_.size());
  for (const auto& [id, report] : reports_) out.push_back(report);
  return out;
}

MonitorReportStore& monitor_reports() {
  // Never destroyed: a task may still use it while the process exits.
  static auto* store = new MonitorReportStore();
  return *store;
}

std::vector<MonitorReport> list_monitor_reports() { return monitor_reports().list(); }

core::Json monitor_reports_json() {
  core::Json list = core::Json::array();
  for (const auto& report : list_monitor_reports()) list.push_back(report.to_json());
  return list;
}

}  // namespace pallex::remote_tools
