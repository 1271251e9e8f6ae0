/*
 * Converts an owner kind to and from its page text; the two directions must keep the same
 * spellings, and reading is case-sensitive and rejects other text with the accepted names.
 */
#include "ssh/hosts/owner_kind.hpp"

namespace pallex::ssh {

std::string_view owner_kind_text(OwnerKind kind) { return kind == OwnerKind::File ? "file" : "terminal"; }

ReadResult<OwnerKind> read_owner_kind(const core::Json& value) {
  if (!value.is_string()) return invalid_type(value, "an owner kind");
  const auto& text = value.get_ref<const std::string&>();
  if (text == "terminal") return OwnerKind::Terminal;
  if (text == "file") return OwnerKind::File;
  return ReadError{core::unknown_variant(text, {"terminal", "file"})};
}

}  // namespace pallex::ssh
