#pragma once
// The four transfer limits the page sets (the scheduler enforces them and
// checks their bounds): {"globalConcurrency","hostConcurrency",
// "bytesPerSecond","hostBytesPerSecond"}. A member missing from a JSON form
// takes its default; unknown keys are ignored.

#include "core/json.hpp"
#include "core/json_record.hpp"
#include "core/json_writer.hpp"

#include <cstdint>

namespace pallex::sftp {

struct Limits {
  // Slots for all transfers together, and for the transfers of one host.
  std::uint64_t global_concurrency = 8;
  std::uint64_t host_concurrency = 4;
  // Byte rates shared by all transfers, and by the transfers of one host; 0: unlimited.
  std::uint64_t bytes_per_second = 0;
  std::uint64_t host_bytes_per_second = 0;

  friend bool operator==(const Limits&, const Limits&) = default;
};

Limits read_limits(const core::RecordJson& v);
void write_limits(core::JsonWriter& out, const Limits& l);
core::Json limits_json(const Limits& l);

}  // namespace pallex::sftp
