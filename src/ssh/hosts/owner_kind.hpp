#pragma once
// Who asks for a host's transport: the interactive panes with their pool, or
// the file transport.

#include "ssh/hosts/record_reader.hpp"

#include <cstddef>
#include <string_view>

namespace pallex::ssh {

enum class OwnerKind : std::size_t {
  Terminal = 0,
  File = 1,
};

inline constexpr std::size_t kOwnerKindCount = 2;

std::string_view owner_kind_text(OwnerKind kind);
// Exactly "terminal" or "file".
ReadResult<OwnerKind> read_owner_kind(const core::Json& value);

}  // namespace pallex::ssh
