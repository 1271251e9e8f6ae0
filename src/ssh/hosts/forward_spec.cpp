/*
 * Reads a ForwardSpec from JSON and writes it back as the text used for its key, with
 * forward_kind_text supplying the kind's spelling in both directions.
 */
#include "ssh/hosts/forward_spec.hpp"

#include <array>

namespace pallex::ssh {
namespace {

// The numbers passed to r.field are positions in this array, and kRequired runs parallel to it, so
// all three must change together.
constexpr std::array<std::string_view, 5> kKeys{"kind", "bindHost", "bindPort", "targetHost", "targetPort"};
constexpr std::array<bool, 5> kRequired{true, true, true, true, true};
constexpr std::array<ForwardKind, 3> kKinds{ForwardKind::Local, ForwardKind::Remote, ForwardKind::Dynamic};

}  // namespace

std::string_view forward_kind_text(ForwardKind kind) {
  switch (kind) {
    case ForwardKind::Local:
      return "local";
    case ForwardKind::Remote:
      return "remote";
    case ForwardKind::Dynamic:
      return "dynamic";
  }
  return "local";
}

ReadResult<ForwardKind> read_forward_kind(const core::Json& value) {
  if (!value.is_string()) return invalid_type(value, "a forward kind");
  const auto& text = value.get_ref<const std::string&>();
  // A new kind must be added to kKinds, or its text is rejected here as unknown.
  for (ForwardKind k : kKinds)
    if (text == forward_kind_text(k)) return k;
  return ReadError{core::unknown_variant(text, {"local", "remote", "dynamic"})};
}

ReadResult<ForwardSpec> read_forward_spec(const core::Json& value) {
  ForwardSpec s;
  RecordReader r(value, "ForwardSpec", kKeys, kRequired);
  r.field(0, s.kind, read_forward_kind);
  r.field(1, s.bind_host, read_text);
  r.field(2, s.bind_port, read_uint<std::uint16_t>);
  r.field(3, s.target_host, read_text);
  r.field(4, s.target_port, read_uint<std::uint16_t>);
  if (r.failed()) return r.error();
  return s;
}

// Key names and order are part of the forward's identity. Specs that differ only in bind_port, say
// 8080 and 8081, give different keys.
std::string serialize_forward_spec(const ForwardSpec& spec) {
  core::Json j = core::Json::object();
  j["kind"] = forward_kind_text(spec.kind);
  j["bindHost"] = spec.bind_host;
  j["bindPort"] = spec.bind_port;
  j["targetHost"] = spec.target_host;
  j["targetPort"] = spec.target_port;
  return core::dump_json(j);
}

}  // namespace pallex::ssh
