/*
 * Reads the map from paths to local and remote identities out of JSON, writes it back and compares
 * two such maps. All three functions lean on the map's key order: reading appends each entry at
 * the end, writing emits the paths sorted, and comparing walks both maps in step.
 */
#include "sync/rules/baseline.hpp"

#include "sync/compare/identity_compare.hpp"

namespace pallex::sync {
namespace {

Baseline read_entry(const core::RecordJson& value) {
  const core::RecordFields f(value, "struct Baseline", {"local", "remote"});
  const std::optional<sftp::Identity> none;
  return Baseline{f.defaulted("local", sftp::deserialize_identity, none),
                  f.defaulted("remote", sftp::deserialize_identity, none)};
}

}  // namespace

BaselineMap deserialize_baseline(const core::RecordJson& value) {
  if (!value.is_object()) core::fail_record_type(value, "a map");
  BaselineMap out;
  // The reader's object is already in byte order: each entry goes at the end.
  for (auto it = value.begin(); it != value.end(); ++it) out.emplace_hint(out.end(), it.key(), read_entry(it.value()));
  return out;
}

void write_baseline(core::JsonWriter& out, const BaselineMap& baseline) {
  out.begin_object();
  for (const auto& [path, entry] : baseline) {
    out.key(path);
    out.begin_object();
    sftp::serialize_identity_field(out, "local", entry.local);
    sftp::serialize_identity_field(out, "remote", entry.remote);
    out.end_object();
  }
  out.end_object();
}

// The size check lets the loop test only x: y cannot run past b's end. Since both maps are sorted,
// {a, c} against {a, d} already differs at the second step, with no lookups.
bool baselines_equal(const BaselineMap& a, const BaselineMap& b) {
  if (a.size() != b.size()) return false;
  for (auto x = a.begin(), y = b.begin(); x != a.end(); ++x, ++y)
    if (x->first != y->first || !same_optional_identity(x->second.local, y->second.local) ||
        !same_optional_identity(x->second.remote, y->second.remote))
      return false;
  return true;
}

}  // namespace pallex::sync
