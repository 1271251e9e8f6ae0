/*
 * Converts an optional Identity to and from its journal JSON, with null standing for an absent one
 * in both directions.
 */
#include "sftp/identity.hpp"

namespace pallex::sftp {

std::optional<Identity> deserialize_identity(const core::RecordJson& value) {
  if (value.is_null()) return std::nullopt;
  // The 3 is the fewest fields the array form may have, so only modifiedNanos can be left off its
  // end.
  const core::RecordFields f(value, "struct Identity", {"kind", "size", "modified", "modifiedNanos"}, 3);
  Identity id;
  id.kind = f.required("kind", core::read_record_string);
  id.size = f.required("size", core::read_record_u64);
  id.modified = f.optional("modified", core::read_record_u64);
  id.modified_nanos = f.optional("modifiedNanos", core::read_record_u64);
  return id;
}

void serialize_identity_field(core::JsonWriter& out, std::string_view key, const std::optional<Identity>& identity) {
  out.key(key);
  // The key is already written, so an absent identity still needs a value after it.
  if (!identity) {
    out.null();
    return;
  }
  out.begin_object();
  out.member("kind", identity->kind);
  out.member("size", identity->size);
  out.member("modified", identity->modified);
  out.member("modifiedNanos", identity->modified_nanos);
  out.end_object();
}

}  // namespace pallex::sftp
