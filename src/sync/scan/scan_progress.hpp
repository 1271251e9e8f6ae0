#pragma once
// Progress of a tree scan on "sync://progress":
//   {"phase":"scan","opId":…,"side":"local"|"remote","scanned":n,"path":…}
// and, before the scan, while a compare waits for other work on its folders:
//   {"phase":"wait","opId":…,"waitingFor":"<what it waits for>"}
// (the apply sends its own payload, with "phase":"apply", under the same name).

#include <cstdint>
#include <string>
#include <string_view>

namespace pallex::sync {

inline constexpr std::string_view kSyncProgressEvent = "sync://progress";

// Where a scan's progress goes: the operation it belongs to.
struct ProgressSink {
  std::string op_id;
};

// Sends one ScanProgress; a failure to send is ignored.
void emit_scan_progress(const ProgressSink& sink, std::string_view side, std::uint64_t scanned, std::string_view path);
// Sends one wait; a failure to send is ignored.
void emit_wait_progress(const ProgressSink& sink, std::string_view waiting_for);

}  // namespace pallex::sync
