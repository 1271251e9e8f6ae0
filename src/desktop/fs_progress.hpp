#pragma once
// The progress record of the long local jobs (file jobs and archive jobs),
// sent on "fs-progress://" + opId.

#include "core/json.hpp"

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>

namespace pallex::desktop {

struct FsProgress {
  std::uint64_t completed = 0;
  std::uint64_t total = 0;
  std::string current_path;
  std::string stage;  // "scanning", "working" or "finalizing"
  bool done = false;       // only on the last event of a job
  bool cancelled = false;  // only on the last event of a stopped job
  std::optional<std::string> error;
};

// {completed, total, currentPath, stage[, done][, cancelled][, error]}: unset keys left out.
core::Json write_fs_progress(const FsProgress& p);

// Where a job's events go; the commands send them to the page.
using ProgressFn = std::function<void(const FsProgress&)>;

// Sends one event on "fs-progress://" + opId; a failure to send is ignored.
void emit_fs_progress(const std::string& op_id, const FsProgress& p);
ProgressFn fs_progress_emitter(std::string op_id);

// Lets through a job's "working" events at most once per interval; the caller
// forces the ones that must be seen (the first and the last).
class ProgressThrottle {
 public:
  explicit ProgressThrottle(std::chrono::milliseconds interval) : interval_(interval) {}
  bool due(bool force);

 private:
  std::chrono::milliseconds interval_;
  std::optional<std::chrono::steady_clock::time_point> last_;
};

}  // namespace pallex::desktop
