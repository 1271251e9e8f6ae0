/*
 * Converts the four transfer limits between the struct and JSON, with the same keys spelled out in
 * the reader, the streaming writer and the value builder, so a key renamed in only one of the
 * writers would make the reader fall back to its default without an error.
 */
#include "sftp/transfers/records/limits.hpp"

namespace pallex::sftp {

Limits read_limits(const core::RecordJson& v) {
  const core::RecordFields f(v, "struct Limits",
                             {"globalConcurrency", "hostConcurrency", "bytesPerSecond", "hostBytesPerSecond"}, 0);
  // The fallbacks come from the member initialisers of Limits, so they are stated in one place:
  // {"hostConcurrency":2} reads as 8, 2, 0, 0. No range is checked here.
  const Limits defaults;
  Limits l;
  l.global_concurrency = f.defaulted("globalConcurrency", core::read_record_u64, defaults.global_concurrency);
  l.host_concurrency = f.defaulted("hostConcurrency", core::read_record_u64, defaults.host_concurrency);
  l.bytes_per_second = f.defaulted("bytesPerSecond", core::read_record_u64, defaults.bytes_per_second);
  l.host_bytes_per_second = f.defaulted("hostBytesPerSecond", core::read_record_u64, defaults.host_bytes_per_second);
  return l;
}

void write_limits(core::JsonWriter& out, const Limits& l) {
  out.begin_object();
  out.member("globalConcurrency", l.global_concurrency);
  out.member("hostConcurrency", l.host_concurrency);
  out.member("bytesPerSecond", l.bytes_per_second);
  out.member("hostBytesPerSecond", l.host_bytes_per_second);
  out.end_object();
}

core::Json limits_json(const Limits& l) {
  core::Json j = core::Json::object();
  j["globalConcurrency"] = l.global_concurrency;
  j["hostConcurrency"] = l.host_concurrency;
  j["bytesPerSecond"] = l.bytes_per_second;
  j["hostBytesPerSecond"] = l.host_bytes_per_second;
  return j;
}

}  // namespace pallex::sftp
