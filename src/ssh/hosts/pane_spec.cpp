/*
 * Reads a pane description from JSON through a RecordReader, which is given the key names and a
 * matching table of required flags.
 */
#include "ssh/hosts/pane_spec.hpp"

#include <array>

namespace pallex::ssh {
namespace {

constexpr std::array<std::string_view, 8> kKeys{"id",       "hostId",          "cols",             "rows",
                                               "termType", "environmentMode", "environmentNames", "environmentRestore"};
// Parallel to kKeys: index 3, "rows", is required, while index 4, "termType", is not. A new key
// needs a place in both arrays.
constexpr std::array<bool, 8> kRequired{true, true, true, true, false, false, false, false};

// Treats null as no value, where read_text alone would have to yield a string.
ReadResult<std::optional<std::string>> read_optional_text(const core::Json& value) {
  if (value.is_null()) return std::optional<std::string>();
  auto text = read_text(value);
  if (!text) return std::move(text).error();
  return std::optional<std::string>(std::move(*text));
}

}  // namespace

ReadResult<PaneSpec> read_pane_spec(const core::Json& value) {
  PaneSpec p;
  RecordReader r(value, "PaneSpec", kKeys, kRequired);
  // The number is the key's index in kKeys, so reordering that array means renumbering these
  // calls.
  r.field(0, p.id, read_text);
  r.field(1, p.host_id, read_text);
  r.field(2, p.cols, read_uint<std::uint16_t>);
  r.field(3, p.rows, read_uint<std::uint16_t>);
  r.field(4, p.term_type, read_optional_text);
  r.field(5, p.environment_mode, read_text);
  r.field(6, p.environment_names, read_text_list);
  r.field(7, p.environment_restore, read_text_map);
  if (r.failed()) return r.error();
  return p;
}

}  // namespace pallex::ssh
