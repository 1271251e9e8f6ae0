#pragma once
// Progress of an apply on "sync://progress":
//   {"phase":"apply","opId":…,"completed":n,"total":n,"path":…}
// where completed counts the changes that had ended when the one now starting
// began (several files of a plan are in flight at once).
// A file change always reports; folder creations and deletions at most every
// kApplyProgressInterval, and the last change always.

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace pallex::sync {

class ApplyProgress {
 public:
  ApplyProgress(std::string op_id, std::uint64_t total);

  // Before a change starts, `completed` changes having ended; `always` for a file change.
  void starting(std::uint64_t completed, std::string_view path, bool always);

 private:
  std::string op_id_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace pallex::sync
