#pragma once
// Progress of an apply on "sync://progress":
//   {"phase":"apply","opId":…,"completed":n,"total":n,"path":…}
// where completed counts the changes handled before the one now starting.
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

  // Before change `index` starts; `always` for a file change.
  void starting(std::uint64_t index, std::string_view path, bool always);

 private:
  std::string op_id_;
  std::uint64_t total_;
  std::chrono::steady_clock::time_point last_;
};

}  // namespace pallex::sync
