#pragma once

#include <chrono>
#include <cstdint>

namespace pallex::core {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
inline std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

}  // namespace pallex::core
