#pragma once
// What one file system entry looked like when it was last seen: its kind, its
// size and its modification time. Transfers keep the identities a sync run
// planned (to verify them before they write), and sync rules keep them as the
// baseline of each path; both journals read and write them through the two
// functions below, so an identity has one JSON form everywhere:
//   {"kind":"file","size":512,"modified":1700000000,"modifiedNanos":null}

#include "core/json_record.hpp"
#include "core/json_writer.hpp"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace pallex::sftp {

struct Identity {
  // The entry itself, a link never followed: "dir", "file", "symlink" or
  // "other" as the system makes them; any text read is kept as it is.
  std::string kind;
  // Bytes; 0 for a folder.
  std::uint64_t size = 0;
  // Whole seconds since the Unix epoch; absent when unknown or before the epoch.
  std::optional<std::uint64_t> modified;
  // The same instant in nanoseconds since the epoch (local entries only);
  // absent when unknown, before the epoch or beyond 64 bits.
  std::optional<std::uint64_t> modified_nanos;

  friend bool operator==(const Identity&, const Identity&) = default;
};

// Reads one optional identity: null gives nothing; an object (any key order,
// "kind" and "size" required) or an array of three or four fields gives the
// identity. Throws core::RecordError ("struct Identity" in its messages).
std::optional<Identity> deserialize_identity(const core::RecordJson& value);

// Writes the member `key` with the identity, or null when it is absent; all
// four fields are always written, absent times as null.
void serialize_identity_field(core::JsonWriter& out, std::string_view key, const std::optional<Identity>& identity);

}  // namespace pallex::sftp
