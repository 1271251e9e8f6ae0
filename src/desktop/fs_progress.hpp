#pragma once
// Where the long local jobs (file jobs and archive jobs) send their progress
// records ("fs-progress://" + opId), and how often.

#include "core/fs_progress.hpp"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace pallex::desktop {

using core::FsProgress;

// Where a job's events go; the commands send them to the page.
using ProgressFn = std::function<void(const FsProgress&)>;

// Sends each record on "fs-progress://" + opId.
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
