#pragma once

#include <chrono>
#include <cstdint>
#include <ctime>
#include <string>

namespace pallex::core {

// Wall-clock milliseconds since the Unix epoch; 0 when the clock reads earlier.
inline std::uint64_t unix_time_ms() {
  const auto since = std::chrono::system_clock::now().time_since_epoch();
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(since).count();
  return ms < 0 ? 0 : static_cast<std::uint64_t>(ms);
}

// The present moment in UTC as "YYYYMMDDTHHMMSSZ" (for names of files kept aside).
inline std::string utc_timestamp_compact() {
  const std::time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  std::tm parts{};
  ::gmtime_r(&now, &parts);
  char text[32];
  const auto n = std::strftime(text, sizeof text, "%Y%m%dT%H%M%SZ", &parts);
  return std::string(text, n);
}

}  // namespace pallex::core
