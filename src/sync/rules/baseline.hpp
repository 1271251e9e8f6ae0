#pragma once
// A rule's baseline: for every relative path, what the local and the remote
// entry looked like the last time both sides were in step. Its JSON form is
// the member "baseline" of a journal record: an object from path to
// {"local": identity or null, "remote": identity or null}, paths in byte order.

#include "core/json_record.hpp"
#include "core/json_writer.hpp"
#include "sftp/identity.hpp"

#include <map>
#include <optional>
#include <string>

namespace pallex::sync {

struct Baseline {
  std::optional<sftp::Identity> local;   // absent: no entry on that side
  std::optional<sftp::Identity> remote;

  friend bool operator==(const Baseline&, const Baseline&) = default;
};

// Path to baseline, in plain byte order of the paths ("a-b" < "a/b" < "a0").
// Keys are kept exactly as read.
using BaselineMap = std::map<std::string, Baseline>;

// Reads the value of "baseline": an object of entries, each an object (sides
// missing or null are absent, other keys skipped) or an array of exactly the
// two sides. A path can occur only once, as every key of the journal's text.
// Throws core::RecordError ("struct Baseline" in its messages).
BaselineMap deserialize_baseline(const core::RecordJson& value);

// Writes the baseline object; both sides of every entry, "local" first.
void write_baseline(core::JsonWriter& out, const BaselineMap& baseline);

// The same entries with equal sides (same_optional_identity), in order.
bool baselines_equal(const BaselineMap& a, const BaselineMap& b);

}  // namespace pallex::sync
