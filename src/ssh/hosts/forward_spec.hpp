#pragma once
// A port forward the page wants on a host, and its key: the forward's
// identity, compared bytewise.

#include "ssh/hosts/record_reader.hpp"

#include <cstdint>
#include <string>

namespace pallex::ssh {

enum class ForwardKind {
  Local,    // listen here, connect through the server
  Remote,   // the server listens and connects back
  Dynamic,  // a local SOCKS5 listener
};

std::string_view forward_kind_text(ForwardKind kind);
ReadResult<ForwardKind> read_forward_kind(const core::Json& value);

struct ForwardSpec {
  ForwardKind kind = ForwardKind::Local;
  std::string bind_host;
  std::uint16_t bind_port = 0;  // 0 lets the system choose
  std::string target_host;
  std::uint16_t target_port = 0;

  bool operator==(const ForwardSpec&) const = default;
};

// Every member is required, for dynamic forwards too.
ReadResult<ForwardSpec> read_forward_spec(const core::Json& value);

// The forward key: {"kind","bindHost","bindPort","targetHost","targetPort"} in
// that order as compact JSON. Two ForwardSpecs are the same forward exactly when
// their keys are equal.
std::string serialize_forward_spec(const ForwardSpec& spec);

}  // namespace pallex::ssh
