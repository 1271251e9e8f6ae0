#pragma once
// The last report of every monitored host, kept for a page that loads fresh,
// and the one counter that gives every report its revision.

#include "remote_tools/monitor/report.hpp"

#include <atomic>
#include <map>
#include <mutex>
#include <string>
#include <vector>

namespace pallex::remote_tools {

class MonitorReportStore {
 public:
  // Makes the host's next report (the next revision; entry null when
  // `removed`), keeps it as the host's last one or, when removed, forgets the
  // host, and sends it on "monitor://changed" (a failed send is ignored).
  MonitorReport publish(const std::string& host_id, std::uint64_t generation, bool removed, const MonitorEntry& entry,
                        std::optional<std::uint64_t> latency_ms);

  // Copies of every host's last report, in no defined order.
  std::vector<MonitorReport> list() const;

 private:
  mutable std::mutex mutex_;
  std::map<std::string, MonitorReport> reports_;
  std::atomic<std::uint64_t> revision_{0};
};

// The process-wide store, created on first use.
MonitorReportStore& monitor_reports();

// The "monitor" list of a freshly loaded page, and its JSON form.
std::vector<MonitorReport> list_monitor_reports();
core::Json monitor_reports_json();

}  // namespace pallex::remote_tools
